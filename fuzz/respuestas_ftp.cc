// La conexión de control FTP de una Bambu: respuestas de una o varias líneas, cortadas en
// cualquier lugar, y el texto de la respuesta a PASV.
#include "drivers/ftps.h"
#include "entrada.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  Trozos trozos(datos, largo);
  RespuestasFtp resp([&trozos](char* buf, size_t n) -> Resultado<size_t> {
    const size_t k = trozos.dar(buf, n);
    if (k == 0) return Resultado<size_t>::fallo("cerró la conexión");
    return k;
  });
  for (;;) {
    Resultado<RespuestasFtp::Respuesta> r = resp.leer();
    if (!r.ok()) break;
    if (r.valor().codigo < 0 || r.valor().codigo > 999) __builtin_trap();
    (void)puertoPasivo(r.valor().texto);
  }
  return 0;
}
