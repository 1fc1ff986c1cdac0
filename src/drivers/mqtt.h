// drivers/mqtt.h: cliente MQTT 3.1.1 mínimo sobre TLS, lo justo para el modo LAN de las Bambu:
// entra con usuario y contraseña, se suscribe y publica con QoS 0 y entrega cada mensaje a un
// callback. Sin reconexión: quien lo usa arma un cliente nuevo y termina el viejo con end().
// La sesión muere (ok() en false) si no llega ningún paquete en LimitesMqtt::lectura; los pings
// cada keep-alive hacen que el broker conteste aunque no haya informes.
// Hilos: quien llama a connect/sub/pub/end; una tarea lectora (donde corre onMsg, un mensaje a la
// vez) y una de pings cada 30 s. Todo lo que se escribe pasa por write bajo mu, así los paquetes
// nunca se mezclan. Las tareas comparten el estado por shared_ptr: el cliente puede destruirse
// con ellas vivas.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/resultado.h"

class ConexionTls;

namespace mqtt {

// Largo restante: 7 bits por byte, el grupo menos significativo primero.
std::string largoRestante(uint32_t n);
// keepAlive en segundos: lo que el broker espera sin oír nada antes de cortar la sesión.
std::string paqueteConnect(const std::string& clientID, const std::string& user,
                           const std::string& pass, uint16_t keepAlive = 30);
std::string paqueteSubscribe(uint16_t pid, const std::string& topic);
std::string paquetePublish(const std::string& topic, std::string_view payload);
inline constexpr std::string_view kPingreq{"\xC0\x00", 2};
inline constexpr std::string_view kDisconnect{"\xE0\x00", 2};

// Un paquete recibido: su tipo (los 4 bits altos del primer byte) y lo que sigue al largo.
struct Paquete {
  int tipo = 0;
  std::string cuerpo;
};

// Entrega hasta n bytes en buf: cuántos dio; 0 o menos termina la lectura.
using Fuente = std::function<int64_t(char* buf, size_t n)>;

// Arma los paquetes de lo que entrega la fuente, a través de un búfer de 4096 bytes. Sin sockets:
// la tarea lectora le da la conexión; las pruebas, bytes fijos.
class Lector {
 public:
  explicit Lector(Fuente fuente);
  // El siguiente paquete; nada si la lectura terminó o el largo restante pide más de 4 bytes.
  std::optional<Paquete> siguiente();

 private:
  bool llenar();
  Fuente fuente_;
  std::string buf_;
  size_t ini_ = 0, fin_ = 0;
};

// Tema y contenido de un PUBLISH con QoS 0; nada si el tema anunciado no cabe en el paquete.
std::optional<std::pair<std::string, std::string>> publicacion(const std::string& cuerpo);
// Lo que dice un CONNACK: bien con el código 0 (o sin código), si no la frase del rechazo.
Error respuestaConnack(const std::string& cuerpo);

}  // namespace mqtt

struct LimitesMqtt {
  std::chrono::milliseconds conectar{10000};  // TCP más saludo TLS
  std::chrono::milliseconds connack{10000};
  std::chrono::milliseconds escritura{15000};
  std::chrono::milliseconds ping{30000};  // el keep-alive anunciado en CONNECT
  // Sin ningún paquete (PINGRESP o informe) por 1,5 keep-alives, la sesión se da por muerta: una
  // impresora apagada o sin Wi-Fi deja la conexión medio abierta y nadie avisa.
  std::chrono::milliseconds lectura{45000};
};

class Mqtt {
 public:
  using OnMsg = std::function<void(const std::string& topic, const std::string& payload)>;

  // port 0: QUOBEL_BAMBU_MQTT, o 8883. Un host IPv6 va sin corchetes.
  Mqtt(std::string host, int64_t port, std::string user, std::string pass, std::string clientID,
       OnMsg onMsg, LimitesMqtt lim = LimitesMqtt());
  ~Mqtt();
  Mqtt(const Mqtt&) = delete;
  Mqtt& operator=(const Mqtt&) = delete;

  Error connect();
  Error sub(const std::string& topic);
  // El JSON de siempre (claves ordenadas) en un PUBLISH. Con QoS 0 un bien solo dice que salió
  // de aquí; un fallo sí dice que no llegó.
  Error pub(const std::string& topic, const nlohmann::json& valor);
  Error write(std::string_view bytes);
  void end();
  // Desde un CONNACK aceptado hasta que la lectura termine o se llame a end.
  bool ok() const;

  // Lo que comparten el cliente y sus tareas (detalle de mqtt.cc).
  struct Compartido;

 private:
  const std::string host, user, pass, clientID;
  const int64_t port;
  const LimitesMqtt lim_;
  std::shared_ptr<Compartido> c_;
  uint16_t pid = 0;  // solo lo usa sub, desde el dueño del cliente
};
