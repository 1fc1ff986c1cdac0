// Un archivo G-code suelto: su cabeza y su cola con los comentarios del laminador.
#include <nlohmann/json.hpp>

#include "entrada.h"
#include "slicing/metadatos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  const std::string bytes = texto(datos, largo);
  (void)fileInfo("pieza.gcode", bytes)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)gcodeInfo(headTail(bytes));
  return 0;
}
