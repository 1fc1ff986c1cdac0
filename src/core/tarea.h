// core/tarea.h: tareas de fondo y el límite de tiempo genérico.
// Una tarea es un hilo suelto con pila chica (la compu del taller es de 32 bits); nadie la espera
// salvo quien la lanzó con su propio mecanismo (WaitGroup, withTimeout).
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

// Espera a que terminen varias tareas lanzadas con Grupo::lanzar.
class Grupo {
 public:
  void lanzar(std::function<void()> fn);
  void esperar();

 private:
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
