#include "drivers/peticion.h"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/util.h"
#include "drivers/driver.h"

namespace {

// Un transporte para todas las impresoras. Nunca se destruye: tareas sueltas (withTimeout) pueden
// seguir usándolo mientras el proceso termina.
const ClienteHttp& printerTransport() {
  static const ClienteHttp* t = new ClienteHttp(OpcionesHttp{true, false});
  return *t;
}

// El bucle de las consultas de estado de todas las impresoras: un hilo para todas. Como el
// transporte, nunca se destruye.
BucleHttp& bucleImpresoras() {
  static BucleHttp* b = new BucleHttp(OpcionesHttp{true, false}, kConexionesGuardadas);
  return *b;
}

bool contiene(const std::string& texto, const char* parte) {
  return texto.find(parte) != std::string::npos;
}

bool sinConexion(const RespuestaHttp& r) {
  if (r.errnoSO == ECONNREFUSED || r.errnoSO == EHOSTUNREACH || r.errnoSO == ENETUNREACH)
    return true;
  std::string t = r.error;
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return contiene(t, "refused") || contiene(t, "unreachable") || contiene(t, "no route");
}

}  // namespace

std::string Resp::cabecera(const std::string& nombre) const {
  auto it = Header.find(nombreCanonico(nombre));
  if (it == Header.end() || it->second.empty()) return "";
  return it->second.front();
}

namespace {

PeticionHttp armar(const std::string& method, const std::string& url,
                   const std::map<std::string, std::string>& headers, const Cuerpo& body,
                   std::chrono::milliseconds timeout, int64_t maxCuerpo) {
  PeticionHttp p;
  p.metodo = method;
  p.url = url;
  for (const auto& [k, v] : headers) p.cabeceras.emplace_back(nombreCanonico(k), v);
  p.cuerpo = body.bytes;
  p.archivo = body.archivo;
  // Como cualquier cliente HTTP: un POST, PUT o PATCH sin cuerpo lleva Content-Length: 0, si no
  // hay servidores que esperan el cuerpo hasta que se cierre la conexión.
  if (!p.cuerpo && !p.archivo && (method == "POST" || method == "PUT" || method == "PATCH"))
    p.cuerpo = "";
  p.limiteMs = timeout.count() > 0 ? static_cast<int64_t>(timeout.count()) : 15000;
  p.maxCuerpo = maxCuerpo;
  return p;
}

Resultado<Resp> aResp(RespuestaHttp r, const std::string& url) {
  // Un cuerpo cortado después de la cabecera sigue siendo una respuesta: se queda lo leído.
  bool cortada = !r.ok && !r.grande && (r.status >= 200 && (r.status < 300 || r.status >= 400));
  if (!r.ok && !cortada) {
    std::string host = hostDeURL(url);
    if (r.grande)
      return Resultado<Resp>::fallo(
          formato("La impresora (%s) mandó demasiado: %s", host.c_str(), r.error.c_str()));
    if (r.tiempo)
      return Resultado<Resp>::fallo(formato("La impresora no respondió (%s)", host.c_str()));
    if (sinConexion(r))
      return Resultado<Resp>::fallo(
          formato("No se pudo conectar a %s: revisa la IP y que esté prendida", host.c_str()));
    return Resultado<Resp>::fallo(r.error);
  }
  Resp s;
  s.Status = r.status;
  s.Header = std::move(r.header);
  s.Body = std::move(r.body);
  s.Cortada = cortada;
  return s;
}

}  // namespace

Resultado<Resp> request(const std::string& method, const std::string& url,
                        const std::map<std::string, std::string>& headers, const Cuerpo& body,
                        std::chrono::milliseconds timeout, int64_t maxCuerpo) {
  return aResp(printerTransport().hacer(armar(method, url, headers, body, timeout, maxCuerpo)),
               url);
}

void requestAsync(const std::string& method, const std::string& url,
                  const std::map<std::string, std::string>& headers,
                  std::optional<std::string> body, std::chrono::milliseconds timeout,
                  std::function<void(Resultado<Resp>)> listo, int64_t maxCuerpo) {
  bucleImpresoras().enviar(
      armar(method, url, headers, std::move(body), timeout, maxCuerpo),
      [url, listo = std::move(listo)](RespuestaHttp r) { listo(aResp(std::move(r), url)); });
}

Resultado<St> esperarEstado(Driver& d) {
  struct Canal {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Resultado<St>> r;  // protegido por mu
  };
  auto c = std::make_shared<Canal>();
  const bool async = d.pedirEstado([c](Resultado<St> r) {
    std::lock_guard<std::mutex> g(c->mu);
    c->r.emplace(std::move(r));
    c->cv.notify_all();
  });
  if (!async) return d.Status();
  // Cada petición del bucle tiene su límite, así que la respuesta siempre llega.
  std::unique_lock<std::mutex> g(c->mu);
  c->cv.wait(g, [&] { return c->r.has_value(); });
  return std::move(*c->r);
}

std::string base(const Printer& p) {
  std::string u = "http://" + p.host;
  if (p.port > 0) u += ":" + std::to_string(p.port);
  return u;
}

Multipart multipartBody(const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::string& fileField, const std::string& fileName,
                        const std::string& ruta) {
  const std::string sep = randHex(30);
  std::string b;
  for (const auto& [nombre, valor] : fields) {
    b += "--" + sep + "\r\n";
    b += "Content-Disposition: form-data; name=\"" + nombre + "\"\r\n\r\n";
    b += valor + "\r\n";
  }
  std::string limpio;
  for (char c : fileName)
    if (c != '"') limpio += c;
  b += "--" + sep + "\r\n";
  b +=
      "Content-Disposition: form-data; name=\"" + fileField + "\"; filename=\"" + limpio + "\"\r\n";
  b += "Content-Type: application/octet-stream\r\n\r\n";
  return Multipart{CuerpoArchivo{std::move(b), ruta, "\r\n--" + sep + "--\r\n"},
                   "multipart/form-data; boundary=" + sep};
}

double jsonNum(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    double x = 0;
    if (leerReal(v.get_ref<const std::string&>(), x)) return x;
  }
  return 0;
}
