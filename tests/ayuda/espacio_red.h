// ayuda/espacio_red.h: dos espacios de red (ip netns) creados por la prueba y unidos por un par
// veth creado dentro de ellos: "puente" (donde corre el código del puente) e "impresoras" (donde
// escuchan los simuladores), con direcciones privadas que solo existen ahí. Nada toca las
// interfaces de la compu.
//
// Uso: al empezar el programa de pruebas, con un solo hilo, armar() crea los espacios y mete el
// hilo principal en "puente"; todo hilo o socket que se cree después queda ahí. enImpresoras(fn)
// corre fn en un hilo que entra en "impresoras": lo que fn arranque (servidores y sus hilos) queda
// en ese espacio. desarmar() borra los espacios; al arrancar se borran los que dejó una corrida
// anterior que murió (su pid ya no existe). Hace falta ser root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ayuda {

class EspacioRed {
 public:
  // Prefijo de los nombres: "qtd<pid>p" y "qtd<pid>i".
  static constexpr const char* kPrefijo = "qtd";

  // Corre `ip` con esos argumentos (sin shell); true si terminó con 0.
  static bool ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pa;
    for (std::string& a : argv) pa.push_back(a.data());
    pa.push_back(nullptr);
    posix_spawn_file_actions_t acc;
    posix_spawn_file_actions_init(&acc);
    posix_spawn_file_actions_addopen(&acc, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "ip", &acc, nullptr, pa.data(), environ);
    posix_spawn_file_actions_destroy(&acc);
    if (rc != 0) return false;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }

  // Borra los espacios de corridas anteriores cuyo proceso ya no vive.
  static void limpiarViejos() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
      std::string n = e.path().filename().string();
      if (n.rfind(kPrefijo, 0) != 0 || n.size() < 5) continue;
      std::string num = n.substr(3, n.size() - 4);
      char* fin = nullptr;
      long pid = std::strtol(num.c_str(), &fin, 10);
      if (fin == num.c_str() || *fin != '\0') continue;
      if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ip({"netns", "del", n});
    }
  }

  // Hilos del proceso (en Linux, entradas de /proc/self/task).
  static int hilos() {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         it != std::filesystem::directory_iterator(); ++it)
      n++;
    return n;
  }

  // Entra el hilo que llama en un espacio; false si no se pudo.
  static bool entrar(const std::string& nombre) {
    int fd = open(("/run/netns/" + nombre).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
  }

  // Crea los espacios y mete el hilo principal en "puente". Devuelve un texto vacío si todo
  // salió bien, o por qué no se puede (la prueba se salta: sin root o sin `ip`).
  // `puente`: dirección con su máscara del lado del puente; `impresoras`: las del otro lado.
  std::string armar(const std::string& puente, const std::vector<std::string>& impresoras) {
    if (geteuid() != 0) return "hace falta root para crear espacios de red";
    if (!ip({"-V"})) return "falta el programa ip (iproute2)";
    // Si ya hubiera otro hilo, podría quedar en el espacio de la compu y mandar tráfico ahí.
    if (hilos() != 1) {
      std::fprintf(stderr, "EspacioRed: armar() con %d hilos\n", hilos());
      std::abort();
    }
    limpiarViejos();
    std::string pid = std::to_string(getpid());
    p_ = kPrefijo + pid + "p";
    i_ = kPrefijo + pid + "i";
    bool ok =
        ip({"netns", "add", p_}) && ip({"netns", "add", i_}) &&
        ip({"-n", p_, "link", "add", "vp", "type", "veth", "peer", "name", "vi", "netns", i_}) &&
        ip({"-n", p_, "addr", "add", puente, "dev", "vp"});
    for (const std::string& d : impresoras)
      ok = ok && ip({"-n", i_, "addr", "add", d, "dev", "vi"});
    for (const std::string& n : {p_, i_}) {
      const char* dev = n == p_ ? "vp" : "vi";
      ok = ok && ip({"-n", n, "link", "set", "lo", "up"}) &&
           ip({"-n", n, "link", "set", dev, "up"}) &&
           // Broadcast y multicast salen por la veth; no hay más rutas que esa.
           ip({"-n", n, "route", "add", "default", "dev", dev});
    }
    if (!ok || !entrar(p_)) {
      std::fprintf(stderr, "EspacioRed: no se pudieron armar los espacios\n");
      desarmar();
      std::abort();
    }
    // Las direcciones nuevas pasan por DAD en IPv6; en IPv4 quedan listas enseguida.
    return "";
  }

  void desarmar() {
    if (!p_.empty()) ip({"netns", "del", p_});
    if (!i_.empty()) ip({"netns", "del", i_});
    p_.clear();
    i_.clear();
  }

  // Corre fn en un hilo dentro de "impresoras" y lo espera.
  void enImpresoras(const std::function<void()>& fn) const {
    bool entro = false;
    std::thread t([&] {
      entro = entrar(i_);
      if (entro) fn();
    });
    t.join();
    if (!entro) std::abort();  // nunca correr simuladores en otro espacio que el pedido
  }

  // Si el hilo que llama está en "puente" (y los espacios existen).
  bool dentro() const {
    struct stat mio {};
    struct stat suyo {};
    return !p_.empty() && ::stat("/proc/thread-self/ns/net", &mio) == 0 &&
           ::stat(("/run/netns/" + p_).c_str(), &suyo) == 0 && mio.st_dev == suyo.st_dev &&
           mio.st_ino == suyo.st_ino;
  }

  const std::string& puente() const { return p_; }
  const std::string& impresoras() const { return i_; }

 private:
  std::string p_, i_;
};

}  // namespace ayuda
