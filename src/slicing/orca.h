// slicing/orca.h: dónde está OrcaSlicer, dónde guarda sus perfiles, cuáles hay de cada tipo, qué
// juego conviene a una máquina, y el aplanado de un perfil con toda su cadena de padres.
// Todo se lee del disco en cada llamada (nada se guarda en memoria), así que un cambio en las
// carpetas de Orca se ve en la llamada siguiente. Se puede llamar desde cualquier hilo sin lock;
// solo orcaExe y orcaAutoPerfiles tocan la configuración, y lo hacen con cfgMu.
#pragma once

#include <string>
#include <vector>

#include "core/config.h"
#include "core/contexto.h"
#include "core/resultado.h"

// Un archivo de perfil encontrado.
struct Perfil {
  std::string nombre;   // su "name", o el nombre del archivo sin ".json"
  std::string ruta;     // ruta completa del archivo
  bool tuyo = false;    // perfil propio del usuario (no de sistema)
  std::string equipos;  // "compatible_printers" como "a|b|"; vacío si no hay lista
};

// Los tres tipos de perfil, que son también los nombres de las subcarpetas de Orca.
inline constexpr const char* kMaquina = "machine";
inline constexpr const char* kProceso = "process";
inline constexpr const char* kFilamento = "filament";

// Ruta del programa: ORCA_SLICER y las rutas de instalación conocidas de los tres sistemas; el
// primer candidato que existe y no es carpeta. Vacía si no hay ninguno.
std::string findOrca();
// Carpetas de datos del usuario: QUOBEL_ORCA_DATA, o ~/.config/OrcaSlicer y la de Flatpak.
std::vector<std::string> orcaDatos();
// Carpetas que pueden tener los perfiles de sistema del programa en exe (QUOBEL_ORCA_SYS manda).
std::vector<std::string> orcaSistema(const std::string& exe);
// El programa en uso: el ajuste exe (leído con cfgMu) o, si está vacío, findOrca().
std::string orcaExe(const Contexto& ctx);

// Perfiles de un tipo: primero los del usuario (<datos>/user/*/<tipo>/*.json), luego los de sistema
// (<sistema>/*/<tipo>/, subcarpetas incluidas); sin bases abstractas de sistema ni descripciones
// de modelo ("type" "machine_model", que no traen ajustes); el primero de cada nombre gana.
std::vector<Perfil> orcaLista(const std::string& exe, const std::string& tipo);

// Las tres listas juntas, para sugerir a varias impresoras con una sola lectura.
struct ListasOrca {
  std::vector<Perfil> maquinas, procesos, filamentos;
};
ListasOrca orcaListas(const std::string& exe);

// Juego sugerido para un nombre de máquina: hasta tres claves "maquina", "proceso", "filamento".
JuegoPerfiles orcaSugerir(const std::string& exe, const std::string& maquina);
JuegoPerfiles orcaSugerir(const ListasOrca& listas, const std::string& maquina);

// Pone solo el juego sugerido a una impresora recién agregada que todavía no tiene uno.
// Corre en su propia tarea; escribe la configuración con cfgMu y después la guarda.
void orcaAutoPerfiles(Contexto& ctx, const Printer& p, const std::string& maquina);

// Aplana un perfil: su cadena de padres (a lo sumo 12) fundida en un archivo autónomo que se
// escribe en carpeta. Devuelve la ruta que hay que darle a Orca: la copia aplanada, o la ruta
// original cuando no hay nada que aplanar. Un padre se busca primero en la carpeta del fabricante
// del perfil que lo nombra (los nombres solo son únicos dentro de un fabricante), después en la
// biblioteca compartida OrcaFilamentLibrary y por último entre todos los perfiles del tipo.
Resultado<std::string> orcaAplanar(const std::string& exe, const std::string& ruta,
                                   const std::string& tipo, const std::string& carpeta);
