// PrusaLink (API v1): estado, subida por PUT con Print-After-Upload, pausa, reanudación y
// cancelación por id de trabajo. Entra con X-Api-Key o con digest como el firmware de las
// impresoras: desafío sin qop (o con qop si se pide), nonces que vencen y stale=true cuando la
// contraseña está bien pero el nonce ya no sirve.
#include <cctype>
#include <nlohmann/json.hpp>

#include "core/util.h"
#include "sim/impresoras/comun.h"
#include "sim/impresoras/impresoras.h"

namespace sim {
namespace {

int64_t relojMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

Respuesta texto(int status, const std::string& t) { return Respuesta{status, t, "text/plain", {}}; }

Respuesta sinContenido() { return Respuesta{204, "", "", {}}; }

std::string palabra(const Foto& f) {
  if (!f.textoEstado.empty()) return f.textoEstado;
  switch (f.fase) {
    case Fase::libre:
      return "IDLE";
    case Fase::imprimiendo:
      return "PRINTING";
    case Fase::pausado:
      return "PAUSED";
    case Fase::terminado:
      return "FINISHED";
    case Fase::cancelado:
      return "STOPPED";
    case Fase::error:
      return "ERROR";
  }
  return "IDLE";
}

// Parámetros de "Digest a=b, c="d"": nombre en minúsculas → valor sin comillas.
std::map<std::string, std::string> parametros(const std::string& h) {
  std::map<std::string, std::string> r;
  size_t i = h.find(' ');
  if (i == std::string::npos) return r;
  while (i < h.size()) {
    while (i < h.size() && (h[i] == ' ' || h[i] == ',')) i++;
    size_t igual = h.find('=', i);
    if (igual == std::string::npos) break;
    std::string k = h.substr(i, igual - i);
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    i = igual + 1;
    std::string v;
    if (i < h.size() && h[i] == '"') {
      size_t fin = h.find('"', i + 1);
      if (fin == std::string::npos) fin = h.size();
      v = h.substr(i + 1, fin - i - 1);
      i = fin + 1;
    } else {
      size_t fin = h.find(',', i);
      if (fin == std::string::npos) fin = h.size();
      v = h.substr(i, fin - i);
      while (!v.empty() && v.back() == ' ') v.pop_back();
      i = fin;
    }
    r[k] = v;
  }
  return r;
}

// %XX resueltos, como httplib entrega los valores de las cabeceras.
std::string sinEscapes(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      r += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}

}  // namespace

PrusaLink::PrusaLink() : Impresora("prusalink") {}

PrusaLink::~PrusaLink() { stop(); }

void PrusaLink::digest(Digest d) {
  std::lock_guard<std::mutex> l(dmu_);
  dig_ = std::move(d);
  nonce_.clear();
  ncVistos_.clear();
}

void PrusaLink::vencerNonce() {
  std::lock_guard<std::mutex> l(dmu_);
  nonceDesde_ = relojMs() - dig_.vidaNonce.count() - 1;
}

Printer PrusaLink::impresora(const std::string& id, const std::string& nombre) const {
  Printer p = Impresora::impresora(id, nombre);
  std::lock_guard<std::mutex> l(dmu_);
  if (!dig_.clave.empty()) {
    p.user = dig_.usuario;
    p.pass = dig_.clave;
  }
  return p;
}

Respuesta PrusaLink::noAutorizado(bool stale) {
  // Con dmu_ tomado. Un nonce vencido se cambia al desafiar.
  int64_t ahora = relojMs();
  if (nonce_.empty() || ahora - nonceDesde_ >= dig_.vidaNonce.count()) {
    nonce_ = randHex(8);
    nonceDesde_ = ahora;
    ncVistos_.clear();
  }
  std::string d = "Digest realm=\"" + dig_.realm + "\"";
  if (!dig_.qop.empty()) d += ", qop=\"" + dig_.qop + "\"";
  d += ", nonce=\"" + nonce_ + "\"";
  if (!dig_.opaque.empty()) d += ", opaque=\"" + dig_.opaque + "\"";
  d += stale ? ", stale=true" : ", stale=false";
  Respuesta r = texto(401, "401: Unauthorized");
  r.cabeceras.emplace_back("WWW-Authenticate", d);
  return r;
}

std::optional<Respuesta> PrusaLink::autenticar(const Recibida& r) {
  std::string clave = claveApi();
  std::lock_guard<std::mutex> l(dmu_);
  if (clave.empty() && dig_.clave.empty()) return std::nullopt;
  if (!clave.empty() && r.cabecera("X-Api-Key") == clave) return std::nullopt;
  if (dig_.clave.empty()) return texto(401, "401: Unauthorized");

  std::string a = r.cabecera("Authorization");
  if (a.size() < 7 || !std::equal(a.begin(), a.begin() + 7, "digest ", [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == y;
      }))
    return noAutorizado(false);
  auto p = parametros(a);
  // httplib resuelve los %XX de las cabeceras: el uri se compara resuelto, pero la cuenta se
  // hace con el destino tal como llegó, así un cliente que firmó la ruta sin escapar no pasa.
  if (p["username"] != dig_.usuario || p["realm"] != dig_.realm || p["uri"] != sinEscapes(r.ruta))
    return noAutorizado(false);
  std::string ha1 = md5hex(dig_.usuario + ":" + dig_.realm + ":" + dig_.clave);
  std::string ha2 = md5hex(r.metodo + ":" + r.ruta);
  std::string esperada;
  if (dig_.qop.empty()) {
    esperada = md5hex(ha1 + ":" + p["nonce"] + ":" + ha2);
  } else {
    if (p["qop"] != "auth" || p["nc"].empty() || p["cnonce"].empty()) return noAutorizado(false);
    esperada = md5hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
  }
  if (p["response"] != esperada) return noAutorizado(false);
  if (p["nonce"] != nonce_ || relojMs() - nonceDesde_ >= dig_.vidaNonce.count())
    return noAutorizado(true);
  if (!dig_.opaque.empty() && p["opaque"] != dig_.opaque) return noAutorizado(false);
  // Un contador repetido es una petición repetida por un tercero.
  if (!dig_.qop.empty() && !ncVistos_.insert(p["nc"]).second) return noAutorizado(false);
  return std::nullopt;
}

Respuesta PrusaLink::atender(const Recibida& r) {
  if (auto no = autenticar(r)) return *no;
  const std::string& c = r.camino;
  if (r.metodo == "GET" && c == "/api/version") {
    return enJson(200, {{"api", "1.0.0"},
                        {"version", "0.7.0"},
                        {"printer", "1.3.1"},
                        {"text", "PrusaLink 0.7.0"},
                        {"firmware", "6.1.3+sim"},
                        {"capabilities", {{"upload-by-put", true}}}});
  }
  Foto f = estado();
  bool hayTrabajo = f.fase != Fase::libre && f.trabajo != 0;
  nlohmann::json job;
  if (hayTrabajo) {
    job = {{"id", f.trabajo},
           {"progress", f.progreso * 100},
           {"time_remaining", static_cast<int64_t>(f.restante)},
           {"time_printing", static_cast<int64_t>(f.transcurrido)}};
  }
  if (r.metodo == "GET" && c == "/api/v1/status") {
    nlohmann::json imp = {{"state", palabra(f)},
                          {"target_nozzle", f.boquillaObjetivo},
                          {"target_bed", f.camaObjetivo},
                          {"axis_x", 23.2},
                          {"axis_y", 24.3},
                          {"axis_z", 0.5},
                          {"flow", 100},
                          {"speed", 100},
                          {"fan_hotend", 0},
                          {"fan_print", 0}};
    ponerTemp(imp, "temp_nozzle", f.boquilla, f.modoTemp);
    ponerTemp(imp, "temp_bed", f.cama, f.modoTemp);
    nlohmann::json s = {{"printer", imp},
                        {"storage", {{"name", "usb"}, {"path", "/usb/"}, {"read_only", false}}}};
    if (hayTrabajo) s["job"] = job;
    return enJson(200, s);
  }
  if (r.metodo == "GET" && c == "/api/v1/job") {
    if (!hayTrabajo) return sinContenido();
    job["state"] = palabra(f);
    job["file"] = {{"name", f.archivo}, {"display_name", f.archivo}, {"path", "/usb"}};
    return enJson(200, job);
  }
  const std::string archivos = "/api/v1/files/";
  if (r.metodo == "PUT" && c.rfind(archivos, 0) == 0) {
    std::string resto = c.substr(archivos.size());
    size_t barra = resto.find('/');
    if (barra == std::string::npos || barra + 1 >= resto.size())
      return texto(400, "Missing file name");
    std::string storage = resto.substr(0, barra);
    std::string nombre = resto.substr(barra + 1);
    if (storage != "usb" && storage != "local") return texto(404, "Storage not found");
    bool imprime = r.cabecera("Print-After-Upload") == "?1";
    if (imprime && (f.fase == Fase::imprimiendo || f.fase == Fase::pausado))
      return texto(409, "Printer is busy");
    if (existe(nombre) && r.cabecera("Overwrite") != "?1") return texto(409, "File already exists");
    guardar(nombre, r.cuerpo);
    if (imprime) imprimir(nombre);
    return Respuesta{201, "", "", {}};
  }
  const std::string trabajos = "/api/v1/job/";
  if (c.rfind(trabajos, 0) == 0 && (r.metodo == "PUT" || r.metodo == "DELETE")) {
    std::string resto = c.substr(trabajos.size());
    std::string accion;
    size_t barra = resto.find('/');
    if (barra != std::string::npos) {
      accion = resto.substr(barra + 1);
      resto.resize(barra);
    }
    if (!hayTrabajo || resto != std::to_string(f.trabajo)) return texto(404, "Job not found");
    bool hecho = false;
    if (r.metodo == "DELETE" && accion.empty()) {
      hecho = cancelar();
    } else if (r.metodo == "PUT" && accion == "pause") {
      hecho = pausar();
    } else if (r.metodo == "PUT" && accion == "resume") {
      hecho = reanudar();
    } else {
      return texto(404, "Not Found");
    }
    if (!hecho) return texto(409, "Conflict");
    return sinContenido();
  }
  return texto(404, "Not Found");
}

}  // namespace sim
