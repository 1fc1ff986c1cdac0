// ayuda/esperar.h: esperar una condición con plazo, en lugar de dormir a ciegas.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ayuda {

// Revisa `cond` cada pocos milisegundos hasta que se cumple o vence el plazo; dice si se cumplió.
inline bool esperarQue(const std::function<bool()>& cond,
                       std::chrono::milliseconds plazo = std::chrono::seconds(5)) {
  auto fin = std::chrono::steady_clock::now() + plazo;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= fin) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace ayuda
