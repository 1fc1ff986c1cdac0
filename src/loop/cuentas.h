// loop/cuentas.h: las cuentas de la nube al terminar un trabajo: horas de mantenimiento, filamento
// del inventario y la línea de tiempo del pedido. Corren en la tarea de quien llama y la bloquean
// mientras hablan con la nube; no devuelven nada: lo que pasa queda en la nube y en el registro.
// Cada una lee un registro entero y lo vuelve a escribir entero solo si su _upd no cambió desde la
// lectura; si la web lo cambió en medio, lo lee de nuevo y repite el cambio (pocas veces).
#pragma once

#include <string>

#include "cloud/nube.h"
#include "core/contexto.h"
#include "loop/taller.h"

// Suma las horas al mantenimiento de la impresora y descuenta del inventario la fracción del
// filamento del trabajo (1 si terminó; lo avanzado si se canceló o falló).
void afterJob(Contexto& ctx, Nube& nube, const Printer& p, const Job& job, double horas,
              double fraccion);
// Agrega una nota a la línea de tiempo del pedido; si falla, no pasa nada.
void pedidoNota(Nube& nube, const std::string& pedido, const std::string& texto);
// Pasa el pedido de "imprimiendo" a "listo" cuando todos sus trabajos de impresión terminaron.
// false si la nube no respondió (hay que intentarlo otra vez); true si quedó listo o no había nada
// que hacer.
bool pedidoListo(Nube& nube, const std::string& pedido);
