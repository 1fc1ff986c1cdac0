#include "slicing/programa.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/temporal.h"

extern char** environ;

namespace {

using Reloj = std::chrono::steady_clock;

void guardar(std::string& salida, const char* datos, size_t n) {
  salida.append(datos, n);
  // Se recorta por bloques para no mover la cadena en cada lectura.
  if (salida.size() > 2 * kSalidaMax) salida.erase(0, salida.size() - kSalidaMax);
}

int estadoDe(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return -1;
}

// Recoge al hijo, reintentando si una señal interrumpe la espera.
int recoger(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return estadoDe(st);
}

}  // namespace

Corrida correrPrograma(const std::vector<std::string>& args, std::chrono::milliseconds limite) {
  Corrida r;
  if (args.empty()) {
    r.error = textoErrno(EINVAL);
    return r;
  }
  const Reloj::time_point fin = Reloj::now() + limite;
  // posix_spawn no siempre avisa que el exec falló (bajo qemu-user el hijo sale con 127 y la
  // llamada da 0): un programa que no está o no se puede ejecutar se dice antes de lanzarlo.
  if (::access(args[0].c_str(), X_OK) != 0) {
    r.error = textoErrno(errno);
    return r;
  }

  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0) {
    r.error = textoErrno(errno);
    return r;
  }

  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
  // dup2 deja los descriptores nuevos sin O_CLOEXEC; la punta de lectura se cierra sola al exec.
  posix_spawn_file_actions_adddup2(&acciones, tubo[1], 1);
  posix_spawn_file_actions_adddup2(&acciones, tubo[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t vacio, todas;
  sigemptyset(&vacio);
  sigfillset(&todas);
  // El puente ignora SIGPIPE y puede tener señales bloqueadas en este hilo: el hijo no lo hereda.
  posix_spawnattr_setsigmask(&attr, &vacio);
  posix_spawnattr_setsigdefault(&attr, &todas);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int e = posix_spawn(&pid, args[0].c_str(), &acciones, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&attr);
  ::close(tubo[1]);
  if (e != 0) {
    ::close(tubo[0]);
    r.error = textoErrno(e);
    return r;
  }
  r.arranco = true;

  bool terminado = false;  // el hijo ya se recogió
  bool cerrada = false;    // ya no se lee la tubería
  char buf[16384];
  auto leer = [&]() -> bool {  // false: fin de la tubería o nada más que leer
    for (;;) {
      ssize_t n = ::read(tubo[0], buf, sizeof buf);
      if (n > 0) {
        guardar(r.salida, buf, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  };
  while (!(terminado && cerrada)) {
    if (!terminado) {
      int st = 0;
      pid_t w = ::waitpid(pid, &st, WNOHANG);
      // ECHILD: alguien más lo recogió (SIGCHLD ignorado); terminó, aunque sin estado que leer.
      if (w == pid || (w < 0 && errno == ECHILD)) {
        terminado = true;
        r.codigo = w == pid ? estadoDe(st) : 0;
        if (!cerrada) {
          // Lo que el hijo escribió antes de salir ya está en la tubería. No se espera más: un
          // nieto que heredó la tubería podría tenerla abierta para siempre.
          ::fcntl(tubo[0], F_SETFL, ::fcntl(tubo[0], F_GETFL) | O_NONBLOCK);
          for (int i = 0; i < 64 && leer(); ++i) {
          }
          cerrada = true;
        }
        continue;
      }
    }
    auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now()).count();
    if (queda <= 0) {
      r.vencido = true;
      break;
    }
    // Se despierta a menudo para notar que el hijo terminó aunque la tubería siga abierta.
    int espera = static_cast<int>(std::min<int64_t>(queda, cerrada ? 20 : 200));
    if (cerrada) {
      ::poll(nullptr, 0, espera);
      continue;
    }
    struct pollfd p = {tubo[0], POLLIN, 0};
    int n = ::poll(&p, 1, espera);
    if (n < 0 && errno != EINTR) cerrada = true;
    if (n > 0 && !leer()) cerrada = true;
  }
  ::close(tubo[0]);

  if (r.vencido) {
    // Todo el grupo: el programa y lo que haya lanzado. Después se lo recoge.
    ::kill(-pid, SIGKILL);
    recoger(pid);
  }
  if (r.salida.size() > kSalidaMax) r.salida.erase(0, r.salida.size() - kSalidaMax);
  return r;
}
