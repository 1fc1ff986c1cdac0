#include "core/temporal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/archivos.h"
#include "core/util.h"

Resultado<ArchivoTemporal> ArchivoTemporal::crear(const std::string& carpeta,
                                                  const std::string& ext) {
  std::error_code ec;
  std::filesystem::create_directories(carpeta, ec);
  for (int intento = 0;; ++intento) {
    std::string ruta = carpeta + "/" + uuid() + ext;
    int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return ArchivoTemporal(std::move(ruta));
    }
    if (errno != EEXIST || intento >= 3)
      return Resultado<ArchivoTemporal>::fallo("No se pudo crear un archivo en " + carpeta + ": " +
                                               textoErrno(errno));
  }
}

ArchivoTemporal ArchivoTemporal::adoptar(std::string ruta) {
  return ArchivoTemporal(std::move(ruta));
}

ArchivoTemporal& ArchivoTemporal::operator=(ArchivoTemporal&& o) noexcept {
  if (this != &o) {
    borrar();
    ruta_ = std::move(o.ruta_);
    o.ruta_.clear();
  }
  return *this;
}

int64_t ArchivoTemporal::tam() const {
  struct stat st {};
  if (ruta_.empty() || ::stat(ruta_.c_str(), &st) != 0) return -1;
  return st.st_size;
}

void ArchivoTemporal::borrar() {
  if (!ruta_.empty()) ::unlink(ruta_.c_str());
  ruta_.clear();
}

Escritor::Escritor(const std::string& ruta) {
  fd_ = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) error_ = errno;
}

Escritor::~Escritor() { (void)cerrar(); }

bool Escritor::escribir(std::string_view datos) {
  if (error_ != 0) return false;
  escrito_ += static_cast<int64_t>(datos.size());
  if (bufer_.size() + datos.size() <= kBufer) {
    bufer_.append(datos);
    return true;
  }
  if (!vaciar()) return false;
  if (datos.size() < kBufer) {
    bufer_.append(datos);
    return true;
  }
  if (int e = escribirTodo(fd_, datos)) {
    error_ = e;
    return false;
  }
  return true;
}

bool Escritor::vaciar() {
  if (error_ == 0 && !bufer_.empty()) {
    if (int e = escribirTodo(fd_, bufer_)) error_ = e;
  }
  bufer_.clear();
  return error_ == 0;
}

int Escritor::cerrar() {
  if (fd_ >= 0) {
    (void)vaciar();
    if (::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
  }
  return error_;
}

int leerRango(const std::string& ruta, int64_t desde, int64_t n, std::string& salida) {
  int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string r;
  r.resize(static_cast<size_t>(n));
  int64_t hecho = 0;
  int e = 0;
  while (hecho < n) {
    ssize_t k = ::pread(fd, r.data() + hecho, static_cast<size_t>(n - hecho), desde + hecho);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) e = errno;
    if (k <= 0) break;
    hecho += k;
  }
  ::close(fd);
  if (e != 0) return e;
  r.resize(static_cast<size_t>(hecho));
  salida = std::move(r);
  return 0;
}

int recorrer(const std::string& ruta, const std::function<bool(std::string_view)>& fn) {
  int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  static constexpr size_t kBloque = 1 << 16;
  std::unique_ptr<char[]> buf(new char[kBloque]);
  int e = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBloque);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    if (n <= 0 || !fn(std::string_view(buf.get(), static_cast<size_t>(n)))) break;
  }
  ::close(fd);
  return e;
}
