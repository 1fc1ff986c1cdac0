// core/temporal.h: un archivo de impresión en la carpeta tmp/ de los datos. Lo bajado, lo
// laminado y lo reescrito viajan así entre la descarga, los metadatos, la expulsión y la subida:
// en el disco, nunca entero en memoria. Lo dueño un solo hilo a la vez; al destruirse se borra.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/archivos.h"
#include "core/resultado.h"

class ArchivoTemporal {
 public:
  // Un archivo nuevo y vacío (0600) en carpeta (que se crea si falta), con un nombre único que
  // termina en ext.
  static Resultado<ArchivoTemporal> crear(const std::string& carpeta, const std::string& ext = "");
  // Un archivo que ya existe (la salida del laminador) pasa a ser de este dueño.
  static ArchivoTemporal adoptar(std::string ruta);

  ArchivoTemporal() = default;
  ~ArchivoTemporal() { borrar(); }
  ArchivoTemporal(ArchivoTemporal&& o) noexcept : ruta_(std::move(o.ruta_)) { o.ruta_.clear(); }
  ArchivoTemporal& operator=(ArchivoTemporal&& o) noexcept;
  ArchivoTemporal(const ArchivoTemporal&) = delete;
  ArchivoTemporal& operator=(const ArchivoTemporal&) = delete;

  const std::string& ruta() const { return ruta_; }
  bool vacio() const { return ruta_.empty(); }
  // Tamaño actual en bytes; -1 si no se puede leer.
  int64_t tam() const;
  // Lo borra ya (si hay).
  void borrar();

 private:
  explicit ArchivoTemporal(std::string ruta) : ruta_(std::move(ruta)) {}
  std::string ruta_;
};

// Escritura en bloques a un archivo abierto aquí; guarda el primer errno.
class Escritor {
 public:
  // Abre ruta para escribir desde cero.
  explicit Escritor(const std::string& ruta);
  ~Escritor();
  Escritor(const Escritor&) = delete;
  Escritor& operator=(const Escritor&) = delete;

  // Junta lo escrito en un búfer de 64 KiB: quien escribe de a líneas no hace una llamada al
  // sistema por línea. Un error de disco puede verse recién al vaciarlo (o al cerrar).
  bool escribir(std::string_view datos);
  // Vacía el búfer y cierra; 0 o el primer errno de toda la escritura.
  int cerrar();
  int error() const { return error_; }
  int64_t escrito() const { return escrito_; }

 private:
  bool vaciar();

  static constexpr size_t kBufer = size_t{64} << 10;
  int fd_ = -1;
  int error_ = 0;
  int64_t escrito_ = 0;
  std::string bufer_;
};

// Hasta n bytes desde desde; 0 o el errno.
int leerRango(const std::string& ruta, int64_t desde, int64_t n, std::string& salida);

// Recorre el archivo en bloques de 64 KiB; fn devuelve false para parar. 0 o el errno.
int recorrer(const std::string& ruta, const std::function<bool(std::string_view)>& fn);
