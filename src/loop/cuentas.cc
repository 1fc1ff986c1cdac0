#include "loop/cuentas.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/util.h"
#include "loop/filas.h"

using nlohmann::json;

namespace {

// Primera fila objeto de una lectura; nullptr si no hay.
const json* primera(const json& r) {
  if (!r.is_array()) return nullptr;
  for (const json& f : r)
    if (f.is_object()) return &f;
  return nullptr;
}

// Un número, o un texto con un número; cualquier otra cosa es 0.
double numero(const json& v) {
  if (v.is_number()) return v.get<double>();
  double d = 0;
  if (v.is_string() && leerReal(recortar(v.get<std::string>()), d) && std::isfinite(d)) return d;
  return 0;
}

std::string mayusculas(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string usuario(const Contexto& ctx) {
  std::optional<Session> s = ctx.sesion();
  return s && s->user ? s->user->id : "";
}

const struct {
  const char* n;
  int cada;
} kTareas[] = {
    {"Limpiar la placa a fondo (agua y jabón)", 50}, {"Limpiar ventiladores y quitar hilos", 200},
    {"Limpiar y lubricar ejes o rieles", 300},       {"Revisar tensión de bandas y tornillos", 300},
    {"Revisar o cambiar la boquilla", 500},
};

void sumarHoras(Contexto& ctx, Nube& nube, const std::string& uid, const Printer& p, const Job& job,
                double horas) {
  Resultado<json> r = nube.sbRest("GET", filas::kit(uid));
  if (!r.ok()) {
    logf("No se pudo sumar horas al mantenimiento:", r.error());
    return;
  }
  json rec;
  const json* f = primera(r.valor());
  if (f && f->contains("data") && f->at("data").is_object()) {
    rec = f->at("data");
  } else {
    rec = {{"fila", json::array()},
           {"clientes", json::array()},
           {"imps", json::array()},
           {"form", json::object()}};
  }
  if (!rec["imps"].is_array()) rec["imps"] = json::array();
  json* entrada = nullptr;
  for (json& e : rec["imps"])
    if (e.is_object() && e.contains("rid") && e["rid"] == p.id) entrada = &e;
  if (!entrada) {
    json tareas = json::array();
    for (const auto& t : kTareas) tareas.push_back({{"n", t.n}, {"cada", t.cada}, {"ult", 0}});
    rec["imps"].push_back({{"id", uuid().substr(0, 12)},
                           {"n", p.nombre},
                           {"h", 0},
                           {"t", std::move(tareas)},
                           {"rid", p.id}});
    entrada = &rec["imps"].back();
  }
  double h = entrada->contains("h") ? numero((*entrada)["h"]) : 0;
  (*entrada)["h"] = redondear(h + horas, 3);

  const auto fila = job.Datos.find("fila");
  if (fila != job.Datos.end() && fila->is_string() && !fila->get<std::string>().empty() &&
      rec.contains("fila") && rec["fila"].is_array()) {
    for (json& item : rec["fila"])
      if (item.is_object() && item.contains("id") && item["id"] == *fila)
        item["done"] = ctx.nowMs();
  }
  rec["_upd"] = ctx.nowMs();
  json cuerpo = {{"user_id", uid}, {"data", std::move(rec)}, {"updated_at", nowISO()}};
  Resultado<json> w = nube.sbRest("POST", filas::kitUpsert(), cuerpo, filas::kUpsert);
  if (w.ok()) {
    logf(formato("Mantenimiento: +%.2f h a %s", horas, p.nombre.c_str()));
  } else {
    logf("No se pudo sumar horas al mantenimiento:", w.error());
  }
}

// Distancia entre dos colores "#rrggbb"; un texto más corto cuenta como negro.
double distanciaColor(const std::string& a, const std::string& b) {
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
  std::vector<double> gramos;
  const auto g = job.Datos.find("gramos");
  if (g != job.Datos.end() && g->is_array())
    for (const json& x : *g)
      if (x.is_number()) gramos.push_back(x.get<double>());
  if (gramos.empty()) return;
  const auto t = job.Datos.find("tipos");
  const auto c = job.Datos.find("colores");
  std::vector<std::string> tipos = t != job.Datos.end() ? strList(*t) : std::vector<std::string>();
  std::vector<std::string> colores =
      c != job.Datos.end() ? strList(*c) : std::vector<std::string>();

  Resultado<json> r = nube.sbRest("GET", filas::datosLeer(uid));
  if (!r.ok()) {
    logf("No se pudo descontar el filamento:", r.error());
    return;
  }
  const json* f = primera(r.valor());
  if (!f || !f->contains("data") || !f->at("data").is_object()) return;
  json rec = f->at("data");
  if (!rec.contains("rolls") || !rec["rolls"].is_array() || rec["rolls"].empty()) return;
  if (rec.contains("invAuto") && rec["invAuto"] == false) return;

  double total = 0;
  json& rollos = rec["rolls"];
  for (size_t j = 0; j < gramos.size(); ++j) {
    double gr = fraccion * gramos[j];
    if (!(gr > 0)) continue;
    std::string tipo = j < tipos.size() && !tipos[j].empty() ? mayusculas(tipos[j]) : "PLA";
    std::string color = j < colores.size() && !colores[j].empty() ? colores[j] : "#ffffff";
    std::vector<json*> todos, delTipo;
    for (json& rollo : rollos) {
      if (!rollo.is_object() || !(rollo.contains("left") && numero(rollo["left"]) > 0)) continue;
      todos.push_back(&rollo);
      std::string rt;
      if (rollo.contains("type")) {
        const json& v = rollo["type"];
        rt = v.is_string() ? v.get<std::string>()
                           : v.dump(-1, ' ', false, json::error_handler_t::replace);
      }
      if (mayusculas(rt) == tipo) delTipo.push_back(&rollo);
    }
    std::vector<json*>& elegidos = delTipo.empty() ? todos : delTipo;
    if (elegidos.empty()) continue;
    auto colorDe = [](const json* rollo) {
      auto it = rollo->find("color");
      return it != rollo->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::stable_sort(elegidos.begin(), elegidos.end(), [&](const json* a, const json* b) {
      return distanciaColor(colorDe(a), color) < distanciaColor(colorDe(b), color);
    });
    json& rollo = *elegidos.front();
    rollo["left"] = std::max(0.0, redondear(numero(rollo["left"]) - gr, 1));
    total += gr;
  }
  rec["_upd"] = ctx.nowMs();
  json cuerpo = {{"data", std::move(rec)}, {"updated_at", nowISO()}};
  Resultado<json> w = nube.sbRest("PATCH", filas::datos(uid), cuerpo);
  if (w.ok()) {
    logf(formato("Inventario: \u2212%.0f g de filamento", total));
  } else {
    logf("No se pudo descontar el filamento:", w.error());
  }
}

}  // namespace

void afterJob(Contexto& ctx, Nube& nube, const Printer& p, const Job& job, double horas,
              double fraccion) {
  std::string uid = usuario(ctx);
  if (uid.empty()) return;
  sumarHoras(ctx, nube, uid, p, job, horas);
  descontarFilamento(ctx, nube, uid, job, fraccion);
}

void pedidoNota(Nube& nube, const std::string& pedido, const std::string& texto) {
  Resultado<json> r = nube.sbRest("GET", filas::pedidoTimeline(pedido));
  if (!r.ok()) return;
  const json* f = primera(r.valor());
  if (!f) return;
  json linea =
      f->contains("timeline") && f->at("timeline").is_array() ? f->at("timeline") : json::array();
  linea.push_back({{"t", nowISO()}, {"nota", texto}});
  (void)nube.sbRest("PATCH", filas::pedido(pedido),
                    json{{"timeline", std::move(linea)}, {"actualizado", nowISO()}});
}

void pedidoListo(Nube& nube, const std::string& pedido) {
  Resultado<json> r = nube.sbRest("GET", filas::trabajosDePedido(pedido));
  if (!r.ok()) {
    logf("No se pudo marcar el pedido como listo:", r.error());
    return;
  }
  if (!r.valor().is_array()) return;
  int terminados = 0;
  for (const json& t : r.valor()) {
    if (!t.is_object()) continue;
    const auto d = t.find("datos");
    if (d != t.end() && d->is_object() && d->contains("cotizar") && d->at("cotizar") == true)
      continue;
    const auto e = t.find("estado");
    if (e == t.end() || *e != estado::terminado) return;
    ++terminados;
  }
  if (terminados == 0) return;

  Resultado<json> o = nube.sbRest("GET", filas::pedidoEtapa(pedido));
  if (!o.ok()) {
    logf("No se pudo marcar el pedido como listo:", o.error());
    return;
  }
  const json* f = primera(o.valor());
  if (!f || !f->contains("etapa") || f->at("etapa") != "imprimiendo") return;
  json linea =
      f->contains("timeline") && f->at("timeline").is_array() ? f->at("timeline") : json::array();
  linea.push_back({{"t", nowISO()}, {"etapa", "listo"}, {"nota", "Ya salió de la impresora"}});
  Resultado<json> w = nube.sbRest(
      "PATCH", filas::pedido(pedido),
      json{{"etapa", "listo"}, {"timeline", std::move(linea)}, {"actualizado", nowISO()}});
  if (w.ok()) {
    logf("Pedido listo para entregar");
  } else {
    logf("No se pudo marcar el pedido como listo:", w.error());
  }
}
