#include <nlohmann/json.hpp>

#include "drivers/driver.h"

nlohmann::json aJson(const St& s) {
  nlohmann::json j = nlohmann::json::object();
  j["estado"] = s.Estado;
  j["progreso"] = s.Progreso;
  j["restante"] = s.Restante;
  if (s.Boquilla) j["boquilla"] = *s.Boquilla;
  if (s.Cama) j["cama"] = *s.Cama;
  j["archivo"] = s.Archivo;
  j["detalle"] = s.Detalle;
  if (!s.Fin.empty()) j["fin"] = s.Fin;
  return j;
}

std::shared_ptr<Driver> Conexiones::conn(const Printer& p) {
  std::string sig = aJson(p).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::shared_ptr<Driver> viejo, d;
  {
    std::lock_guard<std::mutex> l(connCacheMu);
    auto it = connCache.find(p.id);
    if (it != connCache.end()) {
      if (it->second.sig == sig) return it->second.d;
      viejo = std::move(it->second.d);
    }
    d = fabrica_(p);
    connCache[p.id] = connEntry{d, sig};
  }
  // Cerrar puede esperar a la red (una Bambu que conecta): sin el lock, las demás no esperan.
  if (viejo) viejo->Close();
  return d;
}

void Conexiones::dropConn(const std::string& id) {
  std::shared_ptr<Driver> viejo;
  {
    std::lock_guard<std::mutex> l(connCacheMu);
    auto it = connCache.find(id);
    if (it == connCache.end()) return;
    viejo = std::move(it->second.d);
    connCache.erase(it);
  }
  if (viejo) viejo->Close();
}
