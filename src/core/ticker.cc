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
  int enVuelo = 0;     // tics lanzados que no terminaron; protegido por mu
};

Ticker::Ticker(std::chrono::milliseconds periodo, std::function<void()> fn)
    : e_(std::make_shared<Estado>()) {
  auto tic = std::make_shared<const std::function<void()>>(std::move(fn));
  lanzar([e = e_, periodo, tic] {
    auto proximo = std::chrono::steady_clock::now() + periodo;
    std::unique_lock<std::mutex> l(e->mu);
    while (!e->cv.wait_until(l, proximo, [&] { return e->parar; })) {
      proximo += periodo;
      // Un reloj atrasado (compu suspendida) no dispara ráfagas: los ticks perdidos se pierden.
      auto ahora = std::chrono::steady_clock::now();
      if (proximo < ahora) proximo = ahora + periodo;
      ++e->enVuelo;
      l.unlock();  // sin hilos libres, lanzar corre el tic aquí mismo
      // Una tarea lanzada puede empezar cuando el reloj ya se destruyó: entonces no corre, y el
      // destructor espera a las que ya empezaron, así ningún tic usa lo que fn captura ya muerto.
      lanzar([e, tic] {
        bool correr;
        {
          std::lock_guard<std::mutex> g(e->mu);
          correr = !e->parar;
        }
        if (correr) (*tic)();
        std::lock_guard<std::mutex> g(e->mu);
        --e->enVuelo;
        e->cv.notify_all();
      });
      l.lock();
    }
  });
}

Ticker::~Ticker() {
  std::unique_lock<std::mutex> l(e_->mu);
  e_->parar = true;
  e_->cv.notify_all();
  e_->cv.wait(l, [&] { return e_->enVuelo == 0; });
}
