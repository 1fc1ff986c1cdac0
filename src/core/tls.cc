/*
 * Opens and runs TLS client connections over TCP sockets, with deadlines on every wait.
 * ContextoTls holds the shared OpenSSL settings and a small LRU of sessions keyed by server name,
 * which OpenSSL fills through nuevaSesion as handshakes finish. ConexionTls::abrir resolves and
 * connects without blocking, then attaches a session stored for the same name so the handshake can
 * resume it. Reads and writes call OpenSSL under sslMu_ and, on WANT_READ or WANT_WRITE, release
 * it and wait in esperar until the socket is ready or the deadline passes. cerrar sets cerrada_
 * and shuts the socket down, so every later or pending call fails.
 */
#include "core/tls.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/util.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// New-session callback. It finds the context through the CTX app data and the server name through
// the SSL app data that abrir sets. Returning 1 tells OpenSSL that the callback keeps the
// reference it was given, which guardar later frees.
int nuevaSesion(SSL* ssl, SSL_SESSION* s) {
  auto* c = static_cast<ContextoTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  const char* nombre = static_cast<const char*>(SSL_get_app_data(ssl));
  if (!c || !nombre) return 0;
  c->guardar(nombre, s);
  return 1;  // la referencia queda en el contexto
}

// Reports the oldest queued OpenSSL error and clears the rest, so a later call does not report an
// error left over from this one.
std::string errorSsl() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "error de TLS";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool esIp(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Turns a deadline into a poll timeout: -1 (no limit) for time_point::max, 0 if it already passed,
// and at most 60000 ms. With 90 s left poll gets 60000; esperar then returns without error and its
// caller retries the SSL call and waits again.
int msHasta(Reloj::time_point hasta) {
  if (hasta == Reloj::time_point::max()) return -1;
  auto ms = duration_cast<milliseconds>(hasta - Reloj::now()).count();
  if (ms <= 0) return 0;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

std::string direccion(const std::string& host, int64_t puerto) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(puerto);
  return host + ":" + std::to_string(puerto);
}

ContextoTls::ContextoTls(bool maxTls12) : ctx_(SSL_CTX_new(TLS_client_method())) {
  if (!ctx_) std::abort();
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  if (maxTls12) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  // Partial writes let SSL_write return after sending part of a chunk; escribir advances past what
  // was sent and retries with the rest.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // With the internal store off, sessions are kept only through nuevaSesion in sesiones_.
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx_, nuevaSesion);
  // Lets nuevaSesion get back to this object from inside an OpenSSL callback.
  SSL_CTX_set_app_data(ctx_, this);
}

ContextoTls::~ContextoTls() {
  for (auto& [n, s] : sesiones_) SSL_SESSION_free(s);
  SSL_CTX_free(ctx_);
}

SSL_SESSION* ContextoTls::sesion(const std::string& nombre) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = sesiones_.begin(); it != sesiones_.end(); ++it) {
    if (it->first != nombre) continue;
    // Moves the hit to the front, so the least recently used entry stays at the back for guardar
    // to drop.
    sesiones_.splice(sesiones_.begin(), sesiones_, it);
    // The extra reference belongs to the caller; abrir releases it after SSL_set_session.
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }
  return nullptr;
}

void ContextoTls::guardar(const std::string& nombre, SSL_SESSION* s) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = sesiones_.begin(); it != sesiones_.end(); ++it) {
    if (it->first != nombre) continue;
    // A newer session for the same name replaces the old one, so each name appears at most once.
    SSL_SESSION_free(it->second);
    sesiones_.erase(it);
    break;
  }
  sesiones_.emplace_front(nombre, s);
  // Keeps at most 4 entries: a fifth name frees and drops the back, least recently used one.
  while (sesiones_.size() > 4) {
    SSL_SESSION_free(sesiones_.back().second);
    sesiones_.pop_back();
  }
}

