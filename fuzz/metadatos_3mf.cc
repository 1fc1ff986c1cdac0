// Un proyecto 3MF (un ZIP) con G-code adentro.
#include <nlohmann/json.hpp>

#include "entrada.h"
#include "slicing/metadatos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  (void)fileInfo("pieza.gcode.3mf", texto(datos, largo));
  ArchivoTemporal a = archivoDe(datos, largo, ".gcode.3mf");
  (void)fileInfo("pieza.gcode.3mf", a);
  return 0;
}
