// panel/imagenes.h: las dos rutas del panel que responden con imágenes.
#pragma once

#include <string>

#include <httplib.h>

#include "loop/puente.h"

// GET /camara?id=...: una foto nueva de la cámara de la impresora.
void rutaCamara(Puente& p, const httplib::Request& req, httplib::Response& res);
// GET /foto/<id>: la foto guardada de la impresora, siempre entera y con 200 (sin rangos).
void rutaFoto(Puente& p, const httplib::Request& req, const std::string& id,
              httplib::Response& res);
