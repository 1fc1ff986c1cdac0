// fuzz/entrada.h: ayudas de los objetivos de libFuzzer.
#pragma once

#include <unistd.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include <utility>

#include "core/archivos.h"
#include "core/temporal.h"

// Los bytes como texto.
inline std::string texto(const uint8_t* datos, size_t largo) {
  return std::string(reinterpret_cast<const char*>(datos), largo);
}

// Dos textos separados por el primer byte 0 (el segundo vacío si no hay).
inline std::pair<std::string, std::string> partir(const uint8_t* datos, size_t largo) {
  std::string todo = texto(datos, largo);
  const size_t cero = todo.find('\0');
  if (cero == std::string::npos) return {std::move(todo), ""};
  return {todo.substr(0, cero), todo.substr(cero + 1)};
}

// Carpeta propia del proceso para los archivos de entrada de los objetivos que leen del disco.
inline const std::string& carpetaFuzz() {
  static const std::string c = "/tmp/quobel-fuzz-" + std::to_string(::getpid());
  return c;
}

// La entrada como archivo temporal (se borra al destruirse).
inline ArchivoTemporal archivoDe(const uint8_t* datos, size_t largo, const std::string& ext) {
  auto a = ArchivoTemporal::crear(carpetaFuzz(), ext);
  if (!a.ok()) __builtin_trap();
  Escritor e(a.valor().ruta());
  e.escribir(std::string_view(reinterpret_cast<const char*>(datos), largo));
  if (e.cerrar() != 0) __builtin_trap();
  return std::move(a.valor());
}

// Los bytes de a trozos de tamaños que cambian (como llegan por una conexión), para los lectores
// que leen de a búfer: cuántos copió en buf, 0 al final.
class Trozos {
 public:
  Trozos(const uint8_t* datos, size_t largo) : datos_(datos), largo_(largo) {}
  size_t dar(char* buf, size_t n) {
    static constexpr size_t kTamanos[] = {1, 7, 4096, 3, 64, 2, 500};
    size_t k = std::min({n, largo_ - pos_, kTamanos[vez_++ % std::size(kTamanos)]});
    std::memcpy(buf, datos_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* datos_;
  size_t largo_;
  size_t pos_ = 0;
  size_t vez_ = 0;
};
