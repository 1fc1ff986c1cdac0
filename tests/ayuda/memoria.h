// tests/ayuda/memoria.h: el pico de memoria del proceso de la prueba, para ver que un archivo
// grande no pasa entero por la memoria. Con ASan no dice nada (lo liberado queda en cuarentena).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

// Con ASan (GCC o clang) el pico de memoria no mide nada: QUOBEL_CON_ASAN lo dice.
#if defined(__SANITIZE_ADDRESS__)
#define QUOBEL_CON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOBEL_CON_ASAN 1
#endif
#endif

namespace ayuda {

// Pico de memoria del proceso desde el último reinicio (VmHWM), en bytes; -1 si no se puede leer.
inline int64_t picoDeMemoria() {
  std::ifstream f("/proc/self/status");
  std::string linea;
  while (std::getline(f, linea))
    if (linea.rfind("VmHWM:", 0) == 0) return std::stoll(linea.substr(6)) * 1024;
  return -1;
}

// El pico vuelve a lo que el proceso usa ahora.
inline void reiniciarPicoDeMemoria() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace ayuda
