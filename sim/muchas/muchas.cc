#include "sim/muchas/muchas.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

namespace sim {

namespace {

using Reloj = std::chrono::steady_clock;

constexpr uint64_t kEvento = ~uint64_t{0};
constexpr uint64_t kMarcaEscucha = uint64_t{1} << 40;
constexpr size_t kMaxPeticion = 16 << 10;

int escuchar(int puerto) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int uno = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int puertoDe(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

// El estado de Moonraker de la impresora i: imprime 540 s y queda terminada 60 s, cada una
// desfasada para que no cambien todas a la vez.
std::string cuerpoEstado(int i, Reloj::time_point ahora) {
  const double t = std::chrono::duration<double>(ahora.time_since_epoch()).count() + i * 7.0;
  const double enCiclo = t - 600.0 * static_cast<double>(static_cast<int64_t>(t / 600.0));
  const bool imprime = enCiclo < 540;
  const double prog = imprime ? enCiclo / 540 : 1.0;
  char b[640];
  std::snprintf(b, sizeof b,
                "{\"result\":{\"eventtime\":%.3f,\"status\":{\"print_stats\":{\"state\":\"%s\","
                "\"filename\":\"pieza-%d.gcode\",\"print_duration\":%.1f,\"message\":\"\"},"
                "\"virtual_sdcard\":{\"progress\":%.4f,\"is_active\":%s},"
                "\"extruder\":{\"temperature\":%.1f,\"target\":%.1f},"
                "\"heater_bed\":{\"temperature\":%.1f,\"target\":%.1f},"
                "\"display_status\":{\"progress\":%.4f,\"message\":null}}}}",
                t, imprime ? "printing" : "complete", i, imprime ? enCiclo : 540.0, prog,
                imprime ? "true" : "false", imprime ? 214.8 : 31.0, imprime ? 215.0 : 0.0,
                imprime ? 59.9 : 28.0, imprime ? 60.0 : 0.0, prog);
  return b;
}

std::string respuesta(int status, const std::string& cuerpo, bool cerrar) {
  std::string r =
      "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(cuerpo.size()) +
      "\r\n";
  if (cerrar) r += "Connection: close\r\n";
  r += "\r\n";
  r += cuerpo;
  return r;
}

}  // namespace

struct Muchas::Estado {
  struct Imp {
    int puerto = 0;
    int lfd = -1;
    ModoMuchas modo = ModoMuchas::sana;
    std::atomic<int64_t> contestadas{0};
  };
  struct Conn {
    int fd = -1;
    int imp = 0;
    std::string entrada;
    std::string salida;
    bool cerrarTrasEscribir = false;
    bool esperando = false;  // una respuesta lenta en el temporizador
  };

  int ep = -1;
  int ev = -1;
  std::chrono::milliseconds demora{2000};
  std::vector<std::unique_ptr<Imp>> imps;

  std::mutex mu;
  std::vector<std::pair<int, ModoMuchas>> cambios;  // protegido por mu
  bool parar = false;                               // protegido por mu

  // Solo del hilo del servidor.
  uint64_t proximoId = 1;
  std::unordered_map<uint64_t, Conn> conns;
  struct Lenta {
    uint64_t id;
    std::string respuesta;
    bool consulta;
  };
  std::multimap<Reloj::time_point, Lenta> lentas;

  void cerrar(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    ::close(it->second.fd);
    conns.erase(it);
  }

  void escribir(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    while (!c.salida.empty()) {
      ssize_t n = ::send(c.fd, c.salida.data(), c.salida.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.salida.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLOUT;
        e.data.u64 = id;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
        return;
      }
      cerrar(id);
      return;
    }
    if (c.cerrarTrasEscribir) {
      cerrar(id);
      return;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = id;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
  }

  void aceptar(int i) {
    Imp& imp = *imps[static_cast<size_t>(i)];
    for (;;) {
      int fd = ::accept4(imp.lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const uint64_t id = proximoId++;
      conns[id] = Conn{fd, i, {}, {}, false, false};
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = id;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
  }

  void leer(uint64_t id, std::atomic<int64_t>& recibidas) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(it->second.fd, buf, sizeof buf, 0);
      if (n > 0) {
        it->second.entrada.append(buf, static_cast<size_t>(n));
        if (it->second.entrada.size() > kMaxPeticion) return cerrar(id);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return cerrar(id);
    }
    Conn& c = it->second;
    for (;;) {
      const size_t fin = c.entrada.find("\r\n\r\n");
      if (fin == std::string::npos) return;
      const std::string cab = c.entrada.substr(0, fin);
      c.entrada.erase(0, fin + 4);
      ++recibidas;
      Imp& imp = *imps[static_cast<size_t>(c.imp)];
      if (imp.modo == ModoMuchas::muda || c.esperando) continue;
      const bool cerrarla = cab.find("Connection: close") != std::string::npos ||
                            cab.find("connection: close") != std::string::npos;
      const bool consulta = cab.rfind("GET /printer/objects/query", 0) == 0;
      std::string r = consulta ? respuesta(200, cuerpoEstado(c.imp, Reloj::now()), cerrarla)
                               : respuesta(404, "{\"error\":\"no existe\"}", cerrarla);
      c.cerrarTrasEscribir = cerrarla;
      if (imp.modo == ModoMuchas::lenta) {
        c.esperando = true;
        lentas.emplace(Reloj::now() + demora, Lenta{id, std::move(r), consulta});
        continue;
      }
      if (consulta) ++imp.contestadas;
      c.salida += r;
      escribir(id);
      if (conns.find(id) == conns.end()) return;
    }
  }

  void aplicar(int i, ModoMuchas m) {
    Imp& imp = *imps[static_cast<size_t>(i)];
    if (m == ModoMuchas::rechaza && imp.lfd >= 0) {
      ::close(imp.lfd);
      imp.lfd = -1;
      std::vector<uint64_t> suyas;
      for (const auto& [id, c] : conns)
        if (c.imp == i) suyas.push_back(id);
      for (uint64_t id : suyas) cerrar(id);
    } else if (m != ModoMuchas::rechaza && imp.lfd < 0) {
      imp.lfd = escuchar(imp.puerto);
      if (imp.lfd >= 0) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = kMarcaEscucha | static_cast<uint64_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, imp.lfd, &e);
      }
    }
    imp.modo = m;
  }

