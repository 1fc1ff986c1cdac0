// photos/camara.h: una foto JPEG de la cámara de una impresora, sea de la familia que sea.
// No guarda estado; se puede llamar desde varios hilos a la vez, también para la misma impresora.
// Quien llama pone el límite de tiempo de toda la llamada.
#pragma once

#include <string>

#include "core/config.h"
#include "core/resultado.h"

// Los bytes de la foto, o por qué no se pudo.
Resultado<std::string> fotoCamara(const Printer& p);
