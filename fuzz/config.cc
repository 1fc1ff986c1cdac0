// config.json, que el operador puede editar a mano.
#include "core/config.h"
#include "entrada.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  std::optional<Config> c = configSiEsValida(texto(datos, largo));
  if (c) (void)configTexto(*c);
  return 0;
}
