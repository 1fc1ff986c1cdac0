// ayuda/proceso.h: correr un programa real con un entorno dado y leer lo que escribe.
// El programa va en su propio grupo de procesos; al destruirse el objeto se mata el grupo entero
// (también lo que el programa lanzó) y se espera, así ninguna prueba deja procesos vivos aunque
// falle una aserción. La salida estándar y la de errores se juntan en una sola, por líneas.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ayuda {

// Variables de entorno del hijo: solo estas (nada se hereda salvo lo que se copie a mano).
using Entorno = std::map<std::string, std::string>;

class Proceso {
 public:
  Proceso(const std::string& programa, const std::vector<std::string>& args,
          const Entorno& entorno) {
    int tubo[2];
    if (::pipe2(tubo, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t acciones;
    posix_spawn_file_actions_init(&acciones);
    posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&acciones, tubo[1], 1);
    posix_spawn_file_actions_adddup2(&acciones, tubo[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    // Que el hijo no herede señales ignoradas ni bloqueadas por el proceso de pruebas.
    sigset_t ninguna, todas;
    sigemptyset(&ninguna);
    sigfillset(&todas);
    posix_spawnattr_setsigmask(&attr, &ninguna);
    posix_spawnattr_setsigdefault(&attr, &todas);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv{programa};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pa;
    for (std::string& a : argv) pa.push_back(a.data());
    pa.push_back(nullptr);
    std::vector<std::string> env;
    for (const auto& [k, v] : entorno) env.push_back(k + "=" + v);
    std::vector<char*> pe;
    for (std::string& e : env) pe.push_back(e.data());
    pe.push_back(nullptr);
    int rc = posix_spawn(&pid_, programa.c_str(), &acciones, &attr, pa.data(), pe.data());
    posix_spawn_file_actions_destroy(&acciones);
    posix_spawnattr_destroy(&attr);
    ::close(tubo[1]);
    if (rc != 0) {
      ::close(tubo[0]);
      pid_ = -1;
      return;
    }
    lector_ = std::thread([this, fd = tubo[0]] { leer(fd); });
  }

  ~Proceso() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      if (!codigo_) {
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
      }
    }
    parar_ = true;
    if (lector_.joinable()) lector_.join();
  }
  Proceso(const Proceso&) = delete;
  Proceso& operator=(const Proceso&) = delete;

  bool arranco() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Todo lo que escribió hasta ahora.
  std::string salida() const {
    std::lock_guard<std::mutex> l(mu_);
    return salida_;
  }

  // Espera una línea completa que cumpla `pred`; la devuelve, o nada si vence el plazo.
  std::optional<std::string> esperarLinea(
      const std::function<bool(const std::string&)>& pred,
      std::chrono::milliseconds plazo = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    std::optional<std::string> hallada;
    cv_.wait_for(l, plazo, [&] {
      for (const std::string& linea : lineas_) {
        if (pred(linea)) {
          hallada = linea;
          return true;
        }
      }
      return cerrada_;
    });
    return hallada;
  }
  std::optional<std::string> esperarTexto(
      const std::string& contiene, std::chrono::milliseconds plazo = std::chrono::seconds(10)) {
    return esperarLinea([&](const std::string& l) { return l.find(contiene) != std::string::npos; },
                        plazo);
  }

  // Código de salida cuando el proceso termina dentro del plazo; -señal si lo mató una señal.
  // Al volver con el código, salida() ya tiene todo lo que escribió.
  std::optional<int> esperarFin(std::chrono::milliseconds plazo = std::chrono::seconds(10)) {
    if (codigo_) return codigo_;
    auto fin = std::chrono::steady_clock::now() + plazo;
    while (true) {
      int st = 0;
      struct rusage uso {};
      pid_t r = ::wait4(pid_, &st, WNOHANG, &uso);
      if (r == pid_) {
        codigo_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        pico_ = static_cast<int64_t>(uso.ru_maxrss) * 1024;
        // Que la salida quede leída entera antes de volver (si nada más tiene abierto el tubo).
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait_for(l, std::chrono::seconds(2), [this] { return cerrada_; });
        return codigo_;
      }
      if (std::chrono::steady_clock::now() >= fin) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Pico de memoria del proceso (y de lo que él esperó), en bytes; -1 antes de esperarFin.
  int64_t picoDeMemoria() const { return pico_; }

  // Mata solo al proceso (no a lo que lanzó) y lo espera.
  void matar() {
    if (pid_ <= 0 || codigo_) return;
    ::kill(pid_, SIGKILL);
    esperarFin(std::chrono::seconds(10));
  }

 private:
  void leer(int fd) {
    char buf[4096];
    std::string parcial;
    while (!parar_) {
      pollfd p{fd, POLLIN, 0};
      int listo = ::poll(&p, 1, 50);
      if (listo <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> l(mu_);
      salida_.append(buf, static_cast<size_t>(n));
      parcial.append(buf, static_cast<size_t>(n));
      for (size_t i; (i = parcial.find('\n')) != std::string::npos;) {
        lineas_.push_back(parcial.substr(0, i));
        parcial.erase(0, i + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> l(mu_);
    cerrada_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> codigo_;
  int64_t pico_ = -1;
  std::thread lector_;
  std::atomic<bool> parar_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string salida_;               // protegido por mu_
  std::vector<std::string> lineas_;  // protegido por mu_
  bool cerrada_ = false;             // protegido por mu_
};

}  // namespace ayuda
