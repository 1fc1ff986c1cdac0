// core/tarea.h: tareas de fondo, colas con tope de hilos y el límite de tiempo genérico.
// Una tarea suelta es un hilo con pila chica (la compu del taller es de 32 bits); nadie la espera
// salvo quien la lanzó con su propio mecanismo (Grupo, withTimeout). El trabajo que se repite por
// impresora (consultas, envíos, fotos, cuentas) va a una Pool con tope: el número de hilos no
// crece con el número de impresoras.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/resultado.h"

// Corre fn en un hilo nuevo y suelto. Una excepción que escape se registra en el log y se traga.
void lanzar(std::function<void()> fn);
// Lo mismo sin la salida de emergencia: false (con fn intacta) si no hay hilo nuevo.
bool hiloSuelto(std::function<void()>& fn);

// Una cola de trabajo con tope de hilos. Los hilos se crean a medida que hace falta, hasta el tope,
// y uno ocioso por un minuto termina. Lo que no encuentra hilo espera en la cola, en orden. Se
// llama desde cualquier hilo. Una excepción que escape de una tarea se registra y se traga.
class Pool {
 public:
  Pool(std::string nombre, int maxHilos);
  // Deja terminar lo encolado y espera a sus hilos (las colas del proceso no se destruyen).
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void lanzar(std::function<void()> fn);
  int hilos() const;     // vivos ahora
  int maxHilos() const;  // el tope

  struct Estado;

 private:
  std::shared_ptr<Estado> e_;
};

// Las colas del proceso y su tope de hilos (cada una nace al primer uso y vive hasta el final):
Pool& colaEstado();   // consultas de estado que no van por el bucle HTTP (Bambu): 8
Pool& colaEnvios();   // envíos de trabajos y cotizaciones (descarga, laminado, subida): 6
Pool& colaGeneral();  // fotos, cuentas, comandos, refrescos y avisos: 8
Pool& colaCamaras();  // capturas de las cámaras: 4

// Espera a que terminen varias tareas lanzadas con Grupo::lanzar: en hilos sueltos, o en una
// Pool si se le da una.
class Grupo {
 public:
  Grupo() = default;
  explicit Grupo(Pool& pool) : pool_(&pool) {}
  void lanzar(std::function<void()> fn);
  // Cuenta un trabajo que termina por su cuenta (una petición del bucle HTTP): quien lo lanza
  // llama a sumar antes y el trabajo llama a restar al final.
  void sumar();
  void restar();
  void esperar();

 private:
  Pool* pool_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  int pendientes_ = 0;  // protegido por mu_
};

// Corre `llamada` con un límite. Si el límite vence primero, devuelve el error
// etiqueta + " tardó demasiado"; la llamada sigue en su hilo y su resultado tardío se descarta.
template <typename T>
Resultado<T> withTimeout(std::function<Resultado<T>()> llamada, std::chrono::milliseconds limite,
                         const std::string& etiqueta) {
  struct Canal {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_ptr<Resultado<T>> res;  // protegido por mu
  };
  auto canal = std::make_shared<Canal>();
  lanzar([canal, llamada = std::move(llamada)] {
    auto r = std::make_unique<Resultado<T>>(llamada());
    std::lock_guard<std::mutex> l(canal->mu);
    canal->res = std::move(r);
    canal->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(canal->mu);
  if (!canal->cv.wait_for(l, limite, [&] { return canal->res != nullptr; }))
    return Resultado<T>::fallo(etiqueta + " tardó demasiado");
  return std::move(*canal->res);
}
