// Los cuerpos de /api/job y /api/printer de OctoPrint, separados por un byte 0.
#include <nlohmann/json.hpp>
#include "drivers/octoprint.h"

#include "entrada.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  auto [job, impresora] = partir(datos, largo);
  (void)aJson(estadoDeOctoPrint(job, impresora))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
