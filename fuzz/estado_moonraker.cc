// El cuerpo de /printer/objects/query de Moonraker.
#include <nlohmann/json.hpp>
#include "drivers/moonraker.h"

#include "entrada.h"

// Only inputs that parse as a status get serialized, which exercises aJson on every field the
// parser accepted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  Resultado<St> s = estadoDeMoonraker(texto(datos, largo));
  // The replace handler turns invalid UTF-8 copied from the input into U+FFFD instead of throwing
  // during dump.
  if (s.ok()) (void)aJson(s.valor()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
