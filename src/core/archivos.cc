/*
 * Whole-file reads and writes over raw descriptors. abrirComun is the shared gate: it opens
 * read-only and rejects folders and non-regular files before archivoLegible or leerArchivo look at
 * contents, and it closes the descriptor itself when it rejects, so callers close it only on
 * success. Reads and writes retry on EINTR, and every failure comes back as an errno that
 * textoErrno turns into a phrase.
 */
#include "core/archivos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

namespace {

// Lo que se reserva de una vez: un archivo enorme crece de a poco y no pide todo su tamaño de
// golpe en una compu de 32 bits.
constexpr int64_t kReservaMax = 64 * 1024 * 1024;

}  // namespace

namespace {

// Abre ruta para leer si es un archivo común: 0 con fd y st llenos, o el errno.
int abrirComun(const std::string& ruta, int& fd, struct stat& st) {
  // O_CLOEXEC keeps launched child processes from inheriting the descriptor.
  fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = 0;
  if (::fstat(fd, &st) != 0) {
    e = errno;
  } else if (S_ISDIR(st.st_mode)) {
    e = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    e = EINVAL;
  }
  // On any rejection the descriptor is closed here, so the caller must not use or close fd when e
  // is nonzero.
  if (e != 0) ::close(fd);
  return e;
}

}  // namespace

int archivoLegible(const std::string& ruta) {
  int fd = -1;
  struct stat st {};
  const int e = abrirComun(ruta, fd, st);
  if (e == 0) ::close(fd);
  return e;
}

int leerArchivo(const std::string& ruta, std::string& salida, int64_t limite) {
  int fd = -1;
  struct stat st {};
  if (int e = abrirComun(ruta, fd, st)) return e;
  // fallar closes the descriptor on each early error path below.
  auto fallar = [fd](int e) {
    ::close(fd);
    return e;
  };
  const int64_t tam = st.st_size;
  // The size_t check matters where size_t is 32 bits: a 5 GiB file could never fit in a string
  // there.
  if ((limite >= 0 && tam > limite) ||
      static_cast<uint64_t>(tam) > std::numeric_limits<size_t>::max())
    return fallar(EFBIG);
  std::string datos;
  // The reservation is capped at 64 MiB: a 200 MiB file reserves 64 MiB and the string grows past
  // that while appending.
  datos.reserve(static_cast<size_t>(std::min(tam, kReservaMax)));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fallar(errno);
    // End of file is whatever read reports, not st_size, so a file that shrank after fstat simply
    // comes back shorter.
    if (n == 0) break;
    datos.append(buf, static_cast<size_t>(n));
    // El archivo pudo crecer después de mirarlo.
    if (limite >= 0 && static_cast<int64_t>(datos.size()) > limite) return fallar(EFBIG);
  }
  ::close(fd);
  // salida is replaced only here, after a complete read; every error path leaves it untouched.
  salida = std::move(datos);
  return 0;
}

int escribirTodo(int fd, std::string_view datos) {
  size_t hecho = 0;
  while (hecho < datos.size()) {
    ssize_t n = ::write(fd, datos.data() + hecho, datos.size() - hecho);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that moves zero bytes would loop forever, so it is reported as EIO.
    if (n == 0) return EIO;
    hecho += static_cast<size_t>(n);
  }
  return 0;
}

std::string textoErrno(int e) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
      return "el disco está lleno";
    case EFBIG:
      return "el archivo es demasiado grande";
    case EROFS:
      return "el disco es de solo lectura";
    case EACCES:
    case EPERM:
      return "no hay permiso";
    case EIO:
      return "falló el disco";
    case ENOENT:
      return "no existe";
    case EISDIR:
      return "es una carpeta";
    default:
      // Any other code uses the system's generic message.
      return std::error_code(e, std::generic_category()).message();
  }
}

int escribirPrivado(const std::string& ruta, std::string_view datos, bool nuevo) {
  // nuevo adds O_EXCL so an existing file fails with EEXIST; otherwise O_TRUNC empties the
  // existing file in place. The 0600 mode applies only when the file is created.
  int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (nuevo ? O_EXCL : O_TRUNC), 0600);
  if (fd < 0) return errno;
  ::fchmod(fd, 0600);
  int e = escribirTodo(fd, datos);
  // A close error counts only when the write itself succeeded, since close can report a write that
  // failed late.
  if (::close(fd) != 0 && e == 0) e = errno;
  // On any failure the file is removed, including an existing file that was being replaced when
  // nuevo is false.
  if (e != 0) ::unlink(ruta.c_str());
  return e;
}
