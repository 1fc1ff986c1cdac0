#include "core/tarea.h"

#include <pthread.h>

#include <exception>

#include "core/log.h"

namespace {

// Pila de cada tarea: sobra para curl, OpenSSL y RE2, y deja espacio de direcciones en 32 bits.
constexpr size_t kPila = 1024 * 1024;

void* correr(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  try {
    (*fn)();
  } catch (const std::exception& e) {
    logf("Error interno en una tarea:", std::string(e.what()));
  } catch (...) {
    logf("Error interno en una tarea");
  }
  return nullptr;
}

}  // namespace

bool hiloSuelto(std::function<void()>& fn) {
  auto* caja = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kPila);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &attr, correr, caja);
  pthread_attr_destroy(&attr);
  if (rc == 0) return true;
  fn = std::move(*caja);
  delete caja;
  return false;
}

void lanzar(std::function<void()> fn) {
  // Sin hilos libres se corre aquí mismo: más lento, pero nada se pierde.
  if (!hiloSuelto(fn)) correr(new std::function<void()>(std::move(fn)));
}

void Grupo::lanzar(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++pendientes_;
  }
  ::lanzar([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      logf("Error interno en una tarea");
    }
    std::lock_guard<std::mutex> l(mu_);
    if (--pendientes_ == 0) cv_.notify_all();
  });
}

void Grupo::esperar() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return pendientes_ == 0; });
}
