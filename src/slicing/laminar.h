// slicing/laminar.h: laminar un modelo (STL, 3MF…) con OrcaSlicer para una impresora, con su juego
// de perfiles aplanado. Bloquea a la tarea que llama hasta 15 minutos; varias corridas pueden ir
// a la vez (una por impresora y una cotización). Lee exe y el juego de perfiles con cfgMu y
// trabaja con la copia.
#pragma once

#include <chrono>
#include <string>

#include "core/config.h"
#include "core/contexto.h"
#include "core/resultado.h"
#include "core/temporal.h"

// Archivo de impresión que dejó Orca, dentro de la carpeta de trabajo "orca-…" de tmpDir. La
// carpeta queda en el disco: quien llama la borra (la carpeta de ruta) cuando terminó de leerlo.
struct Laminado {
  std::string ruta;
  std::string nombre;
};

inline constexpr std::chrono::milliseconds kLimiteOrca = std::chrono::seconds(900);

// Nombre del proyecto 3MF que se pide para una Bambu.
inline constexpr const char* kSalidaBambu = "pieza.gcode.3mf";

// La salida pasa a tmpDir con un nombre propio (se mueve, no se copia) para poder borrar ya la
// carpeta de Orca; el ArchivoTemporal la borra cuando ya no sirve.
Resultado<ArchivoTemporal> tomarSalida(const std::string& tmpDir, const Laminado& lam);

// El límite se puede acortar para las pruebas.
Resultado<Laminado> slice(Contexto& ctx, const Printer& p, const std::string& modelo,
                          std::chrono::milliseconds limite = kLimiteOrca);
