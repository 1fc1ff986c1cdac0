#include "photos/camara.h"

#include "photos/bambu.h"

// TODO(fotos): la captura de las demás familias; mientras, solo las Bambu comparten su cámara.
Resultado<std::string> fotoCamara(const Printer& p) {
  if (p.tipo == "bambu") return camaraBambu(p);
  return Resultado<std::string>::fallo("Esta impresora no comparte su cámara con la app");
}
