// panel/orca.h: las rutas del panel para OrcaSlicer ("/api/orca" guarda los ajustes,
// "/api/orca_auto" lista perfiles y sugerencias) y el miembro "orca" del estado del panel.
// Los manejadores corren en la tarea de cada pedido; tocan la configuración solo con cfgMu.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/contexto.h"

class Panel;

void registrarOrca(Panel& panel);

// {exe, perfiles, autoFila, impresoraDefault}: exe es el ajuste o, si está vacío, findOrca();
// perfiles es null mientras nunca se guardó un juego.
nlohmann::json orcaEstado(const Contexto& ctx);