  void correr(std::atomic<int64_t>& recibidas) {
    epoll_event evs[256];
    for (;;) {
      int espera = -1;
      if (!lentas.empty()) {
        auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(lentas.begin()->first -
                                                                           Reloj::now());
        espera = static_cast<int>(std::max<int64_t>(0, falta.count()));
      }
      int n = ::epoll_wait(ep, evs, 256, espera);
      for (int k = 0; k < n; ++k) {
        const uint64_t d = evs[k].data.u64;
        if (d == kEvento) {
          uint64_t x;
          (void)!::read(ev, &x, sizeof x);
          std::vector<std::pair<int, ModoMuchas>> cs;
          {
            std::lock_guard<std::mutex> g(mu);
            if (parar) return;
            cs.swap(cambios);
          }
          for (auto [i, m] : cs) aplicar(i, m);
        } else if (d & kMarcaEscucha) {
          aceptar(static_cast<int>(d & ~kMarcaEscucha));
        } else {
          if (evs[k].events & (EPOLLERR | EPOLLHUP)) {
            cerrar(d);
            continue;
          }
          if (evs[k].events & EPOLLOUT) escribir(d);
          if (evs[k].events & EPOLLIN) leer(d, recibidas);
        }
      }
      const auto ahora = Reloj::now();
      while (!lentas.empty() && lentas.begin()->first <= ahora) {
        Lenta l = std::move(lentas.begin()->second);
        lentas.erase(lentas.begin());
        auto it = conns.find(l.id);
        if (it == conns.end()) continue;
        it->second.esperando = false;
        it->second.salida += l.respuesta;
        if (l.consulta) ++imps[static_cast<size_t>(it->second.imp)]->contestadas;
        escribir(l.id);
      }
    }
  }
};

Muchas::Muchas() : e_(std::make_shared<Estado>()) {}

Muchas::~Muchas() { stop(); }

bool Muchas::start(int n, std::chrono::milliseconds demora) {
  e_->demora = demora;
  e_->ep = ::epoll_create1(EPOLL_CLOEXEC);
  e_->ev = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (e_->ep < 0 || e_->ev < 0) return false;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kEvento;
  ::epoll_ctl(e_->ep, EPOLL_CTL_ADD, e_->ev, &e);
  for (int i = 0; i < n; ++i) {
    auto imp = std::make_unique<Estado::Imp>();
    imp->lfd = escuchar(0);
    if (imp->lfd < 0) return false;
    imp->puerto = puertoDe(imp->lfd);
    epoll_event a{};
    a.events = EPOLLIN;
    a.data.u64 = kMarcaEscucha | static_cast<uint64_t>(i);
    ::epoll_ctl(e_->ep, EPOLL_CTL_ADD, imp->lfd, &a);
    puertos_.push_back(imp->puerto);
    e_->imps.push_back(std::move(imp));
  }
  hilo_ = std::thread([e = e_, this] { e->correr(recibidas_); });
  return true;
}

void Muchas::stop() {
  if (!hilo_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(e_->mu);
    e_->parar = true;
  }
  uint64_t uno = 1;
  (void)!::write(e_->ev, &uno, sizeof uno);
  hilo_.join();
  for (auto& [id, c] : e_->conns) ::close(c.fd);
  e_->conns.clear();
  for (auto& imp : e_->imps)
    if (imp->lfd >= 0) ::close(imp->lfd);
  ::close(e_->ep);
  ::close(e_->ev);
}

Printer Muchas::impresora(int i) const {
  Printer p;
  p.id = "m" + std::to_string(i);
  p.nombre = "Klipper " + std::to_string(i + 1);
  p.tipo = "klipper";
  p.host = "127.0.0.1";
  p.port = port(i);
  return p;
}

void Muchas::modo(int i, ModoMuchas m) {
  {
    std::lock_guard<std::mutex> g(e_->mu);
    e_->cambios.emplace_back(i, m);
  }
  uint64_t uno = 1;
  (void)!::write(e_->ev, &uno, sizeof uno);
}

int64_t Muchas::contestadas(int i) const {
  return e_->imps[static_cast<size_t>(i)]->contestadas.load();
}

}  // namespace sim
