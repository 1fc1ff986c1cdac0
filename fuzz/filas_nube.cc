// Una respuesta de la nube: filas de las tablas (ids, fechas) y cuerpos de error de las tablas y
// del servicio de cuentas.
#include <nlohmann/json.hpp>

#include "cloud/nube.h"
#include "cloud/tablas.h"
#include "entrada.h"
#include "loop/fechas.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  const std::string cuerpo = texto(datos, largo);
  (void)fraseDeAuth(cuerpo, 400);
  // Como sbRest: un cuerpo que no es JSON es null.
  json valor = cuerpo.empty() ? json() : json::parse(cuerpo, nullptr, false);
  if (valor.is_discarded()) valor = nullptr;
  (void)fraseDeRest(valor, 400);
  (void)tablas::primera(valor);
  for (const json& fila : tablas::filas(valor)) {
    for (const auto& [clave, v] : fila.items()) {
      (void)tablas::idTexto(v);
      int64_t ms = 0;
      if (v.is_string()) (void)leerRFC3339(v.get_ref<const std::string&>(), ms);
    }
  }
  return 0;
}
