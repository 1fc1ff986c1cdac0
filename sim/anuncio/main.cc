// quobel-sim-anuncio: impresoras Bambu que se anuncian por UDP, para el demo de búsqueda dentro de
// un espacio de red de prueba (ip netns). Nunca en la red de la compu.
//
// Uso:
//   quobel-sim-anuncio IP SERIAL [MODELO [NOMBRE]] [--cada SEGUNDOS]
//
// Anuncia la impresora con esa IP propia (tiene que ser de una interfaz del espacio de red), ese
// número de serie, código de modelo (C12 si falta) y nombre; contesta las búsquedas y sigue hasta
// que lo maten.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim/anuncio/anunciador.h"

int main(int argc, char** argv) {
  std::vector<std::string> pos;
  double cada = 5;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--cada" && i + 1 < argc) {
      cada = std::strtod(argv[++i], nullptr);
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() < 2 || pos.size() > 4 || !(cada >= 0)) {
    std::fprintf(stderr, "uso: quobel-sim-anuncio IP SERIAL [MODELO [NOMBRE]] [--cada SEGUNDOS]\n");
    return 2;
  }
  sim::DatosAnuncio d;
  d.ip = pos[0];
  d.serial = pos[1];
  if (pos.size() > 2) d.modelo = pos[2];
  if (pos.size() > 3) d.nombre = pos[3];
  d.cada = std::chrono::milliseconds(static_cast<int64_t>(cada * 1000));
  sim::Anunciador a(d);
  if (!a.start()) {
    std::fprintf(stderr, "no se pudo anunciar desde %s\n", d.ip.c_str());
    return 1;
  }
  std::printf("bambu %s %s\n", d.ip.c_str(), d.serial.c_str());
  std::fflush(stdout);
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
