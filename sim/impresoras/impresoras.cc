/*
 * Runs each simulated printer's HTTP server on httplib and keeps the print and fault state under
 * mu_. A request goes from the handlers in escuchar through leer into a Recibida, then to
 * atenderHttp. atenderHttp logs it, applies any active fault and otherwise asks the subclass's
 * atender; escribir then copies the Respuesta into httplib's reply. The print time is acumuladoMs
 * plus the stretch since desdeMs, capped at duracionMs_. Each state change calls avanzar first, so
 * a print that ran out is marked terminado before it is read or altered. Where both locks are
 * held, srvMu_ is taken before mu_.
 */
#include "sim/impresoras/impresoras.h"

#include <httplib.h>

#include <algorithm>
#include <thread>

#include "core/http.h"

namespace sim {
namespace {

int64_t relojMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Un hilo por conexión: una petición colgada a propósito no puede dejar sin hilos a las demás,
// como pasaría con el grupo fijo de httplib. shutdown espera a que terminen todas.
class HiloPorConexion : public httplib::TaskQueue {
 public:
  // The task is counted before its thread starts, so a shutdown that comes right after still waits
  // for it.
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      vivos_++;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> l(mu_);
      vivos_--;
      cv_.notify_all();
    }).detach();
  }
  // Blocks until every connection thread has returned from fn; this is what lets the join in
  // dejarDeEscuchar wait for open requests.
  void shutdown() override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return vivos_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int vivos_ = 0;  // protegido por mu_
};

bool esInterna(const std::string& nombre) {
  // httplib agrega estos datos de la conexión como si fueran cabeceras.
  return nombre == "REMOTE_ADDR" || nombre == "REMOTE_PORT" || nombre == "LOCAL_ADDR" ||
         nombre == "LOCAL_PORT";
}

// lector is null for the plain handlers, which read q.body directly. hasta < 0 keeps everything;
// otherwise only the first hasta bytes of the body, or of each part, are kept.
Recibida leer(const httplib::Request& q, const httplib::ContentReader* lector, int64_t hasta) {
  Recibida r;
  r.metodo = q.method;
  r.ruta = q.target;
  r.camino = q.path;
  for (const auto& [k, v] : q.params) r.consulta.emplace(k, v);
  for (const auto& [k, v] : q.headers)
    if (!esInterna(k)) r.cabeceras.emplace(nombreCanonico(k), v);
  if (lector == nullptr) {
    r.cuerpo = q.body;
    r.llegada = std::chrono::steady_clock::now();
    return r;
  }
  if (q.is_multipart_form_data()) {
    (*lector)(
        [&](const httplib::MultipartFormData& f) {
          // Each part header opens a new Parte; the data chunks that follow go to the last one.
          r.partes.push_back(Parte{f.name, f.filename, f.content_type, ""});
          return true;
        },
        [&](const char* d, size_t n) {
          // Data that arrives before any part header is dropped.
          if (r.partes.empty()) return true;
          Parte& p = r.partes.back();
          // largo counts every byte, even past the cap. Example: hasta 10, 6 bytes already stored,
          // a chunk of 8 gives cabe = min(8, 10 − 6) = 4, while largo grows by 8.
          p.largo += static_cast<int64_t>(n);
          const size_t cabe =
              hasta < 0
                  ? n
                  : std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(
                                            0, hasta - static_cast<int64_t>(p.contenido.size()))));
          p.contenido.append(d, cabe);
          return true;
        });
  } else if (q.has_header("Content-Length") ||
             q.get_header_value("Transfer-Encoding") == "chunked") {
    // Sin largo ni trozos no hay cuerpo: leer esperaría hasta que el cliente cierre.
    (*lector)([&](const char* d, size_t n) {
      // Same cap for a plain body; once it is full, later chunks are still read but thrown away.
      if (hasta < 0 || static_cast<int64_t>(r.cuerpo.size()) < hasta)
        r.cuerpo.append(
            d, hasta < 0 ? n
                         : std::min<size_t>(n, static_cast<size_t>(
                                                   hasta - static_cast<int64_t>(r.cuerpo.size()))));
      return true;
    });
  }
  r.llegada = std::chrono::steady_clock::now();
  return r;
}

void escribir(const Respuesta& s, httplib::Response& res) {
  res.status = s.status;
  for (const auto& [k, v] : s.cabeceras) res.set_header(k, v);
  // A 204 with an empty body gets no content and no Content-Type; every other status sets body and
  // type, even when the body is empty.
  if (!s.cuerpo.empty() || s.status != 204) res.set_content(s.cuerpo, s.tipo.c_str());
}

}  // namespace

