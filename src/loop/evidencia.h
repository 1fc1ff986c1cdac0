// loop/evidencia.h: lo que el puente concluye de lo que dijo (o calló) una impresora: cómo
// terminó un trabajo y cuándo una impresora muda deja de mostrarse con su último estado.
// Funciones sin locks ni red: quien llama les pasa el registro vivo con liveMu tomado, o copias.
#pragma once

#include <cstdint>
#include <string>

#include "core/resultado.h"
#include "drivers/driver.h"
#include "loop/taller.h"

// Lo que se sabe al mirar un trabajo: fin vacío si sigue abierto (imprime, está desconectada o
// todavía en su plazo para empezar).
struct Desenlace {
  std::string fin;    // "terminado", "cancelado" o "error"
  std::string error;  // la frase para la fila cuando fin es "error"
};

// Tiempo que se le da a una impresora para empezar el archivo antes de dar el trabajo por fallido.
inline constexpr int64_t kGraciaMs = 180000;

// La palabra propia de la impresora para su estado: la de print_stats en Klipper (Fin), "cancelled"
// de una Bambu que canceló (Fin), y si no la primera palabra de Detalle (las Bambu agregan ahí sus
// códigos de error).
std::string palabraPropia(const St& st);

// Cómo terminó el trabajo según lo último que dijo la impresora de la familia `familia` (el tipo:
// "klipper", "octoprint", "prusalink", "bambu"). Termina "terminado" solo con la palabra de la
// impresora de que la impresión se completó (o el 100 % seguido de libre); "cancelado" si el
// puente canceló o la impresora dice que se canceló; si no, "error" con una frase que dice lo
// visto. El trabajo que se pasa ya tiene anotado el estado actual (Seen, Prog).
Desenlace finDelTrabajo(const std::string& familia, const Job& job, const St& st, int64_t ahoraMs);

// Anota un estado leído en el registro vivo: el bueno reemplaza St entero, vacía Err y guarda la
// hora; el malo deja la impresora "desconectada" con el error.
void anotarLectura(Live& l, const Resultado<St>& r, int64_t ahoraMs);

// Una impresora sin un estado bueno por más de limiteMs se muestra "desconectada" con una frase;
// true si cambió algo. Su trabajo sigue abierto, como con cualquier desconectada.
bool aplicarSilencio(Live& l, const std::string& nombre, int64_t ahoraMs, int64_t limiteMs);
