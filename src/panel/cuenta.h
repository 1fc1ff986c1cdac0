// panel/cuenta.h: las llamadas del panel para la cuenta (entrar, salir de la cuenta, cerrar el
// puente) y para la lista de impresoras (agregar tras probar la conexión, editar, quitar).
// Los manejadores corren en la tarea de cada pedido y tocan la configuración solo con cfgMu. Lo que
// sigue después de contestar (perfiles de OrcaSlicer, borrar la fila de la nube, terminar el
// proceso) corre en tareas que el panel espera al destruirse.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/config.h"
#include "core/contexto.h"
#include "core/resultado.h"

class Panel;

// Costuras para las pruebas: la espera de la prueba de conexión y cómo termina el proceso.
struct OpcionesCuenta {
  std::chrono::milliseconds limitePrueba{15000};
  std::chrono::milliseconds esperaSalir{300};
  std::function<void(int)> salir;  // vacío: termina el proceso de verdad
};

// Registra "/api/login", "/api/sesion", "/api/logout", "/api/salir", "/api/agregar",
// "/api/editar" y "/api/quitar" (reemplaza las que hubiera).
void registrarCuenta(Panel& panel, OpcionesCuenta op = {});

// true para las formas de impresora que dibuja el panel: "cama", "mini" y "caja".
bool esCuerpo(std::string_view modelo);

// El host escrito a mano sin "http://" o "https://" (solo en minúsculas) ni nada desde la primera
// "/".
std::string limpiarHost(std::string host);

// La impresora que piden los argumentos de "/api/agregar", ya revisada y sin probar todavía: id
// nuevo, host limpio y, salvo en Bambu, separado de su puerto. Falla con la primera regla que no
// se cumple.
Resultado<Printer> impresoraNueva(const nlohmann::json& args);

// Cambia nombre y forma de una impresora; un valor vacío deja el campo como estaba.
Error editarImpresora(Contexto& ctx, const std::string& id, const std::string& nombre,
                      const std::string& modelo);
