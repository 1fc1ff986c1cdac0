// ayuda/puente_real.h: el programa quobel-taller de verdad, corriendo con una carpeta de datos
// temporal y un puerto libre. Nada sale de la compu: la nube y la web apuntan a un puerto
// cerrado de 127.0.0.1 y la ventana del panel no se abre salvo que la prueba lo pida.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "ayuda/proceso.h"

namespace ayuda {

#ifdef QUOBEL_BINARIO
inline const char* kBinario = QUOBEL_BINARIO;
#endif

// Entorno mínimo del puente: HOME también apunta a la carpeta, así nada toca la casa real.
inline Entorno entornoPuente(const std::string& carpeta, int puerto) {
  const char* path = std::getenv("PATH");
  Entorno e;
  e["PATH"] = path != nullptr ? path : "/usr/bin:/bin";
  e["HOME"] = carpeta;
  e["QUOBEL_DIR"] = carpeta;
  e["QUOBEL_PORT"] = std::to_string(puerto);
  e["QUOBEL_NO_BROWSER"] = "1";
  e["QUOBEL_SUPABASE_URL"] = "http://127.0.0.1:9";
  e["QUOBEL_WEB"] = "http://127.0.0.1:9";
  return e;
}

// El mensaje de la línea de listo (sin la hora).
inline std::string mensajeListo(int puerto) {
  return "Puente quobel 2.7.0 listo. Abre http://localhost:" + std::to_string(puerto);
}

// La línea que imprime una segunda copia que encuentra el puerto tomado.
inline std::string lineaYaAbierto(int puerto) {
  return "quobel Rovuzo ya está abierto: http://localhost:" + std::to_string(puerto);
}

}  // namespace ayuda
