#include "panel/servidor.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include <openssl/crypto.h>

#include "core/log.h"
#include "core/patrones.h"
#include "core/tarea.h"
#include "core/util.h"
#include "panel/imagenes.h"
#include "panel/pagina.h"
#include "panel/ventana.h"

const TipoImpresora tiposImpresora[4] = {{"klipper", "Klipper (Moonraker)"},
                                         {"octoprint", "OctoPrint"},
                                         {"prusalink", "PrusaLink (Prusa)"},
                                         {"bambu", "Bambu Lab (LAN)"}};

std::string tipoNombre(const std::string& tipo) {
  for (const TipoImpresora& t : tiposImpresora)
    if (tipo == t.valor) return t.nombre;
  return tipo;
}

namespace {

constexpr size_t kCuerpoMax = 6 * 1024 * 1024;
// Ningún pedido del panel anida más de unos pocos niveles.
constexpr int kProfundidadMax = 32;

constexpr const char* kPaginaEntrada = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>quobel</title></head>
<body style="font:16px system-ui;padding:40px"><p id="m">Conectando tu cuenta…</p>
<script>
(function () {
  var p = new URLSearchParams(location.hash.replace(/^#/, ""));
  var t = p.get("access_token");
  var sello = new URLSearchParams(location.search).get("sello") || "";
  if (!t) {
    document.getElementById("m").textContent =
      "No llegó la sesión de Google. Cierra esta pestaña e inténtalo otra vez.";
    return;
  }
  fetch("/api/sesion", {
    method: "POST",
    headers: {"Content-Type": "application/json", "X-Quobel": "1"},
    body: JSON.stringify({access_token: t, refresh_token: p.get("refresh_token") || "",
                          sello: sello})
  }).then(function () { location.replace("/"); }, function () { location.replace("/"); });
})();
</script></body></html>
)";

// Las rutas que esperan a la red, a una impresora o a la búsqueda de OrcaSlicer.
bool esLenta(const std::string& path) {
  static const std::set<std::string, std::less<>> lentas = {
      "/camara",       "/api/agregar",        "/api/buscar", "/api/octo_pedir",
      "/api/octo_ver", "/api/expulsa_probar", "/api/cmd",    "/api/login",
      "/api/sesion",   "/api/orca_auto"};
  return lentas.count(path) > 0;
}

// Un cuerpo que se lee: por Content-Length o por trozos. Sin ninguno está vacío (HTTP/1.1).
bool traeCuerpo(const httplib::Request& req) {
  return req.has_header("Content-Length") ||
         strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
}

}  // namespace

std::string SelloGoogle::dar() {
  std::lock_guard<std::mutex> l(mu_);
  if (actual_.empty()) actual_ = randHex(32);
  return actual_;
}

bool SelloGoogle::usar(const std::string& sello) {
  std::string vigente;
  {
    std::lock_guard<std::mutex> l(mu_);
    vigente.swap(actual_);
  }
  return !vigente.empty() && sello.size() == vigente.size() &&
         CRYPTO_memcmp(sello.data(), vigente.data(), sello.size()) == 0;
}

std::string textoJson(const nlohmann::json& valor) {
  return valor.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void responder(httplib::Response& res, int status, const nlohmann::json& valor,
               const std::string& tipo) {
  if (valor.is_string()) {
    responderTexto(res, status, valor.get<std::string>(), tipo);
    return;
  }
  responderTexto(res, status, textoJson(valor), tipo);
}

void responderTexto(httplib::Response& res, int status, const std::string& texto,
                    const std::string& tipo) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Frame-Options", "DENY");
  res.set_content(texto, tipo.empty() ? "application/json; charset=utf-8" : tipo);
}

Panel::Panel(Puente& p) : puente(p), srv_(std::make_unique<ServidorPanel>()) {
  // Sin SO_REUSEPORT: una segunda copia del puente tiene que encontrar el puerto tomado.
  srv_->set_socket_options([](socket_t sock) {
    int si = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
  });
  srv_->set_read_timeout(10, 0);
  srv_->set_write_timeout(24 * 3600, 0);
  // La conexión sigue abierta para el pedido siguiente solo si el cuerpo se leyó entero: si no,
  // httplib tomaría el resto como otro pedido (uno que nadie revisó contra la guardia en el
  // navegador) y lo juntaría en memoria buscando el fin de línea. Donde queda cuerpo sin leer,
  // cerrarConexion.

  auto sinCuerpo = [this](const httplib::Request& req, httplib::Response& res) {
    atender(req, res, nullptr);
  };
  auto conCuerpo = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& leer) {
    // El cuerpo solo se lee para la API y tras la guardia; a lo sumo 6 MiB, el resto no se lee.
    bool api = req.path.starts_with("/api/") &&
               RE2::FullMatch(req.get_header_value("Host"), patrones().reLocalHost) &&
               req.get_header_value("X-Quobel") == "1";
    // Sin Content-Length ni envío por trozos el cuerpo está vacío (HTTP/1.1); httplib lo leería
    // hasta que el cliente cierre. Un multipart nunca es el objeto JSON que se espera.
    const bool hayCuerpo = traeCuerpo(req);
    if (!api || !hayCuerpo || req.is_multipart_form_data()) {
      if (hayCuerpo) cerrarConexion(req);
      atender(req, res, nullptr);
      return;
    }
    std::string cuerpo;
    bool cortado = false;
    bool leido = leer([&](const char* datos, size_t largo) {
      size_t cabe = kCuerpoMax - cuerpo.size();
      cuerpo.append(datos, std::min(cabe, largo));
      if (largo > cabe) cortado = true;
      return !cortado;
    });
    // httplib no lee el cuerpo por trozos de un DELETE sin Content-Length.
    if (!leido || cortado || (req.method == "DELETE" && !req.has_header("Content-Length")))
      cerrarConexion(req);
    atender(req, res, &cuerpo);
  };
  const std::string todo = ".*";
  srv_->Get(todo, sinCuerpo);
  srv_->Options(todo, sinCuerpo);
  srv_->Post(todo, conCuerpo);
  srv_->Put(todo, conCuerpo);
  srv_->Patch(todo, conCuerpo);
  srv_->Delete(todo, conCuerpo);
  // Lo que httplib contesta por su cuenta (métodos sin ruta como TRACE, pedidos mal formados)
  // pasa igual por la guardia y sale con el error JSON de siempre.
  using Respuesta = httplib::Server::HandlerResponse;
  // Un GET, HEAD u OPTIONS con cuerpo: httplib lo juntaría entero en memoria antes de la ruta.
  // Se contesta igual sin leerlo, y la conexión se cierra.
  srv_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    static const std::set<std::string, std::less<>> conLector = {"POST", "PUT", "PATCH", "DELETE"};
    if (!traeCuerpo(req) || conLector.count(req.method) > 0) return Respuesta::Unhandled;
    cerrarConexion(req);
    atender(req, res, nullptr);
    return Respuesta::Handled;
  });
  srv_->set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return Respuesta::Unhandled;
        // Un error de httplib mismo (pedido mal formado, método raro): lo que sigue en el socket
        // ya no se sabe dónde empieza.
        cerrarConexion(req);
        atender(req, res, nullptr);
        return Respuesta::Handled;
      }));
  armarPagina();
}

