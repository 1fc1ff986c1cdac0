// core/archivos.h: leer y escribir archivos enteros con las llamadas del sistema, sin que una
// señal corte la operación a medias. Devuelven 0 o el errno, para que cada llamador diga la
// falla con sus palabras.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Todo el archivo en salida; limite < 0 es sin límite. EISDIR para una carpeta, EINVAL para lo
// que no es un archivo común, EFBIG si pasa el límite. salida solo cambia si se leyó entero.
int leerArchivo(const std::string& ruta, std::string& salida, int64_t limite = -1);

// 0 si ruta es un archivo común que se puede abrir para leer, sin leerlo; si no, el errno (con
// EISDIR y EINVAL como leerArchivo).
int archivoLegible(const std::string& ruta);

// Todos los bytes en el descriptor.
int escribirTodo(int fd, std::string_view datos);

// Un archivo solo para el dueño (0600) con estos bytes. Con nuevo falla si ya existe; si no, lo
// reemplaza en el lugar. Si la escritura falla después de crearlo, no deja el archivo a medias.
int escribirPrivado(const std::string& ruta, std::string_view datos, bool nuevo);

// La razón de un errno para las frases de error. Las fallas de disco que el taller ve (lleno,
// archivo demasiado grande, solo lectura, sin permiso, falla de E/S, no existe, es una carpeta)
// van en español; las demás, como las dice el sistema.
std::string textoErrno(int e);
