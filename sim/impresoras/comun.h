// sim/impresoras/comun.h: piezas que comparten las tres familias simuladas.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sim/impresoras/impresoras.h"

namespace sim {

// Respuesta JSON con ese status.
Respuesta enJson(int status, const nlohmann::json& j);
// Pone la temperatura `clave` en `o` según el modo (número, ausente, null o texto).
void ponerTemp(nlohmann::json& o, const char* clave, double valor, Temperaturas modo);
// Segundos Unix con fracción, como los informan las impresoras.
double segundosUnix();

}  // namespace sim
