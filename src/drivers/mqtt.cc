#include "drivers/mqtt.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "core/ajustes.h"
#include "core/tarea.h"
#include "core/tls.h"
#include "core/util.h"

namespace mqtt {

std::string largoRestante(uint32_t n) {
  std::string s;
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    s.push_back(static_cast<char>(b));
  } while (n > 0);
  return s;
}

namespace {
std::string cadena(std::string_view t) {
  std::string s;
  s.push_back(static_cast<char>((t.size() >> 8) & 0xFF));
  s.push_back(static_cast<char>(t.size() & 0xFF));
  s.append(t);
  return s;
}
std::string paquete(char tipo, const std::string& cuerpo) {
  return std::string(1, tipo) + largoRestante(static_cast<uint32_t>(cuerpo.size())) + cuerpo;
}
}  // namespace

std::string paqueteConnect(const std::string& clientID, const std::string& user,
                           const std::string& pass, uint16_t keepAlive) {
  // Protocolo "MQTT" nivel 4; banderas 0xC2: usuario, contraseña, sesión limpia; keep-alive.
  std::string v = cadena("MQTT") + std::string("\x04\xC2", 2);
  v.push_back(static_cast<char>(keepAlive >> 8));
  v.push_back(static_cast<char>(keepAlive & 0xFF));
  return paquete('\x10', v + cadena(clientID) + cadena(user) + cadena(pass));
}

std::string paqueteSubscribe(uint16_t pid, const std::string& topic) {
  std::string v{static_cast<char>(pid >> 8), static_cast<char>(pid & 0xFF)};
  return paquete('\x82', v + cadena(topic) + std::string(1, '\0'));
}

std::string paquetePublish(const std::string& topic, std::string_view payload) {
  std::string c = cadena(topic);
  c.append(payload);
  return paquete('\x30', c);
}

Lector::Lector(Fuente fuente) : fuente_(std::move(fuente)), buf_(4096, '\0') {}

bool Lector::llenar() {
  if (ini_ < fin_) return true;
  const int64_t n = fuente_(buf_.data(), buf_.size());
  if (n <= 0) return false;
  ini_ = 0;
  fin_ = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf_.size())));
  return true;
}

std::optional<Paquete> Lector::siguiente() {
  if (!llenar()) return std::nullopt;
  Paquete p;
  p.tipo = static_cast<uint8_t>(buf_[ini_++]) >> 4;
  // El paquete más grande que acepta el protocolo (268.435.455 bytes); una Bambu manda informes
  // de pocos KiB, pero no hay razón para cortar uno legítimo.
  uint32_t largo = 0, mult = 1;
  for (int cuenta = 1;; ++cuenta) {
    if (cuenta > 4 || !llenar()) return std::nullopt;
    const uint8_t b = static_cast<uint8_t>(buf_[ini_++]);
    largo += (b & 0x7Fu) * mult;
    mult *= 128;
    if ((b & 0x80) == 0) break;
  }
  // Crece con lo que llega: un largo anunciado no reserva memoria que nadie mandó.
  p.cuerpo.reserve(std::min<uint32_t>(largo, 64 * 1024));
  while (p.cuerpo.size() < largo) {
    if (!llenar()) return std::nullopt;
    const size_t k = std::min<size_t>(fin_ - ini_, largo - p.cuerpo.size());
    p.cuerpo.append(buf_.data() + ini_, k);
    ini_ += k;
  }
  return p;
}

std::optional<std::pair<std::string, std::string>> publicacion(const std::string& cuerpo) {
  if (cuerpo.size() < 2) return std::nullopt;
  const size_t n =
      (static_cast<size_t>(static_cast<uint8_t>(cuerpo[0])) << 8) | static_cast<uint8_t>(cuerpo[1]);
  if (cuerpo.size() < n + 2) return std::nullopt;
  return std::make_pair(cuerpo.substr(2, n), cuerpo.substr(n + 2));
}

Error respuestaConnack(const std::string& cuerpo) {
  if (cuerpo.size() < 2 || cuerpo[1] == 0) return Error::bien();
  const int codigo = static_cast<uint8_t>(cuerpo[1]);
  if (codigo == 4 || codigo == 5) return Error::fallo("Bambu: código de acceso incorrecto");
  return Error::fallo(formato("Bambu rechazó la conexión (%d)", codigo));
}

}  // namespace mqtt

struct Mqtt::Compartido {
  std::mutex mu;                      // cada escritura y el cierre en end
  std::shared_ptr<ConexionTls> conn;  // protegido por mu
  std::atomic_bool ok{false};
  OnMsg onMsg;

  // Resultado del login que manda la tarea lectora; se queda con el primero.
  std::mutex resMu;
  std::condition_variable resCv;
  std::optional<Error> resultado;  // protegido por resMu

  // Fin de la tarea de pings.
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stop = false;  // protegido por stopMu

  void ofrecer(Error e) {
    std::lock_guard<std::mutex> l(resMu);
    if (resultado) return;
    resultado = std::move(e);
    resCv.notify_all();
  }
};

