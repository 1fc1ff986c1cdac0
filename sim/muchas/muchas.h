// sim/muchas/muchas.h: muchas Klipper (Moonraker) livianas servidas desde un solo hilo, para
// probar y medir un puente con cientos de impresoras sin cientos de servidores.
//
// Cada impresora escucha en su propio puerto de 127.0.0.1 y contesta la consulta de estado de
// Moonraker (/printer/objects/query) con una impresión que avanza sola con el reloj. Conexiones
// persistentes (HTTP/1.1), un solo hilo con epoll y temporizadores para las lentas.
//
// Modos por impresora, cambiables mientras corre desde cualquier hilo:
//   sana       contesta enseguida;
//   lenta      contesta tras `demora`;
//   muda       lee la petición y no contesta nunca (la conexión queda abierta);
//   rechaza    deja de escuchar y corta sus conexiones (conexión rechazada);
// volver a sana desde rechaza escucha otra vez en el mismo puerto.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"

namespace sim {

enum class ModoMuchas { sana, lenta, muda, rechaza };

class Muchas {
 public:
  Muchas();
  ~Muchas();
  Muchas(const Muchas&) = delete;
  Muchas& operator=(const Muchas&) = delete;

  // Abre n puertos libres (todas sanas) y arranca el hilo. false si no pudo abrirlos.
  bool start(int n, std::chrono::milliseconds demora = std::chrono::milliseconds(2000));
  void stop();

  int cantidad() const { return static_cast<int>(puertos_.size()); }
  int port(int i) const { return puertos_[static_cast<size_t>(i)]; }
  // Ajustes de una impresora del puente que apunta a la i-ésima.
  Printer impresora(int i) const;
  void modo(int i, ModoMuchas m);
  // Consultas de estado contestadas a la i-ésima.
  int64_t contestadas(int i) const;
  // Peticiones recibidas por todas, contestadas o no.
  int64_t recibidas() const { return recibidas_.load(); }

 private:
  struct Estado;
  std::vector<int> puertos_;
  std::shared_ptr<Estado> e_;
  std::thread hilo_;
  std::atomic<int64_t> recibidas_{0};
};

}  // namespace sim
