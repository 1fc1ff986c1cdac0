#include "photos/camara.h"

#include <curl/curl.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/tarea.h"
#include "drivers/peticion.h"
#include "photos/bambu.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Las listas de cámaras y los ajustes de OctoPrint son JSON chicos; los ajustes traen los de
// todos los plugins, por eso el margen.
constexpr int64_t kMaxJson = 2 * 1024 * 1024;

std::string textoDe(const json& o, const char* clave) {
  if (!o.is_object()) return "";
  auto it = o.find(clave);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

const json& miembro(const json& o, const char* clave) {
  static const json nada;
  if (!o.is_object()) return nada;
  auto it = o.find(clave);
  return it != o.end() ? *it : nada;
}

// El host sin su puerto: "10.0.0.5:5000" → "10.0.0.5", "[fe80::1]:80" → "[fe80::1]". Una
// dirección IPv6 sin corchetes no tiene puerto y queda como está.
std::string sinPuerto(const std::string& host) {
  if (host.starts_with("[")) {
    size_t fin = host.find(']');
    return fin == std::string::npos ? host : host.substr(0, fin + 1);
  }
  size_t dos = host.find(':');
  if (dos == std::string::npos || host.find(':', dos + 1) != std::string::npos) return host;
  return host.substr(0, dos);
}

// Un host (con puerto o sin él) que puede ir en una URL: una IPv6 pelada va entre corchetes.
std::string enURL(const std::string& host) {
  size_t dos = host.find(':');
  bool ipv6 = dos != std::string::npos && host.find(':', dos + 1) != std::string::npos;
  return ipv6 && !host.starts_with("[") ? "[" + host + "]" : host;
}

bool esLocal(std::string h) { return h == "localhost" || h == "127.0.0.1" || h == "0.0.0.0"; }

}  // namespace

Resultado<std::string> fotoCamara(const Printer& p) {
  if (p.tipo == "klipper") return fotoMoonraker(p);
  if (p.tipo == "octoprint") return fotoOcto(p);
  if (p.tipo == "bambu") return camaraBambu(p);
  return Resultado<std::string>::fallo("Esta impresora no comparte su cámara con la app");
}

bool jpegCompleta(std::string_view d) {
  return d.size() > 200 && static_cast<unsigned char>(d[0]) == 0xFF &&
         static_cast<unsigned char>(d[1]) == 0xD8 && static_cast<unsigned char>(d[2]) == 0xFF;
}

Resultado<std::string> bajarJPEG(const std::string& url,
                                 const std::map<std::string, std::string>& headers) {
  Resultado<Resp> r = request("GET", url, headers, std::nullopt, 10s, kFotoCamaraMax);
  if (!r.ok()) return Resultado<std::string>::fallo(r.error());
  // Una transferencia cortada también empieza como JPEG: no es una foto entera.
  if (r.valor().Status == 200 && !r.valor().Cortada && jpegCompleta(r.valor().Body))
    return Resultado<std::string>::bien(r.valor().Body);
  return Resultado<std::string>::fallo("La cámara no contestó con una foto");
}

std::string urlCamara(const std::string& url, const std::string& host) {
  if (url.starts_with("/")) return "http://" + enURL(host) + url;
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string r;
  char* h = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr && h[0] != '\0') {
    bool bien = true;
    if (esLocal(h)) {
      const std::string nuevo = enURL(sinPuerto(host));
      bien = !nuevo.empty() && curl_url_set(u, CURLUPART_HOST, nuevo.c_str(), 0) == CURLUE_OK;
    }
    char* todo = nullptr;
    if (bien && curl_url_get(u, CURLUPART_URL, &todo, 0) == CURLUE_OK && todo != nullptr) r = todo;
    curl_free(todo);
  }
  curl_free(h);
  curl_url_cleanup(u);
  return r;
}