std::shared_ptr<ConexionTls> ConexionTls::abrir(ContextoTls& ctx, const std::string& host,
                                                int64_t puerto, const std::string& nombreServidor,
                                                milliseconds limite, FalloAbrir& fallo,
                                                bool conSaludo) {
  // One deadline covers name lookup, every connect attempt and the handshake.
  const auto hasta = Reloj::now() + limite;
  const std::string dir = direccion(host, puerto);
  fallo = FalloAbrir{};
  addrinfo pista{};
  pista.ai_socktype = SOCK_STREAM;
  // The first lookup accepts only a numeric address, so an IP never reaches the system resolver.
  pista.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* lista = nullptr;
  const std::string serv = std::to_string(puerto);
  if (getaddrinfo(host.c_str(), serv.c_str(), &pista, &lista) != 0) {
    // Un nombre: las impresoras se cargan con su IP, así que la consulta al sistema es rara.
    pista.ai_flags = AI_NUMERICSERV;
    if (getaddrinfo(host.c_str(), serv.c_str(), &pista, &lista) != 0 || !lista) {
      fallo.frase = "No se pudo conectar a " + dir + ": no se encontró el equipo";
      fallo.alcance = true;
      return nullptr;
    }
  }
  int fd = -1;
  int err = 0;
  // Tries each address in order. The shared deadline bounds them all, and err keeps the result of
  // the last one tried.
  for (addrinfo* a = lista; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    err = 0;
    // A non-blocking connect usually answers EINPROGRESS; once the socket is writable, SO_ERROR
    // holds the real result.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, msHasta(hasta));
        if (n <= 0) {
          err = ETIMEDOUT;
        } else {
          socklen_t l = sizeof err;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
        }
      }
    }
    // Stops at the first socket that connected; every failed socket is closed before the next try.
    if (err == 0) break;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(lista);
  if (fd < 0) {
    // Refused, timed out and unreachable count as alcance; any other errno only fills the message.
    fallo.alcance =
        err == ECONNREFUSED || err == ETIMEDOUT || err == ENETUNREACH || err == EHOSTUNREACH;
    if (err == ECONNREFUSED)
      fallo.frase = "No se pudo conectar a " + dir + ": conexión rechazada";
    else if (err == ETIMEDOUT)
      fallo.frase = dir + " no respondió a tiempo (timeout)";
    else if (err == ENETUNREACH || err == EHOSTUNREACH)
      fallo.frase = "No se pudo conectar a " + dir + ": equipo inalcanzable";
    else
      fallo.frase = "No se pudo conectar a " + dir + ": " + std::strerror(err);
    return nullptr;
  }
  int uno = 1;
  // Turns off Nagle's delay so small messages are sent right away.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
  SSL* ssl = SSL_new(ctx.ctx());
  SSL_set_fd(ssl, fd);
  // Sin nombre propio, el del host si es un nombre: a una IP no se le manda SNI.
  const std::string nombre = nombreServidor.empty() ? host : nombreServidor;
  if (!nombre.empty() && !esIp(nombre)) SSL_set_tlsext_host_name(ssl, nombre.c_str());
  // The name lives on the heap because the SSL keeps only its char pointer for nuevaSesion.
  // nombre_ owns it, and the destructor frees ssl_ in its body, before the members, so the pointer
  // outlives the SSL.
  auto* guardado = new std::string(nombre);
  SSL_set_app_data(ssl, guardado->c_str());
  // If a session is stored for this name it is offered for resumption. SSL_set_session takes its
  // own reference, so the one from sesion is released.
  if (SSL_SESSION* s = ctx.sesion(nombre)) {
    SSL_set_session(ssl, s);
    SSL_SESSION_free(s);
  }
  std::shared_ptr<ConexionTls> c(new ConexionTls(fd, ssl, dir));
  c->nombre_.reset(guardado);
  // On a failed handshake c is destroyed here, which frees the SSL and closes the socket.
  if (conSaludo && !c->saludar(duration_cast<milliseconds>(hasta - Reloj::now()), fallo))
    return nullptr;
  return c;
}

