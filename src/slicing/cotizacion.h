// slicing/cotizacion.h: lamina una cotización (fila "por_laminar") con los perfiles de su
// impresora, guarda el archivo laminado y deja la fila "laminado" o "pendiente". Corre en su propia
// tarea; el ciclo no lanza dos a la vez, pero puede ir junto a envíos de trabajos que también
// laminan.
//
// Cualquier falla después de tomar la fila la deja "error" con la frase y la registra. Una fila
// que otro puente tomó primero (o la nube fuera de alcance al tomarla) no deja rastro: ni línea en
// el registro ni escritura. La copia del modelo en tmpDir y la carpeta de trabajo de Orca se
// borran en todos los caminos: una compu de taller no puede ir llenando su disco.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "cloud/nube.h"
#include "core/contexto.h"

// fila es la fila de trabajos tal como vino (usa id, archivo y datos); impresora, una copia de la
// impresora a la que va dirigida.
void laminarCotiza(Contexto& ctx, Nube& nube, const Printer& impresora, const nlohmann::json& fila);
