#include "core/contexto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/archivos.h"
#include "core/log.h"
#include "core/util.h"

namespace {

// El motivo de un errno del disco, dicho para el operador.
std::string motivoDisco(int e) {
  switch (e) {
    case EROFS:
      return "la carpeta de datos es de solo lectura";
    case EACCES:
    case EPERM:
      return "no hay permiso para escribir en la carpeta de datos";
    default:
      return textoErrno(e);
  }
}

}  // namespace

Contexto::Contexto(Ajustes ajustes) : aj(std::move(ajustes)), reloj([] { return ::nowMs(); }) {
  cfg = cargarAlArrancar();
}

Config Contexto::cargarAlArrancar() const {
  std::string texto;
  const int e = leerArchivo(aj.cfgPath, texto);
  if (e == ENOENT) return Config();
  std::optional<Config> leida;
  if (e == 0) leida = configSiEsValida(texto);
  if (leida) return std::move(*leida);
  // Un archivo que no se entiende (una coma de más al editarlo a mano) se aparta: el próximo
  // guardado lo pisaría y se perderían impresoras, perfiles, camas y totales.
  const std::string aparte = aj.cfgPath + ".malo-" + std::to_string(::nowMs());
  if (std::rename(aj.cfgPath.c_str(), aparte.c_str()) == 0) {
    logf("config.json no se pudo leer; quedó aparte como " + aparte + " y se empieza sin datos");
  } else {
    logf("config.json no se pudo leer ni apartar (" + motivoDisco(errno) +
         "); se empieza sin datos");
  }
  return Config();
}

Config Contexto::loadCfg() const {
  std::ifstream f(aj.cfgPath, std::ios::binary);
  if (!f) return Config();
  std::stringstream ss;
  ss << f.rdbuf();
  return configDeTexto(ss.str());
}

void Contexto::saveCfg() { (void)guardarCfg(); }

Error Contexto::guardarCfg() {
  std::string motivo;
  bool avisar = false;
  {
    std::lock_guard<std::mutex> l(cfgMu);
    motivo = escribirCfg();
    // Un aviso por motivo: un disco lleno no llena el registro con una línea por guardado.
    avisar = !motivo.empty() && motivo != motivoAvisado_;
    motivoAvisado_ = motivo;
  }
  if (motivo.empty()) return Error::bien();
  const std::string frase = "No se pudo guardar la configuración: " + motivo;
  if (avisar) logf(frase);
  return Error::fallo(frase);
}

std::string Contexto::escribirCfg() {
  std::string texto = configTexto(cfg);
  // Se escribe a un archivo nuevo de la misma carpeta y se renombra encima: un corte de luz a
  // mitad de la escritura deja el config.json anterior entero, nunca uno vacío o cortado.
  std::string tmp = aj.cfgPath + ".nuevo";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return motivoDisco(errno);
  ::fchmod(fd, 0600);
  int error = escribirTodo(fd, texto);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  if (error == 0 && std::rename(tmp.c_str(), aj.cfgPath.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(tmp.c_str());
    return motivoDisco(error);
  }
  // Que el renombre también sobreviva a un corte.
  std::string carpeta = aj.cfgPath.substr(0, aj.cfgPath.find_last_of('/') + 1);
  int dfd = ::open(carpeta.empty() ? "." : carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return "";
}

std::vector<Printer> Contexto::printers() const {
  std::lock_guard<std::mutex> l(cfgMu);
  return cfg.printers;
}

std::optional<Session> Contexto::sesion() const {
  std::lock_guard<std::mutex> l(cfgMu);
  return cfg.session;
}
