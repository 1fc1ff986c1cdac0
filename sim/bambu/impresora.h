// sim/bambu/impresora.h: una Bambu Lab en modo LAN simulada.
// El broker es un mosquitto de verdad (sim::Mosquitto); la impresora es un cliente MQTT de ese
// broker, como el firmware: lee device/<serie>/request y publica en device/<serie>/report.
// - "pushall" contesta con un informe completo (el de una A1 real, de los fixtures) con el
//   estado del momento.
// - pause, resume, stop, gcode_line, project_file y gcode_file cambian la impresión; mientras
//   imprime manda informes parciales ("msg" 1) con el progreso.
// - Un trabajo pedido sobre un archivo que no está en la tarjeta termina en FAILED.
// - Cada pedido de print se contesta en el tema de informes con su command y sequence_id,
//   result "success" o "failed", reason y err_code (como el firmware actual); rechazarPedidos
//   hace que los de imprimir se rechacen con ese código.
// - Como una de verdad: parar desde su pantalla (FAILED con print_error 50348044), reiniciarse
//   (vuelve IDLE sin decir nada del trabajo) y congelarse a mitad.
// - Como la de verdad, tras un FAILED el informe sigue diciendo FAILED un rato (`demora`) después
//   de pedirle el trabajo nuevo, antes de pasar a PREPARE.
// Todo método se puede llamar desde cualquier hilo.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

class Mqtt;

namespace sim {

struct OpcionesBambu {
  std::string serial = "01S00A000000001";
  std::string codigo = "12345678";
  std::string tarjeta;                        // carpeta donde caen los archivos subidos por FTPS
  std::chrono::milliseconds duracion{20000};  // lo que dura una impresión
  std::chrono::milliseconds demora{0};        // FAILED viejo que sigue tras un pedido nuevo
  std::chrono::milliseconds cadaInforme{500};
  std::string estadoInicial = "IDLE";
};

class ImpresoraBambu {
 public:
  // Se conecta al broker de 127.0.0.1:puertoBroker.
  ImpresoraBambu(int puertoBroker, OpcionesBambu op);
  ~ImpresoraBambu();
  bool conectada() const;

  // Pedidos recibidos (el objeto JSON entero), en orden.
  std::vector<nlohmann::json> pedidos();
  std::string estado();
  // Fuerza un estado (p. ej. "FAILED") como si la impresora lo hubiera alcanzado sola.
  void ponerEstado(const std::string& gcodeState);
  // Deja de contestar (un número de serie equivocado se ve así).
  void callar(bool si);
  // Los pedidos de imprimir se contestan "failed" con ese err_code y motivo; 0 vuelve a aceptar.
  void rechazarPedidos(int64_t errCode, const std::string& motivo);
  // true: el progreso deja de avanzar (sigue informando RUNNING con el mismo porcentaje).
  void congelar(bool si);
  // Parada desde la pantalla de la impresora: FAILED con el código de cancelación.
  void pararEnPantalla();
  // Se reinicia o vuelve la luz: IDLE, sin progreso ni error, con un informe completo.
  void reiniciar();
  int progreso();

 private:
  void recibir(const std::string& payload);
  void informar(bool completo);
  void avanzar();
  nlohmann::json campos();  // protegido por mu_ al llamarse

  // Lo que mira la lectora del MQTT antes de entrar al objeto: puede entregar un mensaje mientras
  // (o después de que) el objeto se destruye.
  struct Guardia {
    std::mutex mu;
    bool vivo = true;  // protegido por mu
  };

  const OpcionesBambu op_;
  const std::shared_ptr<Guardia> guardia_ = std::make_shared<Guardia>();
  std::unique_ptr<Mqtt> mq_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool fin_ = false;                                       // protegido por mu_
  bool callada_ = false;                                   // protegido por mu_
  bool congelada_ = false;                                 // protegido por mu_
  int64_t rechazo_ = 0;                                    // protegido por mu_: err_code
  std::string motivo_;                                     // protegido por mu_
  int64_t printError_ = 0;                                 // protegido por mu_
  std::string gcodeState_;                                 // protegido por mu_
  std::string archivo_;                                    // protegido por mu_
  std::string subtarea_;                                   // protegido por mu_
  double progreso_ = 0;                                    // 0 a 100, protegido por mu_
  std::chrono::steady_clock::time_point inicio_, pedido_;  // protegido por mu_
  bool pendiente_ = false;               // pedido aceptado, todavía con el FAILED viejo
  std::vector<nlohmann::json> pedidos_;  // protegido por mu_
  std::thread reloj_;
};

}  // namespace sim
