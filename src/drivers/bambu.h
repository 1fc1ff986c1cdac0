// drivers/bambu.h: impresoras Bambu Lab en modo LAN.
// Mantiene abierta una sesión MQTT por impresora, suscrita a sus informes; cada objeto `print`
// que llega se funde en el mapa de informe y Status contesta de ese mapa sin preguntar nada.
// Mientras la sesión viva (la lectura tiene plazo) el mapa está al día; muerta, Status falla.
// Las órdenes y los trabajos se publican como pedidos JSON; los archivos suben antes por FTPS y
// Upload espera a que la impresora confirme que empezó. La sesión se rearma con espera creciente
// y siempre con el mismo id de cliente de la impresora, así reemplaza a la anterior en el broker
// en vez de ocupar otro de sus pocos lugares.
// Locks: connMu ordena armar y cerrar la sesión (ensure y Close); el mapa y su hora tienen su
// propio mu, que el callback de la tarea lectora toma y que nunca se tiene durante la red. Los
// dos nunca se toman juntos.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "drivers/driver.h"
#include "drivers/ftps.h"
#include "drivers/mqtt.h"

struct LimitesBambu {
  LimitesMqtt mqtt;
  LimitesFtps ftps;
  std::chrono::milliseconds primerInforme{5000};  // espera del primer informe en Status
  int64_t silencioMs = 60000;  // sin informes por más que esto, pushall otra vez
  // Tras un intento de conexión fallido no se intenta otra vez antes de esto; se duplica en cada
  // fallo hasta el máximo y vuelve al mínimo con una conexión buena.
  std::chrono::milliseconds reintentoMin{1000};
  std::chrono::milliseconds reintentoMax{60000};
  // Lo que se espera a que la impresora confirme un pedido de imprimir.
  std::chrono::milliseconds confirmacion{60000};
  // Para pruebas: se llama en cada intento de conexión con el id de cliente que usa.
  std::function<void(const std::string& clientID)> alConectar;
};

class Bambu : public Driver {
 public:
  explicit Bambu(Printer p, LimitesBambu lim = LimitesBambu());
  ~Bambu() override;

  void Close() override;
  // "pausar", "reanudar" y "cancelar" ("pause", "resume", "stop"); otra palabra no manda nada.
  Error Cmd(const std::string& palabra) override;
  Error Gcode(const std::string& script) override;
  Resultado<St> Status() override;
  Error Upload(const std::string& nombre, const ArchivoTemporal& archivo) override;
  // Sube un archivo local por FTPS y pide imprimirlo.
  Error subirArchivo(const std::string& nombre, const std::string& ruta);

  // El pedido que manda imprimir un archivo ya subido (proyecto .3mf o G-code suelto).
  nlohmann::json pedidoImprimir(const std::string& nombre) const;

 private:
  struct Informe {
    std::mutex mu;
    std::condition_variable cv;                     // cada mensaje que llega
    nlohmann::json rep = nlohmann::json::object();  // protegido por mu
    int64_t lastMsg = 0;                            // protegido por mu
    int64_t mensajes = 0;                           // protegido por mu: cuántos llegaron
    // Respuestas a pedidos (objetos `print` con `result`), las últimas 16; protegido por mu.
    std::deque<nlohmann::json> respuestas;
    std::string codigos;  // protegido por mu: los códigos de error ya anotados en el registro
  };
  Resultado<std::shared_ptr<Mqtt>> ensure();
  // Espera la confirmación del pedido `seq` (su respuesta, o el informe imprimiendo `nombre`).
  Error confirmar(const std::shared_ptr<Mqtt>& m, const std::string& seq, const std::string& orden,
                  const std::string& nombre);
  std::string topicoPedidos() const { return "device/" + p.serial + "/request"; }

  const Printer p;
  const LimitesBambu lim_;
  const std::string clientID_;
  // Compartido con el callback del cliente MQTT, que puede correr después de destruir el driver.
  const std::shared_ptr<Informe> inf_;
  std::mutex connMu;
  std::shared_ptr<Mqtt> mq;                        // protegido por connMu
  std::chrono::steady_clock::time_point proximo_;  // protegido por connMu: próximo intento
  std::chrono::milliseconds espera_;               // protegido por connMu
  std::string ultimoError_;                        // protegido por connMu
};

// Id de cliente MQTT de la impresora: el mismo durante toda la vida del proceso.
std::string idCliente(const std::string& idImpresora);

// Los códigos que informa una Bambu (print_error y hms) como texto: "error 0300-400C · HMS
// 0300_0100_0001_0007"; vacío si no hay.
std::string codigosBambu(const nlohmann::json& rep);

// La frase de un pedido rechazado: el texto en español de un código conocido, o el motivo que da
// la impresora.
std::string rechazoBambu(const nlohmann::json& respuesta, const std::string& nombre);

// sequence_id de órdenes y pedidos: la hora Unix en ms módulo 100000, en decimal.
std::string secuencia();
