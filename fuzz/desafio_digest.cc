// La cabecera WWW-Authenticate de un 401 digest de PrusaLink.
#include "drivers/prusalink.h"
#include "entrada.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  const std::string cabecera = texto(datos, largo);
  for (const char* clave : {"realm", "nonce", "opaque"}) (void)valorDesafio(cabecera, clave);
  return 0;
}