namespace {

// La tarea lectora: lee paquetes hasta que falle la lectura o llegue uno malformado.
void readLoop(const std::shared_ptr<Mqtt::Compartido>& c, const std::shared_ptr<ConexionTls>& conn,
              std::chrono::milliseconds lectura) {
  bool connack = false;
  mqtt::Lector lector([&conn, lectura](char* buf, size_t n) -> int64_t {
    // Cada paquete (también el PINGRESP) renueva el plazo; sin nada, la lectura falla.
    conn->plazoLectura(Reloj::now() + lectura);
    Resultado<size_t> r = conn->leer(buf, n);
    return r.ok() ? static_cast<int64_t>(r.valor()) : -1;
  });
  while (std::optional<mqtt::Paquete> p = lector.siguiente()) {
    if (p->tipo == 2) {
      connack = true;
      Error e = mqtt::respuestaConnack(p->cuerpo);
      c->ofrecer(e);
      if (!e.ok()) break;
    } else if (p->tipo == 3 && c->onMsg) {
      if (auto m = mqtt::publicacion(p->cuerpo)) c->onMsg(m->first, m->second);
    }
  }
  c->ok = false;
  // Una sesión muda se cierra: el broker ve que se fue y no queda ocupando un lugar.
  conn->cerrar();
  // Una Bambu que ya atiende a todos los clientes que admite corta la conexión sin contestar.
  if (!connack)
    c->ofrecer(Error::fallo(
        "La impresora Bambu cerró la conexión sin aceptarla: puede que ya tenga el máximo de "
        "clientes conectados (cierra Bambu Studio o Bambu Handy en otros equipos)"));
}

void keepAlive(const std::shared_ptr<Mqtt::Compartido>& c, std::chrono::milliseconds cada,
               std::chrono::milliseconds limiteEscritura) {
  std::unique_lock<std::mutex> l(c->stopMu);
  while (!c->stopCv.wait_for(l, cada, [&] { return c->stop; })) {
    if (!c->ok) continue;
    l.unlock();
    {
      std::lock_guard<std::mutex> w(c->mu);
      if (c->conn) {
        c->conn->plazoEscritura(Reloj::now() + limiteEscritura);
        (void)c->conn->escribir(mqtt::kPingreq);
      }
    }
    l.lock();
  }
}

}  // namespace

Mqtt::Mqtt(std::string host_, int64_t port_, std::string user_, std::string pass_,
           std::string clientID_, OnMsg onMsg, LimitesMqtt lim)
    : host(std::move(host_)),
      user(std::move(user_)),
      pass(std::move(pass_)),
      clientID(std::move(clientID_)),
      port(port_),
      lim_(lim),
      c_(std::make_shared<Compartido>()) {
  c_->onMsg = std::move(onMsg);
}

Mqtt::~Mqtt() {
  // Las tareas pueden seguir un momento; no tocan nada del cliente salvo lo compartido.
  std::lock_guard<std::mutex> l(c_->stopMu);
  c_->stop = true;
  c_->stopCv.notify_all();
  std::lock_guard<std::mutex> w(c_->mu);
  if (c_->conn) c_->conn->cerrar();
}

bool Mqtt::ok() const { return c_->ok; }

Error Mqtt::connect() {
  const int64_t puerto = port > 0 ? port : envInt("QUOBEL_BAMBU_MQTT", 8883);
  // Un contexto por cliente: sin sesiones compartidas, y se libera con la última conexión.
  static ContextoTls contexto;
  FalloAbrir fallo;
  std::shared_ptr<ConexionTls> conn =
      ConexionTls::abrir(contexto, host, puerto, "", lim_.conectar, fallo);
  if (!conn) {
    if (fallo.alcance)
      return Error::fallo("No se pudo conectar a la Bambu en " + host +
                          ": revisa la IP y que tenga Modo LAN activado");
    return Error::fallo(fallo.frase);
  }
  {
    std::lock_guard<std::mutex> l(c_->mu);
    c_->conn = conn;
  }
  const int64_t segundos = std::chrono::duration_cast<std::chrono::seconds>(lim_.ping).count();
  Error w = write(mqtt::paqueteConnect(
      clientID, user, pass, static_cast<uint16_t>(std::clamp<int64_t>(segundos, 1, 65535))));
  if (!w.ok()) {
    conn->cerrar();
    return w;
  }
  auto c = c_;
  lanzar([c, conn, lectura = lim_.lectura] { readLoop(c, conn, lectura); });
  std::unique_lock<std::mutex> l(c_->resMu);
  if (!c_->resCv.wait_for(l, lim_.connack, [&] { return c_->resultado.has_value(); })) {
    l.unlock();
    conn->cerrar();
    return Error::fallo("La impresora Bambu no respondió (¿modo LAN y desarrollador activados?)");
  }
  Error r = *c_->resultado;
  l.unlock();
  if (!r.ok()) {
    conn->cerrar();
    return r;
  }
  c_->ok = true;
  lanzar([c, cada = lim_.ping, esc = lim_.escritura] { keepAlive(c, cada, esc); });
  return Error::bien();
}

Error Mqtt::write(std::string_view bytes) {
  std::lock_guard<std::mutex> l(c_->mu);
  if (!c_->conn) return Error::fallo("sin conexión");
  c_->conn->plazoEscritura(Reloj::now() + lim_.escritura);
  return c_->conn->escribir(bytes);
}

Error Mqtt::sub(const std::string& topic) {
  ++pid;
  if (pid == 0) ++pid;
  return write(mqtt::paqueteSubscribe(pid, topic));
}

Error Mqtt::pub(const std::string& topic, const nlohmann::json& valor) {
  return write(mqtt::paquetePublish(
      topic, valor.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void Mqtt::end() {
  c_->ok = false;
  {
    std::lock_guard<std::mutex> l(c_->stopMu);
    c_->stop = true;
    c_->stopCv.notify_all();
  }
  (void)write(mqtt::kDisconnect);
  std::lock_guard<std::mutex> l(c_->mu);
  if (c_->conn) c_->conn->cerrar();
}
