// El cuerpo de /api/v1/status de PrusaLink.
#include <nlohmann/json.hpp>
#include "drivers/prusalink.h"

#include "entrada.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  // A fresh empty id each run keeps inputs independent; the dump again replaces invalid UTF-8
  // rather than throwing.
  std::string id;
  (void)aJson(estadoDePrusaLink(texto(datos, largo), id))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
