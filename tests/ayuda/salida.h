// ayuda/salida.h: capturar lo que el propio proceso de pruebas escribe en la salida estándar
// (logf, el modo orca) mientras dura un bloque. No pongas aserciones dentro del bloque: sus
// mensajes también irían a parar a la captura.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ayuda/carpeta.h"

namespace ayuda {

class CapturaSalida {
 public:
  CapturaSalida() : ruta_(carpeta_ / "salida.txt") {
    std::fflush(stdout);
    guardada_ = ::dup(STDOUT_FILENO);
    int fd = ::open(ruta_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (guardada_ < 0 || fd < 0) std::abort();
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CapturaSalida() { terminar(); }
  CapturaSalida(const CapturaSalida&) = delete;
  CapturaSalida& operator=(const CapturaSalida&) = delete;

  // Devuelve la salida estándar a su lugar y da lo capturado.
  std::string terminar() {
    if (guardada_ >= 0) {
      std::fflush(stdout);
      ::dup2(guardada_, STDOUT_FILENO);
      ::close(guardada_);
      guardada_ = -1;
      texto_ = leerArchivo(ruta_);
    }
    return texto_;
  }

 private:
  CarpetaTemporal carpeta_;
  std::string ruta_;
  int guardada_ = -1;
  std::string texto_;
};

}  // namespace ayuda