std::string Recibida::cabecera(const std::string& nombre) const {
  // The name goes through nombreCanonico, as the stored keys did in leer, so both spellings meet.
  auto it = cabeceras.find(nombreCanonico(nombre));
  return it == cabeceras.end() ? "" : it->second;
}

std::string Recibida::campo(const std::string& nombre) const {
  // Parts with a filename are skipped; the first text field with that name wins.
  for (const Parte& p : partes)
    if (p.nombre == nombre && p.archivo.empty()) return p.contenido;
  return "";
}

bool Recibida::tiene(const std::string& nombre) const {
  return cabeceras.count(nombreCanonico(nombre)) > 0;
}

struct Impresora::Servidor {
  httplib::Server svr;
  std::thread hilo;
};

Impresora::Impresora(std::string tipo) : tipo_(std::move(tipo)) {}

Impresora::~Impresora() { stop(); }

bool Impresora::start(int puerto, const std::string& ip) {
  std::lock_guard<std::mutex> s(srvMu_);
  // Already listening: returns true and keeps the current port and IP.
  if (srv_) return true;
  return escuchar(puerto, ip);
}

void Impresora::stop() {
  std::lock_guard<std::mutex> s(srvMu_);
  dejarDeEscuchar();
}

bool Impresora::rechazar(bool si) {
  std::lock_guard<std::mutex> s(srvMu_);
  if (si) {
    // rechazando_ is set only if it was actually listening, so that rechazar(false) will not
    // reopen a server that was stopped with stop().
    if (srv_) rechazando_ = true;
    dejarDeEscuchar();
    return true;
  }
  if (srv_) return true;
  if (!rechazando_) return false;  // parado con stop(): no es una falla que se apague
  rechazando_ = false;
  int p;
  std::string ip;
  {
    std::lock_guard<std::mutex> l(mu_);
    p = puerto_;
    ip = ip_;
  }
  // Reuses the last address that bound; p is 0 if it never listened.
  return p > 0 && escuchar(p, ip);
}

bool Impresora::escuchar(int puerto, const std::string& ip) {
  auto srv = std::make_unique<Servidor>();
  httplib::Server& h = srv->svr;
  h.new_task_queue = [] { return new HiloPorConexion(); };
  // Una petición por conexión: stop() no tiene que esperar conexiones ociosas.
  h.set_keep_alive_max_count(1);
  // The simple handlers use the body httplib has already read; conLector streams it through leer,
  // capped by the current guardarHasta_.
  auto simple = [this](const httplib::Request& q, httplib::Response& res) {
    Respuesta s;
    atenderHttp(leer(q, nullptr, -1), s);
    escribir(s, res);
  };
  auto conLector = [this](const httplib::Request& q, httplib::Response& res,
                          const httplib::ContentReader& lector) {
    Respuesta s;
    atenderHttp(leer(q, &lector, guardarHasta_.load()), s);
    escribir(s, res);
  };
  h.Get(".*", simple);
  h.Options(".*", simple);
  h.Post(".*", simple);
  h.Post(".*", conLector);
  h.Put(".*", simple);
  h.Put(".*", conLector);
  h.Patch(".*", simple);
  h.Patch(".*", conLector);
  h.Delete(".*", simple);
  h.Delete(".*", conLector);

  // With port 0 the OS picks one, and p records which.
  int p = puerto;
  if (puerto > 0) {
    if (!h.bind_to_port(ip, puerto)) return false;
  } else {
    p = h.bind_to_any_port(ip);
    if (p <= 0) return false;
  }
  // h lives inside the Servidor, and moving srv_ moves only the pointer, so this reference stays
  // valid for the thread.
  srv->hilo = std::thread([&h] { h.listen_after_bind(); });
  // stop() antes de que el hilo marque el servidor como en marcha no lo detendría.
  auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!h.is_running()) {
    if (std::chrono::steady_clock::now() > limite) {
      // On timeout the thread is stopped and joined so it never outlives srv.
      h.stop();
      srv->hilo.join();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // puerto_ and ip_ change only after a successful start, so rechazar(false) can reopen the last
    // address that worked.
    puerto_ = p;
    ip_ = ip;
  }
  srv_ = std::move(srv);
  return true;
}

