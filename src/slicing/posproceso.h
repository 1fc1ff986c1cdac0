// slicing/posproceso.h: el modo "orca": OrcaSlicer llama al puente con cada G-code exportado y el
// puente lo sube como trabajo nuevo del taller. Todo lo que dice va a la salida estándar (Orca se
// lo muestra al usuario), nunca al registro de actividad.
//
// Corre en el hilo principal de un proceso que termina al volver: no lanza tareas, así nada queda
// corriendo cuando devuelve. Cada falla imprime una sola línea "quobel: …" y termina; una falla
// inesperada termina callada. El archivo de Orca nunca se cambia ni se borra.
#pragma once

#include <string>

#include "cloud/nube.h"
#include "core/contexto.h"

void orcaMode(Contexto& ctx, Nube& nube, const std::string& ruta);
// La línea que se pega en OrcaSlicer: "<ruta de este programa>" orca
std::string scriptLine();
