#include "photos/camara.h"

// TODO(fotos): la captura por familia; mientras, ninguna impresora comparte su cámara.
Resultado<std::string> fotoCamara(const Printer&) {
  return Resultado<std::string>::fallo("Esta impresora no comparte su cámara con la app");
}
