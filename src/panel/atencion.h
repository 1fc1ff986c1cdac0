// panel/atencion.h: cómo el servidor del panel reparte las conexiones entre sus hilos.
// Una cola con a lo sumo kHilosPanel trabajadores, que nacen cuando hace falta y se van tras un
// rato sin trabajo; cada uno atiende una conexión entera, con sus pedidos seguidos (keep-alive).
// Una conexión ociosa suelta su hilo en cuanto otra espera uno. Lo que no cabe en la cola espera
// en la del sistema: el hilo que acepta se detiene hasta que haya lugar.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include <httplib.h>

// Hilos que atienden conexiones, como máximo.
constexpr int kHilosPanel = 16;
// Conexiones aceptadas que esperan un hilo; con más, el hilo que acepta espera.
constexpr size_t kEsperaPanel = 64;
// Pedidos seguidos por conexión.
constexpr size_t kPedidosPorConexion = 1000;

class ColaPanel : public httplib::TaskQueue {
 public:
  explicit ColaPanel(std::atomic<int>& pico) : pico_(pico) {}
  void enqueue(std::function<void()> fn) override;
  // Al parar: atiende lo que quedó en la cola y espera a que se vayan todos los trabajadores.
  void shutdown() override;

  // Hay conexiones esperando y ningún hilo libre para ellas, ni lugar para uno más.
  bool hayEsperando() const;

 private:
  void trabajar();

  mutable std::mutex mu_;
  std::condition_variable hayTrabajo_;
  std::condition_variable hayLugar_;
  std::condition_variable seFueron_;
  std::deque<std::function<void()>> cola_;  // protegido por mu_
  int hilos_ = 0;                           // protegido por mu_
  int libres_ = 0;                          // protegido por mu_: esperando trabajo
  bool cerrando_ = false;                   // protegido por mu_
  std::atomic<int>& pico_;                  // del servidor, que vive más que la cola
};

// El servidor de httplib con su propio bucle por conexión: el mismo análisis de cada pedido, pero
// la conexión se cierra cuando un manejador lo pide (cerrarConexion) y suelta su hilo cuando está
// ociosa y otra espera.
class ServidorPanel : public httplib::Server {
 public:
  ServidorPanel();
  // Cuántos trabajadores llegaron a vivir a la vez.
  int picoHilos() const { return pico_.load(); }

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::atomic<int> pico_{0};
  std::atomic<ColaPanel*> cola_{nullptr};  // la de la escucha en curso
};

// Desde un manejador: después de esta respuesta la conexión se cierra ("Connection: close").
// Hace falta cuando queda en el socket un cuerpo sin leer, que si no se tomaría como el pedido
// siguiente de la misma conexión.
void cerrarConexion(const httplib::Request& req);
