// La inserción del bloque de expulsión en un proyecto 3MF y en un G-code suelto.
#include "eject/expulsion.h"
#include "entrada.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  Printer p;
  p.tipo = "bambu";
  p.expulsa = Expulsa{.activo = true, .min = 1, .gcode = "G1 X10\nG1 Y200", .probado = true};
  (void)conExpulsion("pieza.gcode.3mf", texto(datos, largo), p);
  (void)conExpulsion("pieza.gcode", texto(datos, largo), p);
  return 0;
}
