// quobel-sim-impresoras: una impresora simulada de cada familia (Klipper/Moonraker, OctoPrint y
// PrusaLink) en 127.0.0.1, para apuntarle impresoras del puente a mano o en el demo.
//
// Uso:
//   quobel-sim-impresoras [--klipper PUERTO] [--octoprint PUERTO] [--prusalink PUERTO]
//                         [--clave CLAVE] [--usuario USUARIO] [--contrasena CONTRASEÑA]
//                         [--duracion SEGUNDOS] [--ip IP] [--solo TIPO]
//
//   --klipper, --octoprint, --prusalink  puerto de cada una (0, lo normal: uno libre)
//   --clave       API key que piden Klipper y OctoPrint (X-Api-Key) y que acepta PrusaLink
//   --usuario     usuario digest de PrusaLink (por omisión "maker")
//   --contrasena  contraseña digest de PrusaLink; sin ella PrusaLink solo pide la clave, si hay
//   --duracion    segundos que dura cada impresión (por omisión 120)
//   --ip          dirección donde escuchan (por omisión 127.0.0.1; otra solo dentro de un espacio
//                 de red de prueba, como en scripts/descubrir-demo)
//   --solo        arranca solo esa familia (klipper, octoprint o prusalink)
//
// Escribe una línea por impresora, "<tipo> <puerto>" (por ejemplo "klipper 41235"), y sigue
// hasta que lo maten. En el panel del puente se agrega cada una con host 127.0.0.1 y ese puerto.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/impresoras/impresoras.h"

namespace {

void uso() {
  std::fprintf(stderr,
               "uso: quobel-sim-impresoras [--klipper PUERTO] [--octoprint PUERTO] "
               "[--prusalink PUERTO] [--clave CLAVE] [--usuario USUARIO] "
               "[--contrasena CONTRASEÑA] [--duracion SEGUNDOS] [--ip IP] [--solo TIPO]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, int> puertos = {{"klipper", 0}, {"octoprint", 0}, {"prusalink", 0}};
  std::string clave, usuario = "maker", contrasena, ip = "127.0.0.1", solo;
  double duracion = 120;
  for (int i = 1; i < argc; i++) {
    std::string op = argv[i];
    if (op == "-h" || op == "--ayuda" || op == "--help") {
      uso();
      return 0;
    }
    if (i + 1 >= argc) {
      uso();
      return 2;
    }
    std::string v = argv[++i];
    char* fin = nullptr;
    if (op.rfind("--", 0) == 0 && puertos.count(op.substr(2))) {
      long n = std::strtol(v.c_str(), &fin, 10);
      if (*fin != '\0' || n < 0 || n > 65535) {
        uso();
        return 2;
      }
      puertos[op.substr(2)] = static_cast<int>(n);
    } else if (op == "--clave") {
      clave = v;
    } else if (op == "--ip") {
      ip = v;
    } else if (op == "--solo" && puertos.count(v)) {
      solo = v;
    } else if (op == "--usuario") {
      usuario = v;
    } else if (op == "--contrasena") {
      contrasena = v;
    } else if (op == "--duracion") {
      duracion = std::strtod(v.c_str(), &fin);
      if (*fin != '\0' || !(duracion > 0)) {
        uso();
        return 2;
      }
    } else {
      uso();
      return 2;
    }
  }

  std::vector<std::unique_ptr<sim::Impresora>> sims;
  for (const char* tipo : {"klipper", "octoprint", "prusalink"}) {
    if (!solo.empty() && solo != tipo) continue;
    std::unique_ptr<sim::Impresora> s = sim::crear(tipo);
    s->duracion(std::chrono::milliseconds(static_cast<int64_t>(duracion * 1000)));
    s->apiKey(clave);
    if (auto* prusa = dynamic_cast<sim::PrusaLink*>(s.get()); prusa && !contrasena.empty()) {
      sim::Digest d;
      d.usuario = usuario;
      d.clave = contrasena;
      prusa->digest(d);
    }
    if (!s->start(puertos[tipo], ip)) {
      std::fprintf(stderr, "%s: no se pudo escuchar en el puerto %d\n", tipo, puertos[tipo]);
      return 1;
    }
    std::printf("%s %d\n", tipo, s->port());
    std::fflush(stdout);
    sims.push_back(std::move(s));
  }
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
