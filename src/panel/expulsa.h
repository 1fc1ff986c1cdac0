// panel/expulsa.h: las rutas del panel que guardan los ajustes de expulsión de una impresora y que
// mandan sus movimientos a probar. Corren en la tarea de cada pedido.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/config.h"
#include "core/resultado.h"

class Panel;

// Los ajustes que pide un cuerpo de "/api/expulsa", ya validados: gcode recortado, booleanos solo
// con true JSON, confiar solo junto con activo, min número o texto con un número, entero hacia el
// cero.
Resultado<Expulsa> expulsaDePedido(const nlohmann::json& args);

// Registra "/api/expulsa" y "/api/expulsa_probar".
void registrarExpulsa(Panel& panel);
