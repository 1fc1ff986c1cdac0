/*
 * Helpers shared by the simulated printer families: JSON replies, temperature fields written in
 * one of four forms, Unix seconds with a fraction, and the camera route that serves fotoJpeg for
 * the current progress without asking for a key.
 */
#include "sim/impresoras/comun.h"

#include <chrono>

#include "core/util.h"

namespace sim {

// error_handler_t::replace swaps invalid UTF-8 in strings instead of throwing, so an odd test
// value still yields a reply.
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

std::optional<Respuesta> camara(const Recibida& r, const Foto& f) {
  if (r.metodo != "GET" || r.camino != "/webcam/") return std::nullopt;
  auto it = r.consulta.find("action");
  // Any other action, or none at all, falls through to the family's own routes.
  if (it == r.consulta.end() || it->second != "snapshot") return std::nullopt;
  return Respuesta{200, fotoJpeg(f.progreso), "image/jpeg", {}};
}

std::string urlCamara(const std::string& host, int puerto) {
  return "http://" + host + ":" + std::to_string(puerto) + "/webcam/?action=snapshot";
}

}  // namespace sim
