// loop/uso.h: totales de uso local de cada impresora (solo en esta compu, nunca en la nube).
// Ambas funciones trabajan bajo cfgMu, así el panel nunca ve medio registro.
#pragma once

#include <string>

#include "core/contexto.h"
#include "loop/taller.h"

// Suma un trabajo terminado, fallido o cancelado; lo llama el seguimiento una vez por trabajo.
// fin es "terminado", "error" o "cancelado"; horas, el tiempo real; progreso, la fracción hecha.
void registrarUso(Contexto& ctx, const Printer& p, const Job& job, const std::string& fin,
                  double horas, double progreso);
// Lo mismo sobre cfg, con cfgMu ya tomado por quien llama y sin guardar: el cierre de un trabajo
// lo anota junto con la cama y el cierre pendiente, en una sola escritura del archivo.
void sumarUso(Config& cfg, const Printer& p, const Job& job, const std::string& fin, double horas,
              double progreso);
// Copia de los totales de la impresora; todo en cero si no tiene.
Uso usoDe(const Contexto& ctx, const std::string& id);
