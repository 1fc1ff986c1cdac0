/*
 * Drives a Prusa printer over the PrusaLink v1 HTTP API. req and reqAsync send each call with
 * headers from auth. When the first reply is a digest 401, they let aprender store the challenge
 * and repeat the call once. pedirEstado parses /api/v1/status and keeps the job id in jobID, which
 * Cmd needs to build job URLs. The digest state and the job id are shared between threads and are
 * touched only under mu.
 */
#include "drivers/prusalink.h"

#include <re2/re2.h>

#include <cctype>
#include <charconv>
#include <cmath>

#include "core/http.h"
#include "core/util.h"
#include "drivers/lectura.h"

namespace {

std::string estadoPrusa(const std::string& s) {
  if (s == "BUSY" || s == "PRINTING") return estado::imprimiendo;
  if (s == "PAUSED") return estado::pausado;
  if (s == "FINISHED") return estado::terminado;
  if (s == "ERROR" || s == "ATTENTION") return estado::error;
  return estado::libre;  // IDLE, READY, STOPPED y lo desconocido
}

}  // namespace

// The pattern is chosen by the first letter of clave: 'r' gives realm, 'n' gives nonce, and
// anything else gives opaque. Quotes are optional and a value ends at a quote or comma, so
// nonce=abc,qop=auth gives "abc".
std::string valorDesafio(const std::string& cabecera, const char* clave) {
  static const RE2 realm("(?i)realm=\"?([^\",]+)\"?");
  static const RE2 nonce("(?i)nonce=\"?([^\",]+)\"?");
  static const RE2 opaque("(?i)opaque=\"?([^\",]+)\"?");
  const RE2& re = clave[0] == 'r' ? realm : clave[0] == 'n' ? nonce : opaque;
  std::string v;
  if (!RE2::PartialMatch(cabecera, re, &v)) return "";
  return v;
}

namespace {

// El id como texto: un número en decimales simples (317, nunca 3.17e2), un texto tal cual.
std::string idTexto(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  // Fixed notation turns 317.0 into "317". Infinity, NaN or a failed conversion gives an empty id,
  // which Cmd treats as no job.
  if (v.is_number_float()) {
    double x = v.get<double>();
    if (!std::isfinite(x)) return "";
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    if (r.ec != std::errc()) return "";
    return std::string(buf, r.ptr);
  }
  return "";
}

}  // namespace

PrusaLink::PrusaLink(Printer p_, LimitesHttp limites) : p(std::move(p_)), lim_(limites) {}

std::map<std::string, std::string> PrusaLink::auth(const std::string& method,
                                                   const std::string& uri) {
  // An API key takes precedence over digest. Until a challenge is learned, no Authorization header
  // is sent, and that draws the 401 that aprender learns from.
  if (!p.key.empty()) return {{"X-Api-Key", p.key}};
  digest d;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!dig) return {};
    // The counter is bumped and copied under the lock, and hashing runs without it, so racing
    // threads still get distinct nc values. The first use after aprender sends nc=00000001.
    dig->nc++;
    d = *dig;
  }
  std::string nc = formato("%08llx", static_cast<unsigned long long>(d.nc));
  std::string cnonce = randHex(8);
  std::string user = p.user.empty() ? "maker" : p.user;
  std::string ha1 = md5hex(user + ":" + d.realm + ":" + p.pass);
  std::string ha2 = md5hex(method + ":" + uri);
  std::string resp = d.qop == "auth"
                         ? md5hex(ha1 + ":" + d.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                         : md5hex(ha1 + ":" + d.nonce + ":" + ha2);
  std::string a =
      formato("Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"",
              user.c_str(), d.realm.c_str(), d.nonce.c_str(), uri.c_str(), resp.c_str());
  if (d.qop == "auth") a += formato(", qop=auth, nc=%s, cnonce=\"%s\"", nc.c_str(), cnonce.c_str());
  if (!d.opaque.empty()) a += formato(", opaque=\"%s\"", d.opaque.c_str());
  return {{"Authorization", a}};
}

bool PrusaLink::aprender(const Resp& r) {
  std::string desafio = r.cabecera("WWW-Authenticate");
  std::string bajo = minusculas(desafio);
  // Only a 401 whose challenge mentions digest is learned. qop counts as "auth" if the word
  // appears anywhere in the challenge, and the new challenge restarts the counter at 0.
  if (r.Status != 401 || bajo.find("digest") == std::string::npos) return false;
  digest d;
  d.qop = bajo.find("qop") != std::string::npos ? "auth" : "";
  d.realm = valorDesafio(desafio, "realm");
  d.nonce = valorDesafio(desafio, "nonce");
  d.opaque = valorDesafio(desafio, "opaque");
  std::lock_guard<std::mutex> l(mu);
  dig = d;
  return true;
}

namespace {

Resultado<Resp> sinDesafio(Resultado<Resp> r) {
  if (r.ok() && r.valor().Status == 401)
    return Resultado<Resp>::fallo("PrusaLink: usuario o contraseña incorrectos");
  return r;
}

}  // namespace

