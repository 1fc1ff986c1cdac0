// panel/buscar.h: las llamadas de la pantalla de vincular: buscar impresoras en la red y pedirle
// una llave a un OctoPrint. Corren en las tareas del servidor del panel; un escaneo ocupa su tarea
// todo el tiempo de escucha y espera a otro escaneo en curso.
#pragma once

#include <chrono>

#include <nlohmann/json_fwd.hpp>

class Panel;

// Tiempo de escucha pedido en `seg` (número o texto decimal); fuera de 2 a 20 segundos, 7.
std::chrono::milliseconds segBusqueda(const nlohmann::json& args);

// Registra "/api/buscar", "/api/octo_pedir" y "/api/octo_ver".
void registrarBuscar(Panel& panel);