void Impresora::dejarDeEscuchar() {
  if (!srv_) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    // parando_ wakes requests held by lento or colgar so they answer 503 and the join can finish;
    // it is cleared after the server is gone so the next start begins clean.
    parando_ = true;
    cv_.notify_all();
  }
  srv_->svr.stop();
  srv_->hilo.join();  // también espera a que terminen todas las conexiones
  srv_.reset();
  std::lock_guard<std::mutex> l(mu_);
  parando_ = false;
}

int Impresora::port() const {
  std::lock_guard<std::mutex> l(mu_);
  return puerto_;
}

std::string Impresora::url() const { return "http://" + direccion(); }

std::string Impresora::direccion() const {
  std::lock_guard<std::mutex> l(mu_);
  return puerto_ == 80 ? ip_ : ip_ + ":" + std::to_string(puerto_);
}

Printer Impresora::impresora(const std::string& id, const std::string& nombre) const {
  Printer p;
  p.id = id;
  p.nombre = nombre;
  p.tipo = tipo_;
  {
    std::lock_guard<std::mutex> l(mu_);
    p.host = ip_;
    p.port = puerto_;
  }
  // claveApi takes mu_ itself, so it must run after the block above releases it.
  p.key = claveApi();
  return p;
}

void Impresora::atenderHttp(Recibida r, Respuesta& salida) {
  std::unique_lock<std::mutex> l(mu_);
  // The request is logged before any fault applies, so waitFor sees even the ones that will hang.
  recibidas_.push_back(r);
  // El demo corre días; las pruebas nunca llegan a tantas.
  if (recibidas_.size() > 5000) recibidas_.pop_front();
  cv_.notify_all();
  if (lentoMs_ > 0) {
    auto hasta = std::chrono::steady_clock::now() + std::chrono::milliseconds(lentoMs_);
    // A slow wait ends early only when the server stops; a later call to lento() does not shorten
    // a wait already running.
    cv_.wait_until(l, hasta, [this] { return parando_; });
  }
  if (colgar_) cv_.wait(l, [this] { return !colgar_ || parando_; });
  if (parando_) {
    salida = Respuesta{503, "", "text/plain", {}};
    return;
  }
  // Precedence: a fixed reply for the route, then a forced status, then garbage, and only then the
  // family's own answer.
  auto fija = fijas_.find({r.metodo, r.camino});
  if (fija != fijas_.end()) {
    salida = fija->second;
    return;
  }
  if (statusFijo_ != 0) {
    salida = Respuesta{statusFijo_, cuerpoFijo_, "text/plain", {}};
    return;
  }
  if (basura_) {
    salida = Respuesta{200, "<html>\x01\xff{\"result\": [no es JSON", "text/html", {}};
    return;
  }
  // Released because the subclass's atender calls helpers such as claveBien, guardar and estado,
  // which take mu_ again.
  l.unlock();
  salida = atender(r);
}

// --- Impresión ---

int64_t Impresora::transcurridoMs(int64_t ahora) const {
  // Example: acumuladoMs 30000, printing since desdeMs 10000, ahora 40000 gives 60000; the result
  // never exceeds duracionMs_.
  int64_t t = imp_.acumuladoMs;
  if (imp_.fase == Fase::imprimiendo) t += ahora - imp_.desdeMs;
  return std::min(t, duracionMs_);
}

void Impresora::avanzar(int64_t ahora) const {
  // imp_ is mutable, so estado() can also finish a print that ran out.
  if (imp_.fase == Fase::imprimiendo && transcurridoMs(ahora) >= duracionMs_) {
    imp_.fase = Fase::terminado;
    imp_.acumuladoMs = duracionMs_;
  }
}

void Impresora::duracion(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> l(mu_);
  avanzar(relojMs());
  // avanzar runs first so a print already past the old duration ends under it. The 1 ms floor
  // keeps the division in estado from being by zero.
  duracionMs_ = std::max<int64_t>(1, d.count());
}

bool Impresora::imprimir(const std::string& archivo) {
  std::lock_guard<std::mutex> l(mu_);
  int64_t ahora = relojMs();
  avanzar(ahora);
  // From libre, terminado, cancelado or error a new print starts; job ids count up from 1.
  if (imp_.fase == Fase::imprimiendo || imp_.fase == Fase::pausado) return false;
  imp_.fase = Fase::imprimiendo;
  imp_.archivo = archivo;
  imp_.acumuladoMs = 0;
  imp_.desdeMs = ahora;
  imp_.trabajo = ++imp_.ultimoTrabajo;
  imp_.mensaje.clear();
  return true;
}