Resultado<std::string> fotoMoonraker(const Printer& p) {
  std::map<std::string, std::string> cab;
  if (!p.key.empty()) cab["X-Api-Key"] = p.key;
  Resultado<Resp> r =
      request("GET", base(p) + "/server/webcams/list", cab, std::nullopt, 8s, kMaxJson);
  if (!r.ok()) return Resultado<std::string>::fallo(r.error());
  // El status no importa: lo que no se entiende es una lista sin cámaras.
  json j = json::parse(r.valor().Body, nullptr, false);
  const json& lista = miembro(miembro(j, "result"), "webcams");
  std::optional<std::string> ultimoError;
  if (lista.is_array()) {
    for (const json& w : lista) {
      if (miembro(w, "enabled").is_boolean() && !miembro(w, "enabled").get<bool>()) continue;
      std::string url = urlCamara(textoDe(w, "snapshot_url"), p.host);
      if (url.empty()) continue;
      Resultado<std::string> foto = bajarJPEG(url, {});
      if (foto.ok()) return foto;
      ultimoError = foto.error();
    }
  }
  // Con una cámara dada de alta que no contestó, decir por qué sirve más que "no tiene cámara".
  if (ultimoError) return Resultado<std::string>::fallo(*ultimoError);
  return Resultado<std::string>::fallo("Tu Klipper no tiene cámara dada de alta");
}

Resultado<std::string> fotoOcto(const Printer& p) {
  Resultado<Resp> r =
      request("GET", base(p) + "/api/settings", {{"X-Api-Key", p.key}}, std::nullopt, 8s, kMaxJson);
  if (!r.ok()) return Resultado<std::string>::fallo(r.error());
  json j = json::parse(r.valor().Body, nullptr, false);
  // Desde OctoPrint 1.9 la URL vive en el plugin de la webcam clásica; webcam.snapshotUrl queda
  // por compatibilidad y puede venir vacía.
  std::string snap = textoDe(miembro(j, "webcam"), "snapshotUrl");
  if (snap.empty()) snap = textoDe(miembro(miembro(j, "plugins"), "classicwebcam"), "snapshot");
  std::string host = p.host;
  if (p.port > 0) host += ":" + std::to_string(p.port);
  std::string url = urlCamara(snap, host);
  if (url.empty()) return Resultado<std::string>::fallo("Tu OctoPrint no tiene cámara configurada");
  return bajarJPEG(url, {});
}

struct CapturaCompartida::EnCurso {
  std::condition_variable cv;
  std::unique_ptr<Resultado<std::string>> res;  // protegido por Estado::mu
  int esperando = 0;                            // protegido por Estado::mu
};

struct CapturaCompartida::Estado {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<EnCurso>> enCurso;  // protegido por mu: id → captura
};

CapturaCompartida::CapturaCompartida() : estado_(std::make_shared<Estado>()) {}

Resultado<std::string> CapturaCompartida::tomar(const Camara& camara, const Printer& p,
                                                std::chrono::milliseconds limite,
                                                const std::string& etiqueta) {
  std::shared_ptr<EnCurso> c;
  bool nueva = false;
  {
    std::lock_guard<std::mutex> g(estado_->mu);
    std::shared_ptr<EnCurso>& hueco = estado_->enCurso[p.id];
    nueva = hueco == nullptr;
    if (nueva) hueco = std::make_shared<EnCurso>();
    c = hueco;
  }
  // Se lanza sin el lock. Las capturas de todas las impresoras comparten pocos hilos: una que
  // espera su turno cuenta contra el límite de quien la pidió.
  if (nueva) {
    colaCamaras().lanzar([st = estado_, c, camara, p] {
      std::unique_ptr<Resultado<std::string>> r;
      // Una excepción dejaría a los que esperan sin resultado y a la impresora sin fotos.
      try {
        r = std::make_unique<Resultado<std::string>>(camara(p));
      } catch (const std::exception& e) {
        r = std::make_unique<Resultado<std::string>>(
            Resultado<std::string>::fallo(std::string("La cámara falló: ") + e.what()));
      }
      std::lock_guard<std::mutex> g(st->mu);
      c->res = std::move(r);
      st->enCurso.erase(p.id);
      c->cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> l(estado_->mu);
  ++c->esperando;
  bool llego = c->cv.wait_for(l, limite, [&] { return c->res != nullptr; });
  --c->esperando;
  if (!llego) return Resultado<std::string>::fallo(etiqueta + " tardó demasiado");
  return *c->res;
}

int CapturaCompartida::esperando(const std::string& id) const {
  std::lock_guard<std::mutex> g(estado_->mu);
  auto it = estado_->enCurso.find(id);
  return it == estado_->enCurso.end() ? 0 : it->second->esperando;
}
