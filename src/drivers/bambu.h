// drivers/bambu.h: impresoras Bambu Lab en modo LAN.
// Mantiene abierta una sesión MQTT por impresora, suscrita a sus informes; cada objeto `print`
// que llega se funde en el mapa de informe y Status contesta de ese mapa sin preguntar nada.
// Las órdenes y los trabajos se publican como pedidos JSON; los archivos suben antes por FTPS.
// Locks: connMu ordena armar y cerrar la sesión (ensure y Close); el mapa y su hora tienen su
// propio mu, que el callback de la tarea lectora toma y que nunca se tiene durante la red. Los
// dos nunca se toman juntos.
#pragma once

#include <chrono>
#include <cstdint>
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
    nlohmann::json rep = nlohmann::json::object();  // protegido por mu
    int64_t lastMsg = 0;                            // protegido por mu
  };
  Resultado<std::shared_ptr<Mqtt>> ensure();
  std::string topicoPedidos() const { return "device/" + p.serial + "/request"; }

  const Printer p;
  const LimitesBambu lim_;
  // Compartido con el callback del cliente MQTT, que puede correr después de destruir el driver.
  const std::shared_ptr<Informe> inf_;
  std::mutex connMu;
  std::shared_ptr<Mqtt> mq;  // protegido por connMu
};

// sequence_id de órdenes y pedidos: la hora Unix en ms módulo 100000, en decimal.
std::string secuencia();
