/*
 * Runs the account-side bookkeeping after a print and moves orders forward in the cloud. afterJob
 * adds the job's hours to the printer's entry in the user's maintenance kit and takes the used
 * grams off the inventory rolls. Both changes go through cambiarRegistro, which reads the record,
 * applies a change callback and writes only if the record's _upd is still the value it read,
 * retrying on conflict. pedidoNota appends a note to an order's timeline. pedidoListo moves an
 * order from "imprimiendo" to "listo" once every non-quote job is finished.
 */
#include "loop/cuentas.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "cloud/tablas.h"
#include "core/log.h"
#include "core/util.h"

using nlohmann::json;

namespace {

// Un número, o un texto con un número; cualquier otra cosa es 0.
double numero(const json& v) {
  // A string is trimmed and parsed, so " 12.5 " gives 12.5; unparsable text, "inf", booleans and
  // objects all give 0.
  if (v.is_number()) return v.get<double>();
  double d = 0;
  if (v.is_string() && leerReal(recortar(v.get<std::string>()), d) && std::isfinite(d)) return d;
  return 0;
}

std::string usuario(const Contexto& ctx) {
  // Without a session or a user this is empty, and afterJob then does nothing.
  std::optional<Session> s = ctx.sesion();
  return s && s->user ? s->user->id : "";
}

// La línea de tiempo de un pedido leído; una lista vacía si no tiene.
json timeline(const json& pedido) {
  const auto t = pedido.find(tablas::col::timeline);
  return t != pedido.end() && t->is_array() ? *t : json::array();
}

// Default tasks copied into every new printer entry of the kit, each with its "cada" value and
// "ult" starting at 0.
const struct {
  const char* n;
  int cada;
} kTareas[] = {
    {"Limpiar la placa a fondo (agua y jabón)", 50}, {"Limpiar ventiladores y quitar hilos", 200},
    {"Limpiar y lubricar ejes o rieles", 300},       {"Revisar tensión de bandas y tornillos", 300},
    {"Revisar o cambiar la boquilla", 500},
};

// El _upd de un registro como lo da data->>_upd; nullopt si no tiene.
std::optional<std::string> updDe(const json& rec, const char* clave) {
  // The text form matters because it goes into rutaSi as the write condition: an integer 1700
  // becomes "1700", and other values become their compact JSON dump.
  const auto it = rec.find(clave);
  if (it == rec.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Read-modify-write rounds tried before reporting a conflict.
constexpr int kIntentos = 4;

// Cambia el registro data de un usuario (kit o datos) sin pisar lo que la web escribió desde la
// lectura: se escribe solo si su _upd sigue igual; si no, se lee de nuevo y se vuelve a aplicar el
// cambio. `cambiar` recibe data (null si no hay registro) y dice si hay algo que escribir.
// `nuevo` es la ruta para crear el registro; vacía: sin registro no se hace nada.
// true si se escribió, false si no había nada que escribir.
Resultado<bool> cambiarRegistro(
    Contexto& ctx, Nube& nube, const std::string& uid, const std::string& leer,
    const std::function<std::string(const std::optional<std::string>&)>& rutaSi,
    const std::string& nuevo, const char* claveUpd, const std::function<bool(json&)>& cambiar) {
  // Each round reads again, so cambiar always works on the latest data and must be safe to run
  // more than once.
  for (int i = 0; i < kIntentos; ++i) {
    Resultado<json> r = nube.sbRest("GET", leer);
    if (!r.ok()) return Resultado<bool>::fallo(r.error());
    std::optional<json> f = tablas::primera(r.valor());
    // A row whose data is missing or not an object counts as no record.
    const bool existe = f && f->contains(tablas::col::data) && f->at(tablas::col::data).is_object();
    if (!existe && nuevo.empty()) return false;
    json rec = existe ? f->at(tablas::col::data) : json(nullptr);
    // antes is nullopt when there is no record or no _upd key, and rutaSi receives it as is.
    const std::optional<std::string> antes = existe ? updDe(rec, claveUpd) : std::nullopt;
    // cambiar may turn a null rec into a fresh object; returning false ends the call with no
    // write.
    if (!cambiar(rec)) return false;
    // The new stamp goes into the record, and its text is passed as sbUnaVez's last route, like
    // comandoHecho in the command close.
    const std::string upd = std::to_string(ctx.nowMs());
    rec[claveUpd] = ctx.nowMs();
    json cuerpo = {{tablas::col::data, std::move(rec)}, {tablas::col::updatedAt, nowISO()}};
    if (existe) {
      Resultado<json> w =
          nube.sbUnaVez("PATCH", rutaSi(antes), cuerpo, tablas::kPreferDevolver, rutaSi(upd));
      if (!w.ok()) return Resultado<bool>::fallo(w.error());
      // The PATCH is filtered on the old _upd, so no returned rows means the web wrote in between;
      // the loop then reads and applies the change again.
      if (!tablas::filas(w.valor()).empty()) return true;
    } else {
      // A new record also carries the owner's user id.
      cuerpo[tablas::col::userId] = uid;
      // Si choca, otro lo creó en medio: se vuelve a leer.
      if (nube.sbUnaVez("POST", nuevo, cuerpo, "", rutaSi(upd)).ok()) return true;
    }
  }
  // Reached only after kIntentos rounds that all lost the race.
  return Resultado<bool>::fallo("El registro cambió en la nube mientras se escribía");
}

void sumarHoras(Contexto& ctx, Nube& nube, const std::string& uid, const Printer& p, const Job& job,
                double horas) {
  // With no kit yet, an empty one is built with all four sections.
  auto cambiar = [&](json& rec) {
    if (!rec.is_object())
      rec = {{tablas::kit::fila, json::array()},
             {tablas::kit::clientes, json::array()},
             {tablas::kit::imps, json::array()},
             {tablas::kit::form, json::object()}};
    json& imps = rec[tablas::kit::imps];
    if (!imps.is_array()) imps = json::array();
    json* entrada = nullptr;
    // The loop does not stop at the first match, so the last entry with this printer's rid is the
    // one updated.
    for (json& e : imps)
      if (e.is_object() && e.contains(tablas::kit::rid) && e[tablas::kit::rid] == p.id)
        entrada = &e;
    if (!entrada) {
      json tareas = json::array();
      for (const auto& t : kTareas)
        tareas.push_back(
            {{tablas::kit::n, t.n}, {tablas::kit::cada, t.cada}, {tablas::kit::ult, 0}});
      // A new entry starts at 0 hours with a 12-character id cut from a uuid.
      imps.push_back({{tablas::kit::id, uuid().substr(0, 12)},
                      {tablas::kit::n, p.nombre},
                      {tablas::kit::h, 0},
                      {tablas::kit::t, std::move(tareas)},
                      {tablas::kit::rid, p.id}});
      entrada = &imps.back();
    }
    // A stored "10.5" plus 2.25 hours gives 12.75, rounded to 3 decimals.
    double h = entrada->contains(tablas::kit::h) ? numero((*entrada)[tablas::kit::h]) : 0;
    (*entrada)[tablas::kit::h] = redondear(h + horas, 3);

    // If the job names a queue item, every matching item in the kit's fila is stamped done with
    // the current time in ms.
    const auto fila = job.Datos.find(tablas::dato::fila);
    if (fila != job.Datos.end() && fila->is_string() && !fila->get<std::string>().empty() &&
        rec.contains(tablas::kit::fila) && rec[tablas::kit::fila].is_array()) {
      for (json& item : rec[tablas::kit::fila])
        if (item.is_object() && item.contains(tablas::kit::id) && item[tablas::kit::id] == *fila)
          item[tablas::kit::done] = ctx.nowMs();
    }
    // Always true, so the kit is always written, even when only the hours changed.
    return true;
  };
  Resultado<bool> w = cambiarRegistro(
      ctx, nube, uid, tablas::leerKit(uid),
      [&uid](const std::optional<std::string>& upd) { return tablas::guardarKitSi(uid, upd); },
      tablas::nuevoKit(), tablas::kit::upd, cambiar);
  if (w.ok()) {
    logf(formato("Mantenimiento: +%.2f h a %s", horas, p.nombre.c_str()));
  } else {
    logf("No se pudo sumar horas al mantenimiento:", w.error());
  }
}

// Distancia entre dos colores "#rrggbb"; un texto más corto cuenta como negro.
double distanciaColor(const std::string& a, const std::string& b) {
  // Reads hex pairs at offsets 1, 3 and 5 from any string of 7 or more characters; a non-hex pair
  // gives 0. "#ff0000" against "#fe0000" gives 1.
  auto rgb = [](const std::string& c, int comp) -> int {
    if (c.size() <= 6) return 0;
    std::string par = c.substr(1 + 2 * comp, 2);
    if (!std::isxdigit(static_cast<unsigned char>(par[0])) ||
        !std::isxdigit(static_cast<unsigned char>(par[1])))
      return 0;
    return std::stoi(par, nullptr, 16);
  };
  double s = 0;
  for (int i = 0; i < 3; ++i) {
    double d = rgb(a, i) - rgb(b, i);
    s += d * d;
  }
  return std::sqrt(s);
}

void descontarFilamento(Contexto& ctx, Nube& nube, const std::string& uid, const Job& job,
                        double fraccion) {
  // Non-numeric entries are dropped from the gram list.
  std::vector<double> gramos;
  const auto g = job.Datos.find(tablas::dato::gramos);
  if (g != job.Datos.end() && g->is_array())
    for (const json& x : *g)
      if (x.is_number()) gramos.push_back(x.get<double>());
  if (gramos.empty()) return;
  const auto t = job.Datos.find(tablas::dato::tipos);
  const auto c = job.Datos.find(tablas::dato::colores);
  std::vector<std::string> tipos = t != job.Datos.end() ? strList(*t) : std::vector<std::string>();
  std::vector<std::string> colores =
      c != job.Datos.end() ? strList(*c) : std::vector<std::string>();

  double total = 0;
  auto cambiar = [&](json& rec) {
    // total is reset because cambiar runs again after each conflict.
    total = 0;
    if (!rec.contains(tablas::inventario::rolls) || !rec[tablas::inventario::rolls].is_array() ||
        rec[tablas::inventario::rolls].empty())
      return false;
    // Only an explicit false in invAuto turns off automatic deduction.
    if (rec.contains(tablas::inventario::invAuto) && rec[tablas::inventario::invAuto] == false)
      return false;
    json& rollos = rec[tablas::inventario::rolls];
    for (size_t j = 0; j < gramos.size(); ++j) {
      // With fraccion 0.5 and 40 g, 20 g is taken; zero, negative and NaN amounts are skipped.
      double gr = fraccion * gramos[j];
      if (!(gr > 0)) continue;
      // A slot without a type counts as PLA, and one without a color as white; types are compared
      // in upper case.
      std::string tipo = j < tipos.size() && !tipos[j].empty() ? mayusculas(tipos[j]) : "PLA";
      std::string color = j < colores.size() && !colores[j].empty() ? colores[j] : "#ffffff";
      std::vector<json*> todos, delTipo;
      // Only rolls with filament left take part. delTipo keeps the ones whose type matches.
      for (json& rollo : rollos) {
        if (!rollo.is_object() || !(rollo.contains(tablas::inventario::left) &&
                                    numero(rollo[tablas::inventario::left]) > 0))
          continue;
        todos.push_back(&rollo);
        std::string rt;
        if (rollo.contains(tablas::inventario::type)) {
          const json& v = rollo[tablas::inventario::type];
          rt = v.is_string() ? v.get<std::string>()
                             : v.dump(-1, ' ', false, json::error_handler_t::replace);
        }
        if (mayusculas(rt) == tipo) delTipo.push_back(&rollo);
      }
      // With no roll of that type, the closest color among all rolls with filament is used.
      std::vector<json*>& elegidos = delTipo.empty() ? todos : delTipo;
      if (elegidos.empty()) continue;
      auto colorDe = [](const json* rollo) {
        auto it = rollo->find(tablas::inventario::color);
        return it != rollo->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      // stable_sort keeps inventory order among rolls equally close in color, so the earlier roll
      // wins ties.
      std::stable_sort(elegidos.begin(), elegidos.end(), [&](const json* a, const json* b) {
        return distanciaColor(colorDe(a), color) < distanciaColor(colorDe(b), color);
      });
      json& rollo = *elegidos.front();
      // A roll with 15 g left charged 20 g goes to 0, yet total still counts the full 20 g.
      rollo[tablas::inventario::left] =
          std::max(0.0, redondear(numero(rollo[tablas::inventario::left]) - gr, 1));
      total += gr;
    }
    return true;
  };
  Resultado<bool> w = cambiarRegistro(
      ctx, nube, uid, tablas::leerInventario(uid),
      [&uid](const std::optional<std::string>& upd) {
        return tablas::guardarInventarioSi(uid, upd);
      },
      "", tablas::inventario::upd, cambiar);
  if (!w.ok()) {
    logf("No se pudo descontar el filamento:", w.error());
  } else if (w.valor()) {
    logf(formato("Inventario: \u2212%.0f g de filamento", total));
  }
}

}  // namespace

// Each step logs its own failure, and a failed hour update does not stop the filament deduction.
void afterJob(Contexto& ctx, Nube& nube, const Printer& p, const Job& job, double horas,
              double fraccion) {
  std::string uid = usuario(ctx);
  if (uid.empty()) return;
  sumarHoras(ctx, nube, uid, p, job, horas);
  descontarFilamento(ctx, nube, uid, job, fraccion);
}

void pedidoNota(Nube& nube, const std::string& pedido, const std::string& texto) {
  // A failed read or a missing order returns silently, and the PATCH result is ignored.
  Resultado<json> r = nube.sbRest("GET", tablas::timelinePedido(pedido));
  if (!r.ok()) return;
  std::optional<json> f = tablas::primera(r.valor());
  if (!f) return;
  json linea = timeline(*f);
  linea.push_back({{tablas::pedido::t, nowISO()}, {tablas::pedido::nota, texto}});
  (void)nube.sbRest(
      "PATCH", tablas::pedidoFila(pedido),
      json{{tablas::col::timeline, std::move(linea)}, {tablas::col::actualizado, nowISO()}});
}

// Returns true when the order needs nothing more from this bed, whether or not it was marked. It
// returns false only when a cloud call fails, so the caller keeps the order to try again.
bool pedidoListo(Nube& nube, const std::string& pedido) {
  Resultado<json> r = nube.sbRest("GET", tablas::trabajosDePedido(pedido));
  if (!r.ok()) {
    logf("No se pudo marcar el pedido como listo:", r.error());
    return false;
  }
  int terminados = 0;
  for (const json& t : tablas::filas(r.valor())) {
    const auto d = t.find(tablas::col::datos);
    // Quote jobs (cotizar true) are left out of the count.
    if (d != t.end() && d->is_object() && d->contains(tablas::dato::cotizar) &&
        d->at(tablas::dato::cotizar) == true)
      continue;
    const auto e = t.find(tablas::col::estado);
    // Any counted job not yet finished ends the check with true and leaves the order untouched.
    if (e == t.end() || *e != tablas::estado::terminado) return true;
    ++terminados;
  }
  // An order with no counted jobs is also left untouched.
  if (terminados == 0) return true;

  Resultado<json> o = nube.sbRest("GET", tablas::etapaPedido(pedido));
  if (!o.ok()) {
    logf("No se pudo marcar el pedido como listo:", o.error());
    return false;
  }
  std::optional<json> f = tablas::primera(o.valor());
  // Only orders in the "imprimiendo" stage move forward; any other stage returns true unchanged.
  if (!f || !f->contains(tablas::col::etapa) ||
      f->at(tablas::col::etapa) != tablas::pedido::imprimiendo)
    return true;
  json linea = timeline(*f);
  linea.push_back({{tablas::pedido::t, nowISO()},
                   {tablas::pedido::etapa, tablas::pedido::listo},
                   {tablas::pedido::nota, "Ya salió de la impresora"}});
  // The stage and the timeline, with the new "listo" entry appended, are written in a single
  // PATCH.
  Resultado<json> w = nube.sbRest("PATCH", tablas::pedidoFila(pedido),
                                  json{{tablas::col::etapa, tablas::pedido::listo},
                                       {tablas::col::timeline, std::move(linea)},
                                       {tablas::col::actualizado, nowISO()}});
  if (!w.ok()) {
    logf("No se pudo marcar el pedido como listo:", w.error());
    return false;
  }
  logf("Pedido listo para entregar");
  return true;
}
