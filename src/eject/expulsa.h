// eject/expulsa.h: las reglas que deben cumplir los ajustes de expulsión de una impresora antes de
// guardarse o probarse, y las dos plantillas de movimientos que ofrece el panel.
// Funciones puras; se pueden llamar desde cualquier hilo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/resultado.h"

// Límites de un ajuste.
inline constexpr int64_t kMinutosMax = 60;
inline constexpr int64_t kMovimientosMax = 4000;  // bytes de G-code, ya recortado

// Plantillas del panel: nueve líneas unidas por "\n", sin salto al final.
struct Plantilla {
  const char* clave;  // "a1" o "a1m"
  std::string texto;
};
extern const Plantilla plantillas[2];

// La plantilla está escrita para el equipo de esta impresora: "a1" para una Bambu A1 y "a1m" para
// una A1 mini; a ninguna otra se le ofrece, porque empujaría con medidas que no son las suyas.
bool plantillaSirve(const Plantilla& t, const Printer& p);

// true si alguna línea empieza (tras espacios) con M500-M504 o M990-M999 como comando entero.
bool gcodeProhibido(std::string_view gcode);

// Revisa un ajuste nuevo, con min ya entero y gcode recortado; devuelve la primera regla que
// no cumple, en este orden: minutos, largo, comandos prohibidos, prender sin haber probado.
Error validarExpulsa(const Expulsa& e);

// Unos movimientos que se pueden mandar a probar: no vacíos, no muy largos, sin comandos
// prohibidos. Si no, "Revisa los movimientos antes de probar".
Error validarPrueba(std::string_view gcode);
