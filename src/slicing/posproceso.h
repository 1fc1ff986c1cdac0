// slicing/posproceso.h: el modo "orca": OrcaSlicer llama al puente con cada G-code exportado y el
// puente lo sube como trabajo nuevo del taller. Todo lo que dice va a la salida estándar.
#pragma once

#include <string>

#include "cloud/nube.h"
#include "core/contexto.h"

void orcaMode(Contexto& ctx, Nube& nube, const std::string& ruta);
// La línea que se pega en OrcaSlicer: "<ruta de este programa>" orca
std::string scriptLine();