bool ConexionTls::saludar(milliseconds limite, FalloAbrir& fallo) {
  const auto hasta = Reloj::now() + limite;
  // sslMu_ is held for the whole handshake, including its waits on the socket.
  std::lock_guard<std::mutex> l(sslMu_);
  ERR_clear_error();
  for (;;) {
    int r = SSL_connect(ssl_);
    if (r == 1) return true;
    int e = SSL_get_error(ssl_, r);
    // The handshake needs the socket readable or writable; it polls for that and retries until the
    // deadline.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      if (::poll(&p, 1, msHasta(hasta)) <= 0) {
        fallo.frase = dir_ + " no completó el saludo TLS a tiempo (timeout)";
        fallo.alcance = true;
        return false;
      }
      continue;
    }
    fallo.frase =
        "Falló el saludo TLS con " + dir_ + ": " +
        (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN ? "cerró la conexión" : errorSsl());
    ERR_clear_error();
    return false;
  }
}

ConexionTls::~ConexionTls() {
  SSL_free(ssl_);
  ::close(fd_);
}

void ConexionTls::plazo(Reloj::time_point hasta) {
  std::lock_guard<std::mutex> l(plazoMu_);
  plazoLeer_ = plazoEscribir_ = hasta;
}
void ConexionTls::plazoLectura(Reloj::time_point hasta) {
  std::lock_guard<std::mutex> l(plazoMu_);
  plazoLeer_ = hasta;
}
void ConexionTls::plazoEscritura(Reloj::time_point hasta) {
  std::lock_guard<std::mutex> l(plazoMu_);
  plazoEscribir_ = hasta;
}

void ConexionTls::sinAvance(std::chrono::milliseconds limite) {
  std::lock_guard<std::mutex> l(plazoMu_);
  sinAvance_ = limite;
}

// The wait ends at whichever comes first: the caller's deadline or now plus sinAvance_. Example:
// with no deadline and sinAvance_ at 30 s, the wait fails after 30 s with nothing to read or
// write.
Error ConexionTls::esperar(short eventos, Reloj::time_point hasta) {
  if (cerrada_) return Error::fallo("La conexión con " + dir_ + " está cerrada");
  {
    std::lock_guard<std::mutex> l(plazoMu_);
    if (sinAvance_.count() > 0) {
      const Reloj::time_point quieto = Reloj::now() + sinAvance_;
      if (quieto < hasta) hasta = quieto;
    }
  }
  pollfd p{fd_, eventos, 0};
  int n;
  // A signal interrupting poll does not count as a timeout; poll is called again.
  do {
    n = ::poll(&p, 1, msHasta(hasta));
  } while (n < 0 && errno == EINTR);
  // Checked again after the wait, because cerrar can run on another thread while this one polls.
  if (cerrada_) return Error::fallo("La conexión con " + dir_ + " está cerrada");
  // A zero from poll counts as a timeout only if the deadline really passed; otherwise it was the
  // 60 s cap in msHasta and the caller retries.
  if (n == 0) {
    if (hasta != Reloj::time_point::max() && Reloj::now() >= hasta)
      return Error::fallo("Se venció el plazo con " + dir_ + " (timeout)");
  }
  return Error::bien();
}

