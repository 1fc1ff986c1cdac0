// La inserción del bloque de expulsión en un proyecto 3MF y en un G-code suelto, y la misma
// inserción en trozos (como al bajar), que tiene que dar lo mismo que de una vez.
#include <cstdlib>
#include <string>

#include "eject/expulsion.h"
#include "entrada.h"

namespace {

std::string insertar(std::string_view g, size_t trozo, const std::string& bloque, int64_t& pos) {
  std::string salida;
  Insercion ins(
      bloque,
      [&salida](std::string_view d) {
        salida.append(d);
        return true;
      },
      "");
  for (size_t i = 0; i < g.size(); i += trozo) ins.poner(g.substr(i, trozo));
  if (ins.terminar() != 0) std::abort();
  pos = ins.posicionBloque();
  return salida;
}

}  // namespace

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

  const std::string_view g(reinterpret_cast<const char*>(datos), largo);
  const std::string bloque = bloqueExpulsa(p);
  int64_t posEntera = 0;
  int64_t posTrozos = 0;
  const std::string entera = insertar(g, largo + 1, bloque, posEntera);
  const size_t trozo = largo == 0 ? 1 : 1 + datos[0] % 17;
  if (insertar(g, trozo, bloque, posTrozos) != entera || posTrozos != posEntera ||
      entera.size() != largo + bloque.size() ||
      entera.compare(static_cast<size_t>(posEntera), bloque.size(), bloque) != 0)
    std::abort();
  return 0;
}
