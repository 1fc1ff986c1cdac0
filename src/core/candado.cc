#include "core/candado.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/archivos.h"
#include "core/util.h"

Error tomarCarpeta(const std::string& carpeta) {
  const std::string ruta = carpeta + "/puente.lock";
  // Sin O_TRUNC: si otro lo tiene, su número queda como estaba. O_CLOEXEC: el laminador y el
  // navegador que lanza el puente no se llevan el lock.
  const int fd = ::open(ruta.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fallo("No se pudo abrir " + ruta + ": " + textoErrno(errno) + ".");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (e != EWOULDBLOCK)
      return Error::fallo("No se pudo tomar la carpeta de datos " + carpeta + ": " + textoErrno(e) +
                          ".");
    std::string pid = recortar(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    return Error::fallo("Ya hay otro puente usando la carpeta de datos " + carpeta +
                        (pid.empty() ? std::string() : " (proceso " + pid + ")") +
                        ": ciérralo antes de abrir otro, o usa otra carpeta con QUOBEL_DIR.");
  }
  const std::string propio = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, propio.data(), propio.size(), 0);
  // El descriptor queda abierto a propósito hasta que el proceso termine.
  return Error::bien();
}
