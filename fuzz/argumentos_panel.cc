// El cuerpo de un pedido a la API del panel, leído como lo hace el servidor.
#include "core/util.h"
#include "entrada.h"
#include "panel/argumentos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  const std::string cuerpo = texto(datos, largo);
  if (profundidadJson(cuerpo) > 32) return 0;  // el servidor no lee los cuerpos así
  nlohmann::json args = argumentos(cuerpo);
  for (const auto& [clave, v] : args.items()) {
    (void)argTexto(args, clave);
    (void)argCrudo(args, clave);
  }
  return 0;
}
