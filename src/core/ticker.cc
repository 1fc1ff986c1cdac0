#include "core/ticker.h"

#include <condition_variable>

#include "core/tarea.h"

bool correrSinEsperar(std::mutex& mu, const std::function<void()>& fn) {
  std::unique_lock<std::mutex> l(mu, std::try_to_lock);
  if (!l.owns_lock()) return false;
  fn();
  return true;
}

struct Ticker::Estado {
  std::mutex mu;
  std::condition_variable cv;
  bool parar = false;  // protegido por mu
};

Ticker::Ticker(std::chrono::milliseconds periodo, std::function<void()> fn)
    : e_(std::make_shared<Estado>()) {
  lanzar([e = e_, periodo, fn = std::move(fn)] {
    auto proximo = std::chrono::steady_clock::now() + periodo;
    std::unique_lock<std::mutex> l(e->mu);
    while (!e->cv.wait_until(l, proximo, [&] { return e->parar; })) {
      proximo += periodo;
      // Un reloj atrasado (compu suspendida) no dispara ráfagas: los ticks perdidos se pierden.
      auto ahora = std::chrono::steady_clock::now();
      if (proximo < ahora) proximo = ahora + periodo;
      lanzar(fn);
    }
  });
}

Ticker::~Ticker() {
  std::lock_guard<std::mutex> l(e_->mu);
  e_->parar = true;
  e_->cv.notify_all();
}
