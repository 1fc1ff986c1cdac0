// sim/impresoras/comun.h: piezas que comparten las tres familias simuladas.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/impresoras/impresoras.h"

namespace sim {

// Respuesta JSON con ese status.
Respuesta enJson(int status, const nlohmann::json& j);
// Pone la temperatura `clave` en `o` según el modo (número, ausente, null o texto).
void ponerTemp(nlohmann::json& o, const char* clave, double valor, Temperaturas modo);
// La cámara (la de mjpg-streamer): GET /webcam/?action=snapshot da la foto, sin pedir clave.
// nullopt si la petición no es esa.
std::optional<Respuesta> camara(const Recibida& r, const Foto& f);
// URL de la foto como la anota la impresora, vista desde ella misma ("http://localhost:...").
std::string urlCamara(const std::string& host, int puerto);

// Segundos Unix con fracción, como los informan las impresoras.
double segundosUnix();

}  // namespace sim
