#include "panel/atencion.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/tarea.h"

namespace {

// Un trabajador sin conexiones se va tras este rato.
constexpr auto kOcioso = std::chrono::seconds(30);
// Cada cuánto una conexión ociosa mira si otra espera su hilo.
constexpr int64_t kVistazoMs = 250;

// El manejador en curso de este hilo pidió cerrar la conexión.
thread_local bool tlCerrar = false;

bool esperarSocket(int fd, short evento, int64_t ms) {
  pollfd p{fd, evento, 0};
  auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int64_t resto = std::chrono::duration_cast<std::chrono::milliseconds>(
                        fin - std::chrono::steady_clock::now())
                        .count();
    int r = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(resto, 0, 1 << 30)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

void direccion(const sockaddr_storage& a, std::string& ip, int& puerto) {
  char texto[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, texto, sizeof texto);
    puerto = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, texto, sizeof texto);
    puerto = ntohs(v6.sin6_port);
  }
  ip = texto;
}

// El socket de una conexión con un búfer de lectura: httplib lee las cabeceras de a un byte.
class Flujo : public httplib::Stream {
 public:
  Flujo(int fd, int64_t leerMs, int64_t escribirMs)
      : fd_(fd), leerMs_(leerMs), escribirMs_(escribirMs) {}

  bool is_readable() const override { return ini_ < fin_ || esperarSocket(fd_, POLLIN, leerMs_); }
  bool is_writable() const override { return esperarSocket(fd_, POLLOUT, escribirMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (ini_ == fin_) {
      if (!esperarSocket(fd_, POLLIN, leerMs_)) return -1;
      ssize_t n;
      do n = ::recv(fd_, buf_, sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      ini_ = 0;
      fin_ = static_cast<size_t>(n);
    }
    size_t k = std::min(size, fin_ - ini_);
    std::memcpy(ptr, buf_ + ini_, k);
    ini_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!esperarSocket(fd_, POLLOUT, escribirMs_)) return -1;
    ssize_t n;
    do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& puerto) const override {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) direccion(a, ip, puerto);
  }
  void get_local_ip_and_port(std::string& ip, int& puerto) const override {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) direccion(a, ip, puerto);
  }
  socket_t socket() const override { return fd_; }

  // Espera el comienzo del pedido siguiente hasta `ms`; false si no llegó o si `soltar` dice que
  // el hilo hace más falta en otra conexión.
  bool esperarPedido(int64_t ms, const std::function<bool()>& soltar) const {
    if (ini_ < fin_) return true;
    for (int64_t hecho = 0; hecho < ms; hecho += kVistazoMs) {
      if (esperarSocket(fd_, POLLIN, std::min(kVistazoMs, ms - hecho))) return true;
      if (soltar()) return false;
    }
    return false;
  }

 private:
  int fd_;
  int64_t leerMs_;
  int64_t escribirMs_;
  char buf_[4096];
  size_t ini_ = 0;
  size_t fin_ = 0;
};

}  // namespace

void ColaPanel::enqueue(std::function<void()> fn) {
  bool nuevo = false;
  {
    std::unique_lock<std::mutex> l(mu_);
    hayLugar_.wait(l, [this] { return cola_.size() < kEsperaPanel || cerrando_; });
    cola_.push_back(std::move(fn));
    if (cola_.size() > static_cast<size_t>(libres_) && hilos_ < kHilosPanel) {
      ++hilos_;
      nuevo = true;
      if (hilos_ > pico_.load()) pico_.store(hilos_);
    }
  }
  hayTrabajo_.notify_one();
  // Un hilo suelto propio, no una tarea del puente: los trabajadores viven mucho.
  std::function<void()> trabajador = [this] { trabajar(); };
  if (nuevo && !hiloSuelto(trabajador)) {
    std::unique_lock<std::mutex> l(mu_);
    --hilos_;
    // Sin hilo nuevo ni otro que la tome, la conexión se atiende aquí: más lento, pero atendida.
    if (hilos_ > 0 || cola_.empty()) return;
    std::function<void()> tarea = std::move(cola_.front());
    cola_.pop_front();
    l.unlock();
    tarea();
  }
}

void ColaPanel::trabajar() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    ++libres_;
    bool hay = hayTrabajo_.wait_for(l, kOcioso, [this] { return !cola_.empty() || cerrando_; });
    --libres_;
    if (!hay || cola_.empty()) break;
    std::function<void()> tarea = std::move(cola_.front());
    cola_.pop_front();
    hayLugar_.notify_one();
    l.unlock();
    try {
      tarea();
    } catch (const std::exception& e) {
      logf("Error interno en el panel:", std::string(e.what()));
    } catch (...) {
      logf("Error interno en el panel");
    }
    l.lock();
  }
  --hilos_;
  seFueron_.notify_all();
}

void ColaPanel::shutdown() {
  std::unique_lock<std::mutex> l(mu_);
  cerrando_ = true;
  hayTrabajo_.notify_all();
  hayLugar_.notify_all();
  seFueron_.wait(l, [this] { return hilos_ == 0 && cola_.empty(); });
}

bool ColaPanel::hayEsperando() const {
  std::lock_guard<std::mutex> l(mu_);
  return cola_.size() > static_cast<size_t>(libres_) && hilos_ >= kHilosPanel;
}

ServidorPanel::ServidorPanel() {
  new_task_queue = [this] {
    auto* c = new ColaPanel(pico_);
    cola_.store(c);
    return c;
  };
  set_keep_alive_max_count(kPedidosPorConexion);
}

bool ServidorPanel::process_and_close_socket(socket_t sock) {
  // Cabeceras y cuerpo salen en dos escrituras: sin esto, en una conexión que sigue abierta la
  // segunda espera el ACK demorado del cliente.
  int si = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
  Flujo flujo(sock, read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000,
              write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
  ColaPanel* cola = cola_.load();
  auto soltar = [this, cola] {
    return svr_sock_ == INVALID_SOCKET || (cola != nullptr && cola->hayEsperando());
  };
  bool ok = true;
  for (size_t n = 0; n < keep_alive_max_count_ && svr_sock_ != INVALID_SOCKET; ++n) {
    // El primer pedido de una conexión recién aceptada siempre se espera.
    auto nunca = [this] { return svr_sock_ == INVALID_SOCKET; };
    if (!flujo.esperarPedido(keep_alive_timeout_sec_ * 1000,
                             n == 0 ? std::function<bool()>(nunca) : soltar))
      break;
    bool cerrada = false;
    tlCerrar = false;
    ok = process_request(flujo, n + 1 == keep_alive_max_count_, cerrada, nullptr);
    if (!ok || cerrada || tlCerrar) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

void cerrarConexion(const httplib::Request& req) {
  tlCerrar = true;
  // httplib escribe "Connection: close" cuando el pedido lo trae; el pedido es del bucle de la
  // conexión (no constante), y así sale una sola cabecera Connection.
  auto& r = const_cast<httplib::Request&>(req);
  r.headers.erase("Connection");
  r.headers.emplace("Connection", "close");
}