bool Impresora::pausar() {
  std::lock_guard<std::mutex> l(mu_);
  int64_t ahora = relojMs();
  avanzar(ahora);
  if (imp_.fase != Fase::imprimiendo) return false;
  // Freezes the elapsed time; reanudar then opens a new stretch from that moment, so the paused
  // time is never counted.
  imp_.acumuladoMs = transcurridoMs(ahora);
  imp_.fase = Fase::pausado;
  return true;
}

bool Impresora::reanudar() {
  std::lock_guard<std::mutex> l(mu_);
  if (imp_.fase != Fase::pausado) return false;
  imp_.fase = Fase::imprimiendo;
  imp_.desdeMs = relojMs();
  return true;
}

bool Impresora::cancelar() {
  std::lock_guard<std::mutex> l(mu_);
  int64_t ahora = relojMs();
  avanzar(ahora);
  if (imp_.fase != Fase::imprimiendo && imp_.fase != Fase::pausado) return false;
  imp_.acumuladoMs = transcurridoMs(ahora);
  imp_.fase = Fase::cancelado;
  return true;
}

void Impresora::terminar(Fase fin, const std::string& mensaje) {
  std::lock_guard<std::mutex> l(mu_);
  int64_t ahora = relojMs();
  avanzar(ahora);
  // terminado forces full progress; the other endings keep the time actually printed.
  imp_.acumuladoMs = fin == Fase::terminado ? duracionMs_ : transcurridoMs(ahora);
  imp_.fase = fin;
  imp_.mensaje = mensaje;
}

void Impresora::fijarFase(Fase f) {
  std::lock_guard<std::mutex> l(mu_);
  int64_t ahora = relojMs();
  avanzar(ahora);
  if (f == Fase::libre) {
    int64_t ultimo = imp_.ultimoTrabajo;
    imp_ = Impresion{};
    imp_.ultimoTrabajo = ultimo;
    return;
  }
  // Forcing an active phase with no job invents one called sim.gcode, so the reports have a file
  // and a job id.
  if (imp_.trabajo == 0) {
    imp_.trabajo = ++imp_.ultimoTrabajo;
    imp_.archivo = "sim.gcode";
    imp_.acumuladoMs = 0;
  } else {
    imp_.acumuladoMs = transcurridoMs(ahora);
  }
  imp_.desdeMs = ahora;
  imp_.fase = f;
}

void Impresora::fijarProgreso(double fraccion) {
  std::lock_guard<std::mutex> l(mu_);
  fraccion = std::clamp(fraccion, 0.0, 1.0);
  // Example: 0.25 of 120000 gives 30000 ms. desdeMs is set to now, so a running print continues
  // from there and a paused one stays at that point.
  imp_.acumuladoMs = static_cast<int64_t>(fraccion * static_cast<double>(duracionMs_));
  imp_.desdeMs = relojMs();
}

Foto Impresora::estado() const {
  std::lock_guard<std::mutex> l(mu_);
  int64_t ahora = relojMs();
  avanzar(ahora);
  Foto f;
  f.fase = imp_.fase;
  f.archivo = imp_.archivo;
  f.trabajo = imp_.trabajo;
  f.mensaje = imp_.mensaje;
  f.total = static_cast<double>(duracionMs_) / 1000;
  if (imp_.fase != Fase::libre) {
    int64_t t = transcurridoMs(ahora);
    f.transcurrido = static_cast<double>(t) / 1000;
    f.progreso = static_cast<double>(t) / static_cast<double>(duracionMs_);
    // Remaining time is reported only while printing or paused; finished phases leave it at 0.
    if (imp_.fase == Fase::imprimiendo || imp_.fase == Fase::pausado)
      f.restante = static_cast<double>(duracionMs_ - t) / 1000;
  }
  bool caliente = imp_.fase == Fase::imprimiendo || imp_.fase == Fase::pausado;
  f.boquillaObjetivo = caliente ? 215 : 0;
  f.camaObjetivo = caliente ? 60 : 0;
  if (temps_) {
    f.boquilla = temps_->first;
    f.cama = temps_->second;
  } else {
    f.boquilla = caliente ? 214.6 : 24.5;
    f.cama = caliente ? 59.8 : 23.9;
  }
  f.modoTemp = modoTemp_;
  f.textoEstado = textoEstado_;
  return f;
}

// Goes through estado so avanzar runs and a print that ran out reads as terminado.
Fase Impresora::fase() const { return estado().fase; }

std::map<std::string, std::string> Impresora::archivos() const {
  std::lock_guard<std::mutex> l(mu_);
  return archivos_;
}

