// photos/fotos.h: la foto propia de cada impresora, guardada solo en esta compu.
// Un archivo por impresora en <datos>/fotos, nombrado por su id y sin extensión. Se puede llamar
// desde cualquier hilo: un archivo nuevo se escribe aparte y se renombra encima, así quien lee ve
// la foto vieja o la nueva entera, nunca media.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/contexto.h"
#include "core/resultado.h"

// Fotos de hasta 4 MiB; las de menos de 100 bytes no se leen como foto.
inline constexpr int64_t kFotoMin = 100;
inline constexpr int64_t kFotoMax = 4 * 1024 * 1024;

// Un id que puede nombrar un archivo ("^[a-zA-Z0-9-]{6,64}$"). Ningún otro llega a una ruta.
bool idFotoValido(std::string_view id);

// Tipo de imagen reconocido por sus primeros bytes: "image/jpeg", "image/png", "image/webp", o
// vacío si no es ninguno de los tres.
std::string tipoFoto(std::string_view datos);

// Guarda la foto de una impresora configurada a partir de un data URL JPEG, PNG o WEBP en Base64.
// Un rechazo deja la foto anterior como estaba.
Error guardarFoto(Contexto& ctx, const std::string& id, std::string_view dataURL);

// La foto guardada, lista para servir entera con sus cabeceras.
struct FotoServida {
  std::string datos;
  std::string tipo;  // el reconocido de los bytes
};
// nullopt si el id no es aceptable o el archivo no se puede leer.
std::optional<FotoServida> servirFoto(Contexto& ctx, const std::string& id);

// Versión de la foto: su hora de modificación en ms Unix; 0 si no hay archivo.
int64_t fotoVer(Contexto& ctx, const std::string& id);

// Borra la foto si el id es aceptable; un archivo que no está no es un error.
void quitarFoto(Contexto& ctx, const std::string& id);
