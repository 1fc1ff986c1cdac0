#include "core/tarea.h"

#include <pthread.h>

#include <deque>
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

struct Pool::Estado {
  std::string nombre;
  int max = 1;
  std::mutex mu;
  std::condition_variable cv;              // hay trabajo, o se pide parar
  std::condition_variable fin;             // terminó un hilo
  std::deque<std::function<void()>> cola;  // protegido por mu
  int hilos = 0;                           // protegido por mu
  int ociosos = 0;                         // protegido por mu
  bool parar = false;                      // protegido por mu
};

namespace {

constexpr auto kOcioso = std::chrono::seconds(60);

void trabajar(const std::shared_ptr<Pool::Estado>& e) {
  std::unique_lock<std::mutex> l(e->mu);
  for (;;) {
    if (e->cola.empty()) {
      if (e->parar) break;
      ++e->ociosos;
      const bool hay = e->cv.wait_for(l, kOcioso, [&] { return !e->cola.empty() || e->parar; });
      --e->ociosos;
      if (!hay) break;
      continue;
    }
    std::function<void()> fn = std::move(e->cola.front());
    e->cola.pop_front();
    l.unlock();
    try {
      fn();
    } catch (const std::exception& ex) {
      logf("Error interno en una tarea:", std::string(ex.what()));
    } catch (...) {
      logf("Error interno en una tarea");
    }
    fn = nullptr;  // lo capturado se suelta fuera del lock
    l.lock();
  }
  --e->hilos;
  e->fin.notify_all();
}

}  // namespace

Pool::Pool(std::string nombre, int maxHilos) : e_(std::make_shared<Estado>()) {
  e_->nombre = std::move(nombre);
  e_->max = maxHilos > 0 ? maxHilos : 1;
}

Pool::~Pool() {
  std::unique_lock<std::mutex> l(e_->mu);
  e_->parar = true;
  e_->cv.notify_all();
  e_->fin.wait(l, [&] { return e_->hilos == 0; });
}

void Pool::lanzar(std::function<void()> fn) {
  bool nuevo = false;
  {
    std::lock_guard<std::mutex> l(e_->mu);
    e_->cola.push_back(std::move(fn));
    if (e_->ociosos > 0) {
      e_->cv.notify_one();
    } else if (e_->hilos < e_->max) {
      ++e_->hilos;
      nuevo = true;
    }
  }
  if (nuevo) ::lanzar([e = e_] { trabajar(e); });
}

int Pool::hilos() const {
  std::lock_guard<std::mutex> l(e_->mu);
  return e_->hilos;
}

int Pool::maxHilos() const { return e_->max; }

// Nunca se destruyen: tareas de un puente que se cierra pueden seguir en ellas hasta el final.
Pool& colaEstado() {
  static Pool* p = new Pool("estado", 8);
  return *p;
}
Pool& colaEnvios() {
  static Pool* p = new Pool("envíos", 6);
  return *p;
}
Pool& colaGeneral() {
  static Pool* p = new Pool("general", 8);
  return *p;
}
Pool& colaCamaras() {
  static Pool* p = new Pool("cámaras", 4);
  return *p;
}

void Grupo::sumar() {
  std::lock_guard<std::mutex> l(mu_);
  ++pendientes_;
}

void Grupo::restar() {
  std::lock_guard<std::mutex> l(mu_);
  if (--pendientes_ == 0) cv_.notify_all();
}

void Grupo::lanzar(std::function<void()> fn) {
  sumar();
  auto tarea = [this, fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (...) {
      logf("Error interno en una tarea");
    }
    fn = nullptr;  // lo capturado se suelta antes de avisar que terminó
    restar();
  };
  if (pool_ != nullptr) {
    pool_->lanzar(std::move(tarea));
  } else {
    ::lanzar(std::move(tarea));
  }
}

void Grupo::esperar() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return pendientes_ == 0; });
}
