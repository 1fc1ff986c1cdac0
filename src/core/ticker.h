// core/ticker.h: el reloj del ciclo y la regla de no encimarse.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

// Corre fn solo si el lock está libre, sin esperar; devuelve false si otro lo tenía.
bool correrSinEsperar(std::mutex& mu, const std::function<void()>& fn);

// Cada `periodo` lanza fn en una tarea nueva; no espera a que la anterior termine (cada fn decide
// si se salta). Al destruirse no empieza ningún tic más y espera a los que están corriendo.
class Ticker {
 public:
  Ticker(std::chrono::milliseconds periodo, std::function<void()> fn);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  struct Estado;
  std::shared_ptr<Estado> e_;
};
