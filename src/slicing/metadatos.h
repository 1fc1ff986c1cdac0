// slicing/metadatos.h: tiempo y filamento que el laminador escribió como comentarios en un archivo
// de impresión (G-code suelto o proyecto 3MF con G-code). Funciones puras, para cualquier hilo.
//
// De un archivo grande solo se miran el principio y el final: los laminadores ponen ahí su
// resumen, y así el costo no crece con el archivo (los bytes pueden venir de un mmap).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

class ArchivoTemporal;

// Claves del objeto de metadatos (se mezcla clave por clave en los datos de un trabajo).
namespace meta {
inline constexpr const char* horas = "horas";        // número; 0 si no se encontró
inline constexpr const char* gramos = "gramos";      // lista de números, una por ranura
inline constexpr const char* tipos = "tipos";        // lista de textos ("PLA", ...)
inline constexpr const char* colores = "colores";    // lista de "#RRGGBB"
inline constexpr const char* costo_kg = "costo_kg";  // lista de números; solo si el archivo la trae
}  // namespace meta

// Bytes que se revisan de cada archivo.
inline constexpr int64_t kBytesCabeza = 200000;
inline constexpr int64_t kBytesCola = 400000;

// Metadatos de un archivo según su nombre: .gcode/.gco/.g se leen directo; .3mf, de su primera
// entrada .gcode y, si ese G-code no trae el peso, de los used_g (o el weight) que
// Metadata/slice_info.config anota para esa placa. Cualquier otro nombre, un ZIP ilegible o sin
// G-code da un objeto vacío (sin ninguna clave): quien llama distingue así un proyecto que hay que
// laminar.
nlohmann::json fileInfo(std::string_view fileName, std::string_view bytes);
// Lo mismo leyendo del disco solo la cabeza y la cola (o la entrada del proyecto en trozos).
nlohmann::json fileInfo(std::string_view fileName, const ArchivoTemporal& archivo);
// Lo mismo con un archivo que no es de quien llama (el G-code que exporta Orca).
nlohmann::json fileInfoEnDisco(std::string_view fileName, const std::string& ruta);
// Los de un G-code en el disco tal como era antes de que se le insertaran largo bytes en pos (la
// expulsión puesta mientras se bajaba): los mismos que daba el archivo sin ellos.
nlohmann::json gcodeInfoSinInsercion(const std::string& ruta, int64_t pos, int64_t largo);

// Los primeros 200 000 bytes, "\n" y los últimos 400 000 (todo, si son menos). Cada byte queda como
// un carácter Latin-1, así un archivo que no es UTF-8 válido se revisa igual.
std::string headTail(std::string_view bytes);

// Objeto con horas, gramos, tipos y colores (y costo_kg si aparece) sacados de un texto Latin-1.
// Los textos del resultado van en UTF-8.
nlohmann::json gcodeInfo(std::string_view texto);
