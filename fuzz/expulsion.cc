// La inserción del bloque de expulsión en un proyecto 3MF y en un G-code suelto.
#include "eject/expulsion.h"
#include "entrada.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  Printer p;
  p.tipo = "bambu";
  p.expulsa = Expulsa{.activo = true, .min = 1, .gcode = "G1 X10\nG1 Y200", .probado = true};
  {
    ArchivoTemporal a = archivoDe(datos, largo, ".gcode.3mf");
    (void)conExpulsion("pieza.gcode.3mf", a, p, carpetaFuzz());
  }
  ArchivoTemporal a = archivoDe(datos, largo, ".gcode");
  (void)conExpulsion("pieza.gcode", a, p, carpetaFuzz());
  return 0;
}
