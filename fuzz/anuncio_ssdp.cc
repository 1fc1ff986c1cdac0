// Un datagrama recibido en el puerto de anuncios y la dirección de quien lo mandó (separados por
// el primer byte 0).
#include "discovery/ssdp.h"
#include "entrada.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  auto [datagrama, ip] = partir(datos, largo);
  (void)parseSSDP(datagrama, ip);
  return 0;
}
