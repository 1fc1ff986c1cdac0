#include "slicing/posproceso.h"

#include <unistd.h>

#include <cstdio>

void orcaMode(Contexto& ctx, Nube&, const std::string&) {
  std::optional<Session> s = ctx.sesion();
  if (!s || !s->user) {
    std::printf("quobel: entra a tu cuenta en el panel del puente primero.\n");
    return;
  }
  // TODO(taller): subir el archivo como trabajo nuevo.
  std::printf("quobel: este puente todavía no sube archivos desde Orca.\n");
}

std::string scriptLine() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string ruta = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  return "\"" + ruta + "\" orca";
}
