// loop/puente.h: el contexto de todo el proceso, armado en orden. Una prueba puede tener varios.
#pragma once

#include "cloud/nube.h"
#include "core/contexto.h"
#include "drivers/driver.h"
#include "loop/taller.h"

struct Puente {
  explicit Puente(Ajustes aj) : ctx(std::move(aj)), nube(ctx), taller(ctx, nube, conexiones) {}
  Contexto ctx;
  Nube nube;
  Conexiones conexiones;
  Taller taller;
};
