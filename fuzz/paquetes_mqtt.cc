// Lo que manda una Bambu por su conexión MQTT: paquetes de cualquier tipo y largo, cortados en
// cualquier lugar.
#include "drivers/mqtt.h"
#include "entrada.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  Trozos trozos(datos, largo);
  mqtt::Lector lector(
      [&trozos](char* buf, size_t n) { return static_cast<int64_t>(trozos.dar(buf, n)); });
  while (std::optional<mqtt::Paquete> p = lector.siguiente()) {
    if (p->tipo == 2) (void)mqtt::respuestaConnack(p->cuerpo);
    if (p->tipo == 3) (void)mqtt::publicacion(p->cuerpo);
  }
  return 0;
}
