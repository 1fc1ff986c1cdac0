#include "loop/evidencia.h"

#include <algorithm>
#include <cmath>

#include "cloud/tablas.h"
#include "core/util.h"

namespace {

enum class Dice { termino, cancelo };

// Las palabras con que cada familia dice cómo terminó su trabajo. Lo que no está aquí no es fin:
// "libre" a secas puede ser un reinicio o una parada en la pantalla de la impresora.
struct Palabra {
  const char* familia;
  const char* palabra;
  Dice dice;
};
constexpr Palabra kPalabras[] = {
    {"klipper", "complete", Dice::termino},     {"klipper", "cancelled", Dice::cancelo},
    {"octoprint", "Cancelling", Dice::cancelo}, {"prusalink", "FINISHED", Dice::termino},
    {"prusalink", "STOPPED", Dice::cancelo},    {"bambu", "FINISH", Dice::termino},
    {"bambu", "cancelled", Dice::cancelo},
};

const Palabra* buscar(const std::string& familia, const std::string& palabra) {
  for (const Palabra& p : kPalabras)
    if (familia == p.familia && palabra == p.palabra) return &p;
  return nullptr;
}

// Un progreso de 100 % (con la tolerancia de quien lo informa redondeado).
bool completo(double p) { return std::isfinite(p) && p >= 0.999; }

}  // namespace

std::string palabraPropia(const St& st) {
  if (!st.Fin.empty()) return st.Fin;
  const size_t esp = st.Detalle.find(' ');
  return esp == std::string::npos ? st.Detalle : st.Detalle.substr(0, esp);
}

Desenlace finDelTrabajo(const std::string& familia, const Job& j, const St& st, int64_t ahora) {
  const std::string& w = st.Estado;
  if (w == estado::imprimiendo || w == estado::pausado || w == estado::desconectada) return {};
  const bool propio = mismoArchivo(st.Archivo, j.Archivo);
  // La impresora nombra otro archivo: lo que diga de él no es de este trabajo.
  const bool ajeno = !st.Archivo.empty() && !j.Archivo.empty() && !propio;
  const Palabra* pal = buscar(familia, palabraPropia(st));
  // Lo que dice vale para este trabajo si se lo vio imprimir o si nombra su archivo; antes de
  // eso la impresora suele seguir mostrando el final del trabajo anterior.
  const bool suyo = !ajeno && (j.Seen || propio);
  const bool termino =
      suyo && ((pal && pal->dice == Dice::termino) ||
               (w == estado::libre && (completo(st.Progreso) || (j.Seen && completo(j.Prog)))));
  const bool cancelo = suyo && pal && pal->dice == Dice::cancelo;
  // Un error que ya estaba al enviar (una Bambu que sigue en FAILED) no es de este trabajo.
  const bool errorNuevo = w == estado::error && !j.ErrorPrevio;
  // Un "cancelado" con su nombre antes de verlo imprimir puede ser el de un trabajo anterior del
  // mismo archivo: espera el plazo como cualquier otro estado.
  if (!j.Seen && ahora - j.Sent < kGraciaMs && !errorNuevo && !termino) return {};

  if (j.Cancel || cancelo) return {tablas::estado::cancelado, ""};
  if (w == estado::error)
    return {tablas::estado::error,
            st.Detalle.empty() ? "La impresora no empezó o marcó error" : st.Detalle};
  if (termino) return {tablas::estado::terminado, ""};
  if (!j.Seen) return {tablas::estado::error, "La impresora no empezó o marcó error"};
  const long pct = std::lround(std::clamp(j.Prog, 0.0, 1.0) * 100);
  if (w == estado::libre)
    return {tablas::estado::error,
            formato("La impresora volvió a estar libre al %ld %%: se reinició o se detuvo", pct)};
  return {tablas::estado::error,
          formato("La impresora dejó el trabajo al %ld %% sin decir que lo terminó (%s)", pct,
                  st.Detalle.empty() ? w.c_str() : st.Detalle.c_str())};
}

void anotarLectura(Live& l, const Resultado<St>& r, int64_t ahora) {
  if (r.ok()) {
    ponerSt(l, r.valor(), ahora);
    l.Err.clear();
  } else {
    l.St = St{};
    l.St.Estado = estado::desconectada;
    l.Err = r.error();
  }
}

bool aplicarSilencio(Live& l, const std::string& nombre, int64_t ahora, int64_t limite) {
  if (l.St.Estado == estado::desconectada || ahora - l.UltimoBien <= limite) return false;
  l.St = St{};
  l.St.Estado = estado::desconectada;
  l.Err = formato("%s no da su estado desde hace %lld s: no se sabe qué está haciendo",
                  nombre.c_str(), static_cast<long long>((ahora - l.UltimoBien) / 1000));
  return true;
}