std::vector<std::string> Impresora::gcodes() const {
  std::lock_guard<std::mutex> l(mu_);
  return gcodes_;
}

void Impresora::temperaturas(double boquilla, double cama) {
  std::lock_guard<std::mutex> l(mu_);
  temps_ = std::make_pair(boquilla, cama);
}

void Impresora::modoTemperaturas(Temperaturas m) {
  std::lock_guard<std::mutex> l(mu_);
  modoTemp_ = m;
}

void Impresora::textoEstado(const std::string& t) {
  std::lock_guard<std::mutex> l(mu_);
  textoEstado_ = t;
}

void Impresora::apiKey(const std::string& clave) {
  std::lock_guard<std::mutex> l(mu_);
  clave_ = clave;
}

std::string Impresora::claveApi() const {
  std::lock_guard<std::mutex> l(mu_);
  return clave_;
}

bool Impresora::claveBien(const Recibida& r) const {
  std::string k = claveApi();
  // With no key set, every request passes.
  return k.empty() || r.cabecera("X-Api-Key") == k;
}

void Impresora::guardar(const std::string& nombre, const std::string& datos) {
  std::lock_guard<std::mutex> l(mu_);
  archivos_[nombre] = datos;
}

bool Impresora::existe(const std::string& nombre) const {
  std::lock_guard<std::mutex> l(mu_);
  return archivos_.count(nombre) > 0;
}

void Impresora::anotarGcode(const std::string& script) {
  std::lock_guard<std::mutex> l(mu_);
  gcodes_.push_back(script);
}

// --- Fallas ---

void Impresora::lento(std::chrono::milliseconds espera) {
  std::lock_guard<std::mutex> l(mu_);
  lentoMs_ = espera.count();
  cv_.notify_all();
}

void Impresora::colgar(bool si) {
  std::lock_guard<std::mutex> l(mu_);
  colgar_ = si;
  cv_.notify_all();
}

void Impresora::basura(bool si) {
  std::lock_guard<std::mutex> l(mu_);
  basura_ = si;
}

void Impresora::forzarStatus(int status, const std::string& cuerpo) {
  std::lock_guard<std::mutex> l(mu_);
  statusFijo_ = status;
  cuerpoFijo_ = cuerpo;
}

void Impresora::responder(const std::string& metodo, const std::string& camino, Respuesta r) {
  std::lock_guard<std::mutex> l(mu_);
  fijas_[{metodo, camino}] = std::move(r);
}

void Impresora::sinFallas() {
  {
    std::lock_guard<std::mutex> l(mu_);
    lentoMs_ = 0;
    colgar_ = false;
    basura_ = false;
    statusFijo_ = 0;
    cuerpoFijo_.clear();
    fijas_.clear();
    cv_.notify_all();
  }
  // Called after mu_ is released, because rechazar takes srvMu_ and then mu_; holding mu_ here
  // would invert that order.
  rechazar(false);
}

// --- Registro ---

void Impresora::guardarHasta(int64_t n) { guardarHasta_ = n; }

std::vector<Recibida> Impresora::recibidas() const {
  std::lock_guard<std::mutex> l(mu_);
  return {recibidas_.begin(), recibidas_.end()};
}

void Impresora::olvidar() {
  std::lock_guard<std::mutex> l(mu_);
  recibidas_.clear();
}

std::optional<Recibida> Impresora::waitFor(const std::function<bool(const Recibida&)>& cond,
                                           std::chrono::milliseconds limite) {
  auto hasta = std::chrono::steady_clock::now() + limite;
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    // Every wake (a new request, a fault change or a stop) rescans the whole log, so a request
    // that was already there is found at once. It returns a copy, and olvidar() drops the old
    // ones.
    for (const Recibida& r : recibidas_)
      if (cond(r)) return r;
    if (cv_.wait_until(l, hasta) == std::cv_status::timeout) {
      // One last scan at the deadline catches a request logged just before it.
      for (const Recibida& r : recibidas_)
        if (cond(r)) return r;
      return std::nullopt;
    }
  }
}

std::unique_ptr<Impresora> crear(const std::string& tipo) {
  // "klipper" is served by the Moonraker simulator; any unknown type gives nullptr.
  if (tipo == "klipper") return std::make_unique<Moonraker>();
  if (tipo == "octoprint") return std::make_unique<OctoPrint>();
  if (tipo == "prusalink") return std::make_unique<PrusaLink>();
  return nullptr;
}

}  // namespace sim