Error ConexionTls::escribir(std::string_view datos) {
  // Holds the whole write, so bytes from two writers never interleave. sslMu_ is taken only around
  // each SSL_write, which lets the reader run while this one waits.
  std::lock_guard<std::mutex> w(escrituraMu_);
  while (!datos.empty()) {
    if (cerrada_) return Error::fallo("La conexión con " + dir_ + " está cerrada");
    int r, e;
    {
      std::lock_guard<std::mutex> l(sslMu_);
      ERR_clear_error();
      // SSL_write takes an int length, so each call sends at most 1 MiB.
      int n = datos.size() > (1 << 20) ? (1 << 20) : static_cast<int>(datos.size());
      r = SSL_write(ssl_, datos.data(), n);
      e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    if (r > 0) {
      datos.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    // WANT_READ is also handled, since TLS may need to read before it can write.
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
      return Error::fallo("No se pudo escribir a " + dir_ + ": la conexión se cortó");
    Reloj::time_point hasta;
    {
      std::lock_guard<std::mutex> l(plazoMu_);
      hasta = plazoEscribir_;
    }
    Error ok = esperar(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, hasta);
    if (!ok.ok()) return ok;
  }
  return Error::bien();
}

Resultado<size_t> ConexionTls::leer(char* buf, size_t n) {
  for (;;) {
    if (cerrada_) return Resultado<size_t>::fallo("La conexión con " + dir_ + " está cerrada");
    int r, e;
    {
      std::lock_guard<std::mutex> l(sslMu_);
      ERR_clear_error();
      // The request is capped at 1 MiB so the size fits the int that SSL_read takes.
      r = SSL_read(ssl_, buf, n > (1 << 20) ? (1 << 20) : static_cast<int>(n));
      e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    if (r > 0) return static_cast<size_t>(r);
    // A clean close_notify and an abrupt close both end the read as the peer closing the
    // connection.
    if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL)
      return Resultado<size_t>::fallo(dir_ + " cerró la conexión");
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
      return Resultado<size_t>::fallo("No se pudo leer de " + dir_ + ": " + errorSsl());
    Reloj::time_point hasta;
    {
      std::lock_guard<std::mutex> l(plazoMu_);
      hasta = plazoLeer_;
    }
    Error ok = esperar(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, hasta);
    if (!ok.ok()) return Resultado<size_t>::fallo(ok.error());
  }
}

// Loops on leer until n bytes arrive. Example: n=10 with reads of 4 and then 6 bytes. A close or a
// deadline in between fails and leaves the bytes already read in buf.
Error ConexionTls::leerTodo(char* buf, size_t n) {
  while (n > 0) {
    Resultado<size_t> r = leer(buf, n);
    if (!r.ok()) return Error::fallo(r.error());
    buf += r.valor();
    n -= r.valor();
  }
  return Error::bien();
}

// Polls the kernel's unsent-byte count every 50 ms. The timer restarts each time the count
// shrinks, so only a queue that stays the same size for sinAvance fails. Example: 8000 bytes, then
// 8000 again for the whole limit, gives a timeout. If the ioctl fails, or the queue is empty, it
// returns success.
Error ConexionTls::vaciar(std::chrono::milliseconds sinAvance) {
  int anterior = -1;
  Reloj::time_point desde = Reloj::now();
  for (;;) {
    if (cerrada_) return Error::fallo("La conexión con " + dir_ + " está cerrada");
    int enCola = 0;
    if (::ioctl(fd_, SIOCOUTQ, &enCola) != 0 || enCola <= 0) return Error::bien();
    if (anterior < 0 || enCola < anterior) {
      anterior = enCola;
      desde = Reloj::now();
    } else if (Reloj::now() - desde >= sinAvance) {
      return Error::fallo("Se venció el plazo con " + dir_ + " (timeout)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void ConexionTls::cerrar() {
  // exchange makes every call after the first a no-op.
  if (cerrada_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

void ConexionTls::cerrarBien() {
  if (!cerrada_) {
    std::lock_guard<std::mutex> l(sslMu_);
    ERR_clear_error();
    // A single SSL_shutdown sends close_notify without waiting for the server's reply. Errors are
    // cleared so they do not reach the next errorSsl.
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  cerrar();
}

bool ConexionTls::retomada() {
  std::lock_guard<std::mutex> l(sslMu_);
  return SSL_session_reused(ssl_) == 1;
}
