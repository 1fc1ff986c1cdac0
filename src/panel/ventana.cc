#include "panel/ventana.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/tarea.h"

extern char** environ;

namespace {

bool esArchivo(const std::string& ruta) {
  struct stat st {};
  return stat(ruta.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string buscarEnPath(const std::string& nombre) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string p(path);
  size_t inicio = 0;
  while (inicio <= p.size()) {
    size_t fin = p.find(':', inicio);
    std::string dir = p.substr(inicio, fin == std::string::npos ? std::string::npos : fin - inicio);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + nombre;
    if (esArchivo(cand) && access(cand.c_str(), X_OK) == 0) return cand;
    if (fin == std::string::npos) break;
    inicio = fin + 1;
  }
  return "";
}

// Lanza el programa y deja una tarea que lo espera, para que no quede zombi.
bool lanzarPrograma(const std::string& programa, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(programa.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // El navegador vive más que el puente: no debe heredar el socket del panel (httplib no lo marca
  // para cerrarse al exec), o un puente reiniciado encontraría el puerto tomado por el navegador.
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addclosefrom_np(&acciones, 3);
  // Lo que el navegador escribe (avisos de GPU, de D-Bus) no es del puente: no va a su terminal.
  posix_spawn_file_actions_addopen(&acciones, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&acciones, 2, "/dev/null", O_WRONLY, 0);
  // El puente ignora SIGPIPE; el programa lanzado arranca con las señales como siempre.
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  sigset_t porOmision, ninguna;
  sigemptyset(&porOmision);
  sigaddset(&porOmision, SIGPIPE);
  sigemptyset(&ninguna);
  posix_spawnattr_setsigdefault(&atributos, &porOmision);
  posix_spawnattr_setsigmask(&atributos, &ninguna);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, programa.c_str(), &acciones, &atributos, argv.data(), environ);
  posix_spawnattr_destroy(&atributos);
  posix_spawn_file_actions_destroy(&acciones);
  if (rc != 0) return false;
  lanzar([pid] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
  return true;
}

}  // namespace

std::vector<std::string> navegadores() {
  std::vector<std::string> r;
  for (const char* n : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser",
                        "microsoft-edge", "brave-browser"}) {
    std::string ruta = buscarEnPath(n);
    if (!ruta.empty()) r.push_back(ruta);
  }
  const char* propio = std::getenv("QUOBEL_NAVEGADOR");
  if (propio != nullptr && *propio != '\0') r.insert(r.begin(), propio);
  return r;
}

namespace {

std::vector<std::string> argumentosVentana(const std::string& direccion,
                                           const std::string& dataDir) {
  std::string perfil =
      dataDir.empty() || dataDir.back() == '/' ? dataDir + "ventana" : dataDir + "/ventana";
  return {"--app=" + direccion, "--user-data-dir=" + perfil,  "--window-size=1240,880",
          "--no-first-run",     "--no-default-browser-check", "--class=quobel-taller"};
}

// posix_spawn no siempre avisa que el exec falló (bajo qemu-user da 0): se revisa antes.
bool arrancar(const std::string& programa, const std::vector<std::string>& args) {
  return esArchivo(programa) && access(programa.c_str(), X_OK) == 0 &&
         lanzarPrograma(programa, args);
}

}  // namespace

bool abrirVentana(const std::string& direccion, const std::string& dataDir) {
  const std::vector<std::string> args = argumentosVentana(direccion, dataDir);
  for (const std::string& n : navegadores())
    if (arrancar(n, args)) return true;
  return false;
}

void openPanel(int puerto, const std::string& dataDir, bool comoRoot) {
  const char* no = std::getenv("QUOBEL_NO_BROWSER");
  if (no != nullptr && *no != '\0') return;
  std::string direccion = "http://localhost:" + std::to_string(puerto) + "/";
  if (comoRoot) {
    // Solo el programa que el operador nombró: puede ser uno suyo que baje de root antes de abrir.
    const char* propio = std::getenv("QUOBEL_NAVEGADOR");
    if (propio != nullptr && *propio != '\0' &&
        arrancar(propio, argumentosVentana(direccion, dataDir)))
      return;
    std::printf(
        "El puente corre como root y no abre ventanas así. Abre %s en el navegador de tu "
        "usuario.\n",
        direccion.c_str());
    std::fflush(stdout);
    return;
  }
  if (abrirVentana(direccion, dataDir)) return;
  std::string xdg = buscarEnPath("xdg-open");
  if (!xdg.empty()) lanzarPrograma(xdg, {direccion});
}
