#include "sim/impresoras/comun.h"

#include <chrono>

#include "core/util.h"

namespace sim {

Respuesta enJson(int status, const nlohmann::json& j) {
  return Respuesta{status,
                   j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   "application/json",
                   {}};
}

void ponerTemp(nlohmann::json& o, const char* clave, double valor, Temperaturas modo) {
  switch (modo) {
    case Temperaturas::numeros:
      o[clave] = valor;
      break;
    case Temperaturas::ausentes:
      break;
    case Temperaturas::nulas:
      o[clave] = nullptr;
      break;
    case Temperaturas::texto:
      o[clave] = numeroTexto(valor);
      break;
  }
}

double segundosUnix() { return static_cast<double>(nowMs()) / 1000; }

}  // namespace sim
