// core/candado.h: un solo puente por carpeta de datos.
// Al arrancar en modo normal, el puente toma un flock sobre "puente.lock" en su carpeta y anota ahí
// su número de proceso; el lock se suelta solo cuando el proceso termina (también con kill -9).
// Dos puentes con la misma carpeta, aunque usen puertos distintos, se pisarían config.json.
#pragma once

#include <string>

#include "core/resultado.h"

// Toma la carpeta (que ya existe) para este proceso. Si otro la tiene, la frase nombra su proceso y
// no se toca nada de la carpeta.
Error tomarCarpeta(const std::string& carpeta);