Panel::~Panel() {
  parar();
  // Los hilos de las respuestas armadas usan selloGoogle y el puente: se van antes.
  api_.clear();
  cacheadas_.clear();
}

void Panel::armarPagina() {
  std::string p = plantillaPagina();
  auto reemplazar = [&p](const std::string& marca, const std::string& valor) {
    for (size_t i = p.find(marca); i != std::string::npos; i = p.find(marca, i + valor.size()))
      p.replace(i, marca.size(), valor);
  };
  reemplazar("{{WEB}}", puente.ctx.aj.webURL);
  reemplazar("{{VERSION}}", kVersion);
  pagina_ = std::move(p);
}

void Panel::ruta(const std::string& path, Manejador m) {
  api_[path] = std::move(m);
  cacheadas_.erase(path);
}

void Panel::rutaCacheada(const std::string& path, std::function<nlohmann::json()> armar) {
  auto c = std::make_shared<Instantanea>([armar = std::move(armar)] { return textoJson(armar()); },
                                         [] { return logSerie(); });
  ruta(path, [c](const httplib::Request&, httplib::Response& res, const nlohmann::json&) {
    responderTexto(res, 200, *c->leer(), "");
    return Error::bien();
  });
  cacheadas_[path] = std::move(c);
}

void Panel::invalidar() {
  for (auto& [path, c] : cacheadas_) c->invalidar();
}

