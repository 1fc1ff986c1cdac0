#include "cloud/nube.h"

#include <chrono>
#include <thread>

#include "cloud/tablas.h"
#include "core/util.h"

using nlohmann::json;

namespace {

constexpr const char* kSinSesion = "Sin sesión: entra con tu cuenta en el panel del puente";
constexpr const char* kSinRed = "No hay internet o no se pudo llegar a tu cuenta";

// El cuerpo como objeto JSON; cualquier otra cosa da un objeto vacío.
json objetoDe(const std::string& cuerpo) {
  json j = leerJson(cuerpo);
  return j.is_object() ? j : json::object();
}

// Un miembro de texto no vacío, o vacío.
std::string textoDe(const json& o, const char* clave) {
  auto it = o.find(clave);
  if (it == o.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string codificar(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string primeros120(const std::string& cuerpo) { return cuerpo.substr(0, 120); }

}  // namespace

Nube::Nube(Contexto& ctx)
    : pausa([](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }),
      ctx_(ctx),
      httpClient(OpcionesHttp{.proxyDelEntorno = false, .verificarTls = true}) {}

int64_t Nube::ahoraSeg() const {
  int64_t ms = ctx_.nowMs();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// ---- Sesión

Resultado<json> Nube::sbAuth(const std::string& grant, const json& body) {
  PeticionHttp p;
  p.metodo = "POST";
  p.url = ctx_.aj.sbURL + "/auth/v1/token?grant_type=" + grant;
  p.cabeceras = {{"apikey", ctx_.aj.sbKey}, {"Content-Type", "application/json"}};
  p.cuerpo = codificar(body);
  p.limiteMs = limiteMs;
  RespuestaHttp r = httpClient.hacer(p);
  if (!r.ok) return Resultado<json>::fallo(kSinRed);
  if (r.status < 300) return objetoDe(r.body);
  return Resultado<json>::fallo(fraseDeAuth(r.body, r.status));
}

std::string fraseDeAuth(const std::string& cuerpo, int status) {
  json o = objetoDe(cuerpo);
  for (const char* clave : {"error_description", "msg", "message"}) {
    std::string t = textoDe(o, clave);
    if (!t.empty()) return t;
  }
  return formato("No se pudo entrar (%d)", status);
}

std::string fraseDeRest(const json& valor, int status) {
  if (valor.is_object()) {
    for (const char* clave : {"message", "msg"}) {
      std::string t = textoDe(valor, clave);
      if (!t.empty()) return t;
    }
  }
  return formato("Error de la cuenta (%d)", status);
}

void Nube::setSession(const json& respuesta) { (void)guardarSesion(respuesta, nullptr); }

std::optional<Error> Nube::guardarSesion(const json& respuesta, const std::string* enviada) {
  Session s;
  s.access_token = textoDe(respuesta, "access_token");
  s.refresh_token = textoDe(respuesta, "refresh_token");
  auto en = respuesta.find("expires_at");
  auto dura = respuesta.find("expires_in");
  if (en != respuesta.end() && en->is_number() && en->get<double>() > 0) {
    s.expires_at = en->get<double>();
  } else if (dura != respuesta.end() && dura->is_number()) {
    s.expires_at = static_cast<double>(ahoraSeg()) + dura->get<double>();
  } else {
    s.expires_at = static_cast<double>(ahoraSeg()) + 3600;
  }
  auto u = respuesta.find("user");
  bool conUsuario = u != respuesta.end() && u->is_object();
  if (conUsuario) s.user = User{textoDe(*u, "id"), textoDe(*u, "email")};
  {
    std::lock_guard<std::mutex> l(ctx_.cfgMu);
    // Una renovación que salió antes de salir de la cuenta (o de entrar con otra) llega tarde:
    // la sesión guardada ya no es la que se renovó y no se toca.
    if (enviada != nullptr && (!ctx_.cfg.session || ctx_.cfg.session->refresh_token != *enviada))
      return std::nullopt;
    // Una renovación sin usuario conserva el de la sesión que reemplaza.
    if (!conUsuario && ctx_.cfg.session) s.user = ctx_.cfg.session->user;
    ctx_.cfg.session = std::move(s);
  }
  return ctx_.guardarCfg();
}

Resultado<User> Nube::sbLogin(const std::string& email, const std::string& password) {
  auto r = sbAuth("password", json{{"email", email}, {"password", password}});
  if (!r.ok()) return Resultado<User>::fallo(r.error());
  if (Error g = *guardarSesion(r.valor(), nullptr); !g.ok())
    return Resultado<User>::fallo(g.error());
  auto s = ctx_.sesion();
  return s && s->user ? *s->user : User{};
}

Resultado<User> Nube::sbFromTokens(const std::string& access, const std::string& refresh) {
  PeticionHttp p;
  p.url = ctx_.aj.sbURL + "/auth/v1/user";
  p.cabeceras = {{"apikey", ctx_.aj.sbKey}, {"Authorization", "Bearer " + access}};
  p.limiteMs = limiteMs;
  RespuestaHttp r = httpClient.hacer(p);
  if (!r.ok) return Resultado<User>::fallo(r.error);
  json usuario = objetoDe(r.body);
  if (r.status > 299) return Resultado<User>::fallo("La sesión de Google no es válida");
  // Google no da la duración: se toman 3000 s, algo menos que la hora habitual.
  Error g = *guardarSesion(json{{"access_token", access},
                                {"refresh_token", refresh},
                                {"expires_in", 3000},
                                {"user", usuario}},
                           nullptr);
  if (!g.ok()) return Resultado<User>::fallo(g.error());
  auto s = ctx_.sesion();
  return s && s->user ? *s->user : User{};
}

Resultado<std::string> Nube::sbToken() {
  // Todo el paso bajo tokMu: quien llega durante una renovación espera y ve el token nuevo.
  std::lock_guard<std::mutex> tok(tokMu);
  auto s = ctx_.sesion();
  if (!s) return Resultado<std::string>::fallo(kSinSesion);
  if (s->expires_at - 120 > static_cast<double>(ahoraSeg())) return s->access_token;
  auto r = sbAuth("refresh_token", json{{"refresh_token", s->refresh_token}});
  // Si falla, la sesión queda como estaba y la próxima llamada lo vuelve a intentar.
  if (!r.ok()) return Resultado<std::string>::fallo(r.error());
  // Un guardado fallido ya quedó en el registro; la ficha nueva sirve igual mientras tanto.
  if (guardarSesion(r.valor(), &s->refresh_token)) return textoDe(r.valor(), "access_token");
  // La sesión cambió mientras tanto: vale la de ahora, si queda alguna.
  s = ctx_.sesion();
  if (!s) return Resultado<std::string>::fallo(kSinSesion);
  return s->access_token;
}

// ---- Tablas

Resultado<json> Nube::sbRest(const std::string& method, const std::string& path,
                             const std::optional<json>& body, const std::string& prefer) {
  bool repetida = false;
  return rest(method, path, body, prefer, repetida);
}

Resultado<json> Nube::sbUnaVez(const std::string& method, const std::string& path, const json& body,
                               const std::string& prefer, const std::string& releer) {
  bool repetida = false;
  Resultado<json> r = rest(method, path, body, prefer, repetida);
  if (!repetida || (r.ok() && !tablas::filas(r.valor()).empty())) return r;
  Resultado<json> leida = sbRest("GET", releer);
  if (leida.ok() && !tablas::filas(leida.valor()).empty()) return leida;
  return r;
}

Resultado<json> Nube::rest(const std::string& method, const std::string& path,
                           const std::optional<json>& body, const std::string& prefer,
                           bool& repetida) {
  for (int pasada = 1; pasada <= 2; pasada++) {
    auto token = sbToken();
    if (!token.ok()) return Resultado<json>::fallo(token.error());
    PeticionHttp p;
    p.metodo = method;
    p.url = ctx_.aj.sbURL + "/rest/v1/" + path;
    p.cabeceras = {{"apikey", ctx_.aj.sbKey},
                   {"Authorization", "Bearer " + token.valor()},
                   {"Content-Type", "application/json"}};
    if (!prefer.empty()) p.cabeceras.emplace_back("Prefer", prefer);
    p.limiteMs = limiteMs;
    p.maxCuerpo = kCuerpoFilas;
    if (body) p.cuerpo = codificar(*body);
    RespuestaHttp r = httpClient.hacer(p);
    // Una escritura que falló en la segunda pasada no se repite: pudo haberse aplicado.
    if (!r.ok && (pasada == 1 || !body)) {
      pausa(700);
      if (body) {
        p.cuerpo = codificar(*body);
        repetida = true;
      }
      r = httpClient.hacer(p);
    }
    if (!r.ok) return Resultado<json>::fallo(kSinRed);
    if (r.status == 401 && pasada == 1) {
      // Token vencido o revocado: se marca la sesión como vencida y sbToken la renueva.
      std::lock_guard<std::mutex> l(ctx_.cfgMu);
      if (ctx_.cfg.session) ctx_.cfg.session->expires_at = 0;
      continue;
    }
    // Una respuesta anidada sin fin se rechaza entera: copiarla agotaría la pila de la tarea.
    if (profundidadJson(r.body) > kProfundidadJson)
      return Resultado<json>::fallo(
          "La nube mandó datos con más de 64 niveles anidados: no se usan");
    json valor;
    if (!r.body.empty()) valor = json::parse(r.body, nullptr, false);
    if (valor.is_discarded()) valor = nullptr;
    if (r.status < 300) return valor;
    return Resultado<json>::fallo(fraseDeRest(valor, r.status));
  }
  return Resultado<json>::fallo(kSinRed);  // no se llega: la segunda pasada siempre vuelve
}

// ---- Almacenamiento

namespace {

// Cada segmento escapado por separado y unidos otra vez con "/".
std::string escaparRuta(const std::string& ruta) {
  std::string r;
  size_t desde = 0;
  while (true) {
    size_t barra = ruta.find('/', desde);
    r += escaparSegmento(ruta.substr(desde, barra == std::string::npos ? barra : barra - desde));
    if (barra == std::string::npos) break;
    r += '/';
    desde = barra + 1;
  }
  return r;
}

}  // namespace

std::string Nube::urlObjeto(const std::string& bucket, const std::string& ruta) const {
  return ctx_.aj.sbURL + "/storage/v1/object/" + bucket + "/" + ruta;
}

std::string Nube::objURL(const std::string& path) const {
  const std::string prefijo = tablas::kPrefijoCotizar;
  if (path.size() >= prefijo.size() && path.compare(0, prefijo.size(), prefijo) == 0)
    return urlObjeto(tablas::kBaldeCotizar, escaparRuta(path.substr(prefijo.size())));
  return urlObjeto(tablas::kBaldeTrabajos, escaparRuta(path));
}

Resultado<RespuestaHttp> Nube::bajar(const std::string& path, const std::string& guardarEn,
                                     std::function<int(std::string_view)> recibir) {
  auto token = sbToken();
  if (!token.ok()) return Resultado<RespuestaHttp>::fallo(token.error());
  PeticionHttp p;
  p.url = objURL(path);
  p.cabeceras = {{"apikey", ctx_.aj.sbKey}, {"Authorization", "Bearer " + token.valor()}};
  p.limiteMs = limiteArchivoMs;
  p.guardarEn = guardarEn;
  p.recibir = std::move(recibir);
  // El tope es para la frase de una respuesta de error; el archivo no pasa por la memoria.
  p.maxCuerpo = kCuerpoChico;
  RespuestaHttp r = httpClient.hacer(p);
  if (!r.ok) return Resultado<RespuestaHttp>::fallo("No se pudo bajar el archivo: " + r.error);
  if (r.status >= 300)
    return Resultado<RespuestaHttp>::fallo(formato("No se pudo bajar el archivo (%d)", r.status));
  return r;
}

Error Nube::sbDownload(const std::string& path, const ArchivoTemporal& destino) {
  return Error::de(bajar(path, destino.ruta(), nullptr));
}

Error Nube::sbDownload(const std::string& path,
                       const std::function<int(std::string_view)>& recibir) {
  return Error::de(bajar(path, "", recibir));
}

Error Nube::subir(const std::string& path, std::optional<std::string> bytes,
                  std::optional<CuerpoArchivo> archivo) {
  auto token = sbToken();
  if (!token.ok()) return Error::fallo(token.error());
  PeticionHttp p;
  p.metodo = "POST";
  p.url = objURL(path);
  p.cabeceras = {{"apikey", ctx_.aj.sbKey},
                 {"Authorization", "Bearer " + token.valor()},
                 {"Content-Type", "application/octet-stream"},
                 {"x-upsert", "true"}};
  p.cuerpo = std::move(bytes);
  p.archivo = std::move(archivo);
  p.limiteMs = limiteArchivoMs;
  RespuestaHttp r = httpClient.hacer(p);
  if (!r.ok) return Error::fallo("No se pudo subir el archivo: " + r.error);
  if (r.status < 300) return Error::bien();
  return Error::fallo(
      formato("No se pudo subir el archivo (%d): %s", r.status, primeros120(r.body).c_str()));
}

Error Nube::sbUpload(const std::string& path, const std::string& bytes) {
  return subir(path, bytes, std::nullopt);
}

Error Nube::sbUpload(const std::string& path, const ArchivoTemporal& archivo) {
  return sbUploadDesde(path, archivo.ruta());
}

Error Nube::sbUploadDesde(const std::string& path, const std::string& rutaLocal) {
  return subir(path, std::nullopt, CuerpoArchivo{"", rutaLocal, ""});
}

Error Nube::sbUploadTipo(const std::string& bucket, const std::string& path,
                         const std::string& bytes, const std::string& contentType) {
  auto token = sbToken();
  if (!token.ok()) return Error::fallo(token.error());
  PeticionHttp p;
  p.metodo = "POST";
  p.url = urlObjeto(bucket, escaparRuta(path));
  p.cabeceras = {{"apikey", ctx_.aj.sbKey},
                 {"Authorization", "Bearer " + token.valor()},
                 {"Content-Type", contentType},
                 {"x-upsert", "true"},
                 {"Cache-Control", "no-cache"}};
  p.cuerpo = bytes;
  p.limiteMs = limiteFotoMs;
  RespuestaHttp r = httpClient.hacer(p);
  if (!r.ok) return Error::fallo("No se pudo subir la foto: " + r.error);
  if (r.status < 300) return Error::bien();
  return Error::fallo("No se pudo subir la foto (" + std::to_string(r.status) +
                      "): " + primeros120(r.body));
}
