/*
 * Checks a printer's eject settings before they are saved or tested, and builds the two move
 * templates the panel offers. Both templates are fixed text, built once when plantillas is
 * initialised. plantillaSirve decides from the printer's type and model string which template
 * fits. validarExpulsa and validarPrueba share the length limit and the forbidden-command check in
 * gcodeProhibido.
 */
#include "eject/expulsa.h"

#include <re2/re2.h>

#include <cctype>

#include "core/patrones.h"

namespace {

// La A1 lleva el comentario de cada movimiento en la columna 21, para que se lea como tabla.
std::string linea(std::string movimiento, const char* comentario) {
  // resize pads or cuts the move to exactly 20 characters, so every comment starts in column 21.
  movimiento.resize(20, ' ');
  return movimiento + comentario;
}

std::string plantillaA1() {
  const std::string lineas[] = {
      "; Empuja la pieza hacia el frente con el costado de la cabeza (A1). PRUEBA PRIMERO CON LA "
      "CAMA VACÍA.",
      "G90",
      linea("G1 Z30 F1200", "; sube para no tocar la pieza"),
      linea("G1 X128 F6000", "; cabeza al centro"),
      linea("G1 Y256 F6000", "; cama hasta atrás (la pieza queda delante de la cabeza)"),
      linea("G1 Z2 F600", "; baja a 2 mm sobre la cama"),
      linea("G1 Y0 F1500", "; la cama viene al frente: la cabeza empuja la pieza y cae a la caja"),
      linea("G1 Z30 F1200", "; sube"),
      linea("G1 Y128 F6000", "; cama al centro"),
  };
  std::string t;
  // Lines are joined with "\n" between them and none after the last, matching the a1m text.
  for (const std::string& l : lineas) t += (t.empty() ? "" : "\n") + l;
  return t;
}

}  // namespace

const Plantilla plantillas[2] = {
    {"a1", plantillaA1()},
    {"a1m",
     "; Empuja la pieza hacia el frente (A1 mini, cama de 180 mm). PRUEBA PRIMERO CON LA CAMA "
     "VACÍA.\n"
     "G90\n"
     "G1 Z30 F1200\n"
     "G1 X90 F6000\n"
     "G1 Y180 F6000\n"
     "G1 Z2 F600\n"
     "G1 Y0 F1500\n"
     "G1 Z30 F1200\n"
     "G1 Y90 F6000"},
};

bool plantillaSirve(const Plantilla& t, const Printer& p) {
  if (p.tipo != "bambu") return false;
  std::string eq;
  for (char c : p.equipo) eq += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "a1" como palabra entera: "a10" o "xa1" son otros equipos.
  bool a1 = false, mini = false;
  // For example, "Bambu A1 mini" lowercases to "bambu a1 mini". The match at index 6 has a space
  // on each side and is followed by " mini", so only a1m fits. "A1mini" fails the right-hand check
  // and fits neither template.
  for (size_t i = eq.find("a1"); i != std::string::npos; i = eq.find("a1", i + 1)) {
    const bool antes = i == 0 || !std::isalnum(static_cast<unsigned char>(eq[i - 1]));
    const bool despues = i + 2 == eq.size() || !std::isalnum(static_cast<unsigned char>(eq[i + 2]));
    if (!antes || !despues) continue;
    a1 = true;
    if (eq.compare(i + 2, 5, " mini") == 0) mini = true;
  }
  const std::string_view clave = t.clave;
  // If the model names both a plain A1 and an A1 mini, mini wins and only a1m is offered.
  return a1 && (clave == "a1m" ? mini : !mini);
}

bool gcodeProhibido(std::string_view gcode) {
  return RE2::PartialMatch(re2::StringPiece(gcode.data(), gcode.size()), patrones().reForbiddenG);
}

// For example, min 60 passes and min 61 fails before any G-code is looked at.
Error validarExpulsa(const Expulsa& e) {
  // Como número sin signo: un negativo también queda fuera.
  if (static_cast<uint64_t>(e.min) > static_cast<uint64_t>(kMinutosMax))
    return Error::fallo("El enfriamiento va de 0 a 60 minutos");
  if (static_cast<int64_t>(e.gcode.size()) > kMovimientosMax)
    return Error::fallo("Los movimientos son demasiado largos");
  if (gcodeProhibido(e.gcode))
    return Error::fallo(
        "Ese G-code trae comandos que cambian la configuración de la impresora (M500-M504, "
        "M99x). Quítalos");
  // Turning the setting on needs non-empty moves and the tested flag. A saved but inactive setting
  // may be empty or untested.
  if (e.activo && (e.gcode.empty() || !e.probado))
    return Error::fallo("Antes de prenderla, pruébala con la cama vacía y marca que sí funcionó");
  return Error::bien();
}

Error validarPrueba(std::string_view gcode) {
  // All three reasons share one message, so the caller cannot tell which rule failed.
  if (gcode.empty() || static_cast<int64_t>(gcode.size()) > kMovimientosMax ||
      gcodeProhibido(gcode))
    return Error::fallo("Revisa los movimientos antes de probar");
  return Error::bien();
}
