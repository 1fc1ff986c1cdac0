#include "panel/instantanea.h"

Instantanea::Instantanea(Armar armar, Serie serie)
    : armar_(std::move(armar)), serie_(std::move(serie)), hilo_([this] { refrescar(); }) {}

Instantanea::~Instantanea() {
  {
    std::lock_guard<std::mutex> l(mu_);
    parar_ = true;
  }
  cv_.notify_all();
  hilo_.join();
}

std::shared_ptr<const std::string> Instantanea::leer() {
  const uint64_t serie = serie_();
  std::unique_lock<std::mutex> l(mu_);
  const Reloj::time_point ahora = Reloj::now();
  const bool dormida = !mirada(ahora);
  leida_ = ahora;
  if (bytes_ && !sucia_ && serie == serieArmada_ && ahora - armada_ < 2 * kVigencia) {
    if (dormida) cv_.notify_all();
    return bytes_;
  }
  // Algo cambió, o nadie la leía y quedó vieja: se espera un armado que empiece después.
  ++esperando_;
  cv_.notify_all();
  cv_.wait_for(l, std::chrono::seconds(10), [&] { return (bytes_ && armada_ >= ahora) || parar_; });
  --esperando_;
  if (!bytes_) return std::make_shared<const std::string>();
  return bytes_;
}

void Instantanea::invalidar() {
  {
    std::lock_guard<std::mutex> l(mu_);
    sucia_ = true;
  }
  cv_.notify_all();
}

void Instantanea::rearmar() {
  std::lock_guard<std::mutex> a(armarMu_);
  const Reloj::time_point inicio = Reloj::now();
  const uint64_t serie = serie_();
  {
    std::lock_guard<std::mutex> l(mu_);
    sucia_ = false;
  }
  std::string nuevos = armar_();
  {
    std::lock_guard<std::mutex> l(mu_);
    // Los mismos bytes conservan el puntero: nada que copiar para quien ya los tiene.
    if (!bytes_ || *bytes_ != nuevos)
      bytes_ = std::make_shared<const std::string>(std::move(nuevos));
    armada_ = inicio;
    serieArmada_ = serie;
  }
  cv_.notify_all();
}

bool Instantanea::mirada(Reloj::time_point ahora) const {
  return leida_ != Reloj::time_point{} && ahora - leida_ < kMirada;
}

void Instantanea::refrescar() {
  std::unique_lock<std::mutex> l(mu_);
  while (!parar_) {
    const Reloj::time_point ahora = Reloj::now();
    if (!mirada(ahora)) {
      // Sin lectores no se arma nada; la próxima lectura despierta al hilo.
      cv_.wait(l);
      continue;
    }
    const bool nueva = serie_() != serieArmada_;
    const auto edad = ahora - armada_;
    if (!bytes_ || esperando_ > 0 || edad >= kVigencia || ((sucia_ || nueva) && edad >= kEntre)) {
      l.unlock();
      rearmar();
      l.lock();
      continue;
    }
    cv_.wait_for(l, kEntre);
  }
}