void Panel::lenta(httplib::Response& res, const std::function<void()>& atenderla) {
  if (lentas_.fetch_add(1) >= kLentasPanel) {
    lentas_.fetch_sub(1);
    responder(res, 503,
              {{"error",
                "El puente está ocupado con otros pedidos lentos; prueba de nuevo en "
                "unos segundos"}});
    return;
  }
  struct Suelta {
    std::atomic<int>& n;
    ~Suelta() { n.fetch_sub(1); }
  } suelta{lentas_};
  atenderla();
}

void Panel::atender(const httplib::Request& req, httplib::Response& res,
                    const std::string* cuerpo) {
  const Patrones& re = patrones();
  if (!RE2::FullMatch(req.get_header_value("Host"), re.reLocalHost)) {
    responder(res, 403, {{"error", "Solo desde esta compu"}});
    return;
  }
  const std::string& path = req.path;
  bool get = req.method == "GET";
  if (get && path == "/") {
    responderTexto(res, 200, pagina_, "text/html; charset=utf-8");
    return;
  }
  if (get && path.starts_with("/auth")) {
    responderTexto(res, 200, kPaginaEntrada, "text/html; charset=utf-8");
    return;
  }
  if (get && path == "/camara") {
    lenta(res, [&] { rutaCamara(puente, req, res); });
    return;
  }
  if (get && path.starts_with("/foto/")) {
    rutaFoto(puente, req, path.substr(6), res);
    return;
  }
  if (path.starts_with("/api/")) {
    if (req.get_header_value("X-Quobel") != "1") {
      responder(res, 403, {{"error", "Petición no permitida"}});
      return;
    }
    // Las tareas del panel tienen una pila chica: un cuerpo muy anidado no se lee.
    if (cuerpo != nullptr && profundidadJson(*cuerpo) > kProfundidadMax) {
      responder(res, 400, {{"error", "El pedido trae datos anidados de más"}});
      return;
    }
    nlohmann::json args = argumentos(cuerpo != nullptr ? *cuerpo : std::string());
    auto it = api_.find(path);
    if (it == api_.end()) {
      responder(res, 404, {{"error", "No existe"}});
      return;
    }
    auto correr = [&] {
      Error e = it->second(req, res, args);
      if (!e.ok()) responder(res, 400, {{"error", e.error()}});
    };
    if (esLenta(path)) {
      lenta(res, correr);
    } else {
      correr();
    }
    // Una acción puede cambiar lo que muestran las rutas de solo lectura: la página ve su efecto
    // en la lectura siguiente.
    if (cacheadas_.count(path) == 0)
      for (auto& [p, c] : cacheadas_) c->rearmar();
    return;
  }
  responder(res, 404, {{"error", "No existe"}});
}

int Panel::escuchar() {
  int puerto = static_cast<int>(puente.ctx.aj.panelPort);
  if (puerto == 0) {
    puerto = srv_->bind_to_any_port("127.0.0.1");
    if (puerto <= 0) return 0;
  } else if (!srv_->bind_to_port("127.0.0.1", puerto)) {
    return 0;
  }
  puerto_ = puerto;
  httplib::Server* s = srv_.get();
  lanzar([s] { s->listen_after_bind(); });
  for (int i = 0; i < 500 && !s->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return puerto;
}

void Panel::parar() {
  if (srv_ && srv_->is_running()) srv_->stop();
  // listen_after_bind vuelve tras esperar las conexiones vivas (ColaPanel::shutdown).
  for (int i = 0; i < 5000 && srv_ && srv_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void Panel::startPanel(bool abrir) {
  const int puerto = static_cast<int>(puente.ctx.aj.panelPort);
  if (escuchar() == 0) {
    std::printf("quobel Rovuzo ya está abierto: http://localhost:%d\n", puerto);
    std::fflush(stdout);
    if (abrir) {
      openPanel(puerto, puente.ctx.aj.dataDir);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    _exit(0);
  }
  logf(formato("Puente quobel %s listo. Abre http://localhost:%d", kVersion, puerto_));
  std::optional<Session> s = puente.ctx.sesion();
  if (!s || puente.ctx.printers().empty() || abrir) openPanel(puerto_, puente.ctx.aj.dataDir);
}
