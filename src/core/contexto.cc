#include "core/contexto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/archivos.h"
#include "core/util.h"

Contexto::Contexto(Ajustes ajustes) : aj(std::move(ajustes)), reloj([] { return ::nowMs(); }) {
  cfg = loadCfg();
}

Config Contexto::loadCfg() const {
  std::ifstream f(aj.cfgPath, std::ios::binary);
  if (!f) return Config();
  std::stringstream ss;
  ss << f.rdbuf();
  return configDeTexto(ss.str());
}

void Contexto::saveCfg() {
  std::lock_guard<std::mutex> l(cfgMu);
  std::string texto = configTexto(cfg);
  // Se escribe a un archivo nuevo de la misma carpeta y se renombra encima: un corte de luz a
  // mitad de la escritura deja el config.json anterior entero, nunca uno vacío o cortado.
  std::string tmp = aj.cfgPath + ".nuevo";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  bool ok = escribirTodo(fd, texto) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), aj.cfgPath.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  // Que el renombre también sobreviva a un corte.
  std::string carpeta = aj.cfgPath.substr(0, aj.cfgPath.find_last_of('/') + 1);
  int dfd = ::open(carpeta.empty() ? "." : carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::vector<Printer> Contexto::printers() const {
  std::lock_guard<std::mutex> l(cfgMu);
  return cfg.printers;
}

std::optional<Session> Contexto::sesion() const {
  std::lock_guard<std::mutex> l(cfgMu);
  return cfg.session;
}
