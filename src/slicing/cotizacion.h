// slicing/cotizacion.h: lamina una cotización (fila "por_laminar") con los perfiles de su impresora,
// guarda el archivo laminado y deja la fila "laminado" o "pendiente". Corre en su propia tarea.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "cloud/nube.h"
#include "core/contexto.h"

void laminarCotiza(Contexto& ctx, Nube& nube, const Printer& impresora, const nlohmann::json& fila);
