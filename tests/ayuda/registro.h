// ayuda/registro.h: mirar el registro de actividad del propio proceso de pruebas.
#pragma once

#include <string>

#include "core/log.h"

namespace ayuda {

// ¿Hay una línea del registro que contenga este texto?
inline bool enRegistro(const std::string& texto) {
  for (const std::string& l : logLineas())
    if (l.find(texto) != std::string::npos) return true;
  return false;
}

}  // namespace ayuda
