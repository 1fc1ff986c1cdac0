// quobel-sim: arranca pares simulados como procesos propios, para el demo y para probar a mano.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string que = argc > 1 ? argv[1] : "";
  std::fprintf(stderr, "uso: quobel-sim <nube|impresoras|orca> [opciones]\n");
  return que.empty() ? 2 : 1;
}
