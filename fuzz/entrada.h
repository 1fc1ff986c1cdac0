// fuzz/entrada.h: ayudas de los objetivos de libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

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