Resultado<Resp> PrusaLink::req(const std::string& method, const std::string& path,
                               std::map<std::string, std::string> headers, const Cuerpo& body,
                               std::chrono::milliseconds timeout) {
  // intento allows one retry: a 401 on the repeated call is not learned again, and sinDesafio
  // turns it into the wrong-credentials error. Headers are rebuilt from the caller's copy on each
  // pass, so the new Authorization replaces the old one.
  for (int intento = 0;; intento++) {
    std::map<std::string, std::string> h = headers;
    for (auto& [k, v] : auth(method, path)) h[k] = v;
    auto r = request(method, base(p) + path, h, body, timeout);
    if (r.ok() && intento == 0 && aprender(r.valor())) continue;
    return sinDesafio(std::move(r));
  }
}

void PrusaLink::reqAsync(const std::string& path, std::chrono::milliseconds timeout,
                         std::function<void(Resultado<Resp>)> listo, int intento) {
  // The callback runs on the HTTP loop thread and captures this. The single retry is started from
  // inside it with intento 1.
  requestAsync("GET", base(p) + path, auth("GET", path), std::nullopt, timeout,
               [this, path, timeout, intento, listo = std::move(listo)](Resultado<Resp> r) {
                 if (r.ok() && intento == 0 && aprender(r.valor()))
                   return reqAsync(path, timeout, listo, 1);
                 listo(sinDesafio(std::move(r)));
               });
}

Resultado<St> PrusaLink::Status() { return esperarEstado(*this); }

bool PrusaLink::pedirEstado(std::function<void(Resultado<St>)> listo) {
  // Always returns true. A successful poll overwrites jobID even with an empty id, so a finished
  // job is no longer targeted; a failed poll keeps the previous id.
  reqAsync("/api/v1/status", lim_.status, [this, listo = std::move(listo)](Resultado<Resp> r) {
    if (!r.ok()) return listo(Resultado<St>::fallo(r.error()));
    std::string id;
    St s = estadoDePrusaLink(r.valor().Body, id);
    {
      std::lock_guard<std::mutex> l(mu);
      jobID = std::move(id);
    }
    listo(s);
  });
  return true;
}

St estadoDePrusaLink(const std::string& cuerpo, std::string& idTrabajo) {
  nlohmann::json j = objetoDe(cuerpo);
  const nlohmann::json& imp = subobjeto(j, "printer");
  const nlohmann::json& job = subobjeto(j, "job");
  idTrabajo = idTexto(miembro(job, "id"));
  std::string palabra = textoDe(miembro(imp, "state"));
  St s;
  s.Estado = estadoPrusa(palabra);
  // PrusaLink da un porcentaje.
  s.Progreso = jsonNum(miembro(job, "progress")) / 100;
  // As with progress (42 becomes 0.42), any non-numeric value reads as 0 through jsonNum.
  s.Restante = jsonNum(miembro(job, "time_remaining"));
  s.Boquilla = soloNumero(miembro(imp, "temp_nozzle"));
  s.Cama = soloNumero(miembro(imp, "temp_bed"));
  s.Detalle = palabra;
  return s;
}

std::string PrusaLink::trabajo() {
  std::lock_guard<std::mutex> l(mu);
  return jobID;
}

Error PrusaLink::Cmd(const std::string& palabra) {
  if (!palabraValida(palabra)) return Error::fallo("Acción no válida");
  // Without a known id, one synchronous Status call may fill jobID before the command gives up.
  std::string id = trabajo();
  if (id.empty()) {
    (void)Status();
    id = trabajo();
  }
  if (id.empty()) return Error::fallo("No hay trabajo activo");
  Resultado<Resp> r = Resultado<Resp>::fallo("");
  // Cancel is a DELETE with no body. Any other valid word is a PUT with an empty body, so
  // Content-Length 0, sent to /pause for "pausar" and to /resume otherwise.
  if (palabra == "cancelar") {
    r = req("DELETE", "/api/v1/job/" + id, {}, std::nullopt, lim_.orden);
  } else {
    std::string que = palabra == "pausar" ? "/pause" : "/resume";
    r = req("PUT", "/api/v1/job/" + id + que, {}, std::string(), lim_.orden);
  }
  if (!r.ok()) return Error::fallo(r.error());
  if (r.valor().Status >= 300)
    return Error::fallo(formato("PrusaLink respondió %d", r.valor().Status));
  return Error::bien();
}

Error PrusaLink::Gcode(const std::string&) {
  return Error::fallo(
      "PrusaLink no deja mandar movimientos sueltos: la expulsión solo va al final de cada "
      "impresión");
}

Error PrusaLink::Upload(const std::string& nombre, const ArchivoTemporal& archivo) {
  // Storage defaults to "usb". The ?1 headers are structured-field true values that ask PrusaLink
  // to overwrite a file with the same name and to print right after the upload.
  std::string storage = p.storage.empty() ? "usb" : p.storage;
  std::map<std::string, std::string> h = {{"Content-Type", "application/octet-stream"},
                                          {"Print-After-Upload", "?1"},
                                          {"Overwrite", "?1"}};
  auto r = req("PUT", "/api/v1/files/" + storage + "/" + escaparSegmento(nombre), h,
               CuerpoArchivo{"", archivo.ruta(), ""}, lim_.subida);
  if (!r.ok()) return Error::fallo(r.error());
  if (r.valor().Status >= 300)
    return Error::fallo(formato("PrusaLink no aceptó el archivo (%d)", r.valor().Status));
  return Error::bien();
}
