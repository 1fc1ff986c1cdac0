/*
 * Converts the configuration between its structs and JSON. Writing uses ordered_json so
 * config.json keeps the field order given here, and many optional fields are left out when empty,
 * zero or false. Reading uses plain json with tolerant helpers that skip keys of the wrong type,
 * so a partly damaged file still loads; each deJson overwrites only what it finds, keeping the
 * target's defaults for missing keys. configSiEsValida rejects text that is not a JSON object, and
 * configDeTexto turns that into an empty Config.
 */
#include "core/config.h"

#include <nlohmann/json.hpp>

#include "core/claves.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Lectores tolerantes: una clave de tipo equivocado se salta; null deja el valor como estaba.
const json* miembro(const json& j, const char* k) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(k);
  // A null member counts as absent, so the leer overloads keep the previous value.
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

void leer(const json& j, const char* k, std::string& dst) {
  if (const json* v = miembro(j, k); v && v->is_string()) dst = v->get<std::string>();
}

// Reals are not accepted: a port stored as 7317.0 leaves dst unchanged.
void leer(const json& j, const char* k, int64_t& dst) {
  const json* v = miembro(j, k);
  if (!v) return;
  if (v->is_number_integer()) {
    dst = v->get<int64_t>();
  } else if (v->is_number_unsigned() && v->get<uint64_t>() <= INT64_MAX) {
    dst = static_cast<int64_t>(v->get<uint64_t>());
  }
}

void leer(const json& j, const char* k, double& dst) {
  // is_number also accepts integers, so 2 reads as 2.0.
  if (const json* v = miembro(j, k); v && v->is_number()) dst = v->get<double>();
}

void leer(const json& j, const char* k, bool& dst) {
  if (const json* v = miembro(j, k); v && v->is_boolean()) dst = v->get<bool>();
}

template <typename T>
void leerObjeto(const json& j, const char* k, std::optional<T>& dst) {
  // Unlike leer, a null here resets the optional, and a value that is neither null nor an object
  // leaves it alone.
  if (!j.is_object() || !j.contains(k)) return;
  const json& v = j.at(k);
  if (v.is_null()) {
    dst.reset();
  } else if (v.is_object()) {
    // A fresh T is filled, so keys missing from the file take T's defaults, not the previous
    // object's values.
    T t;
    deJson(v, t);
    dst = std::move(t);
  }
}

}  // namespace

ordered_json aJson(const Expulsa& e) {
  ordered_json j;
  j[clave::activo] = e.activo;
  j[clave::min] = e.min;
  j[clave::gcode] = e.gcode;
  if (e.probado) j[clave::probado] = true;
  if (e.confiar) j[clave::confiar] = true;
  return j;
}

ordered_json aJson(const Printer& p) {
  ordered_json j;
  j[clave::id] = p.id;
  j[clave::nombre] = p.nombre;
  j[clave::tipo] = p.tipo;
  j[clave::host] = p.host;
  // Fields at their empty default are left out; deJson then leaves the struct default in place, so
  // they round-trip.
  if (p.port != 0) j[clave::port] = p.port;
  j[clave::key] = p.key;
  j[clave::serial] = p.serial;
  j[clave::user] = p.user;
  j[clave::pass] = p.pass;
  if (!p.storage.empty()) j[clave::storage] = p.storage;
  if (p.mqttPort != 0) j[clave::mqttPort] = p.mqttPort;
  if (p.ftpPort != 0) j[clave::ftpPort] = p.ftpPort;
  if (p.ams) j[clave::ams] = true;
  if (p.gcodeOk) j[clave::gcodeOk] = true;
  if (p.expulsa) j[clave::expulsa] = aJson(*p.expulsa);
  if (!p.modelo.empty()) j[clave::modelo] = p.modelo;
  if (!p.equipo.empty()) j[clave::equipo] = p.equipo;
  return j;
}

ordered_json aJson(const User& u) {
  ordered_json j;
  j[clave::id] = u.id;
  j[clave::email] = u.email;
  return j;
}

ordered_json aJson(const Session& s) {
  ordered_json j;
  j[clave::access_token] = s.access_token;
  j[clave::refresh_token] = s.refresh_token;
  j[clave::expires_at] = s.expires_at;
  // Written as an explicit null when there is no user, which leerObjeto reads back as reset.
  j[clave::user] = s.user ? aJson(*s.user) : ordered_json(nullptr);
  return j;
}

ordered_json aJson(const Orca& o) {
  ordered_json j;
  j[clave::exe] = o.exe;
  // Keeps "no profiles" (null) apart from an empty map (written as {}).
  if (o.perfiles) {
    ordered_json p = ordered_json::object();
    for (const auto& [id, juego] : *o.perfiles) {
      ordered_json s = ordered_json::object();
      for (const auto& [k, v] : juego) s[k] = v;
      p[id] = std::move(s);
    }
    j[clave::perfiles] = std::move(p);
  } else {
    j[clave::perfiles] = nullptr;
  }
  j[clave::autoFila] = o.autoFila;
  j[clave::impresoraDefault] = o.impresoraDefault;
  return j;
}

ordered_json aJson(const Uso& u) {
  ordered_json j;
  j[clave::trabajos] = u.trabajos;
  j[clave::ok] = u.ok;
  j[clave::fallidos] = u.fallidos;
  j[clave::horas] = u.horas;
  j[clave::gramos] = u.gramos;
  if (!u.ultimo.empty()) j[clave::ultimo] = u.ultimo;
  if (!u.ultFin.empty()) j[clave::ultFin] = u.ultFin;
  if (!u.ultFecha.empty()) j[clave::ultFecha] = u.ultFecha;
  if (!u.desde.empty()) j[clave::desde] = u.desde;
  return j;
}

ordered_json aJson(const Cierre& c) {
  ordered_json j;
  j[clave::trabajo] = c.trabajo;
  j[clave::impresora] = c.impresora;
  j[clave::nombre] = c.nombre;
  // cuerpo is kept as text; parsing without exceptions turns unparsable text into an empty object
  // instead of failing the save. Example: "abc" is written as {}.
  ordered_json cuerpo = ordered_json::parse(c.cuerpo, nullptr, false);
  j[clave::cuerpo] = cuerpo.is_discarded() ? ordered_json::object() : std::move(cuerpo);
  j[clave::horas] = c.horas;
  j[clave::fraccion] = c.fraccion;
  if (!c.pedido.empty()) j[clave::pedido] = c.pedido;
  if (!c.nota.empty()) j[clave::nota] = c.nota;
  if (c.listo) j[clave::listo] = true;
  return j;
}

ordered_json aJson(const Config& c) {
  ordered_json j;
  ordered_json ps = ordered_json::array();
  for (const Printer& p : c.printers) ps.push_back(aJson(p));
  j[clave::printers] = std::move(ps);
  j[clave::orca] = aJson(c.orca);
  // A missing session is written as null so that reading the file clears it.
  j[clave::session] = c.session ? aJson(*c.session) : ordered_json(nullptr);
  if (!c.camas.empty()) {
    ordered_json m = ordered_json::object();
    for (const auto& [k, v] : c.camas) m[k] = v;
    j[clave::camas] = std::move(m);
  }
  if (!c.camaPed.empty()) {
    ordered_json m = ordered_json::object();
    for (const auto& [k, v] : c.camaPed) m[k] = v;
    j[clave::camaPed] = std::move(m);
  }
  // Left out both when unset and when the map is empty; on read, an empty object gives an empty
  // map, not nullopt.
  if (c.uso && !c.uso->empty()) {
    ordered_json m = ordered_json::object();
    for (const auto& [k, v] : *c.uso) m[k] = aJson(v);
    j[clave::uso] = std::move(m);
  }
  if (!c.cierres.empty()) {
    ordered_json l = ordered_json::array();
    for (const Cierre& x : c.cierres) l.push_back(aJson(x));
    j[clave::cierres] = std::move(l);
  }
  return j;
}

void deJson(const json& j, Expulsa& e) {
  leer(j, clave::activo, e.activo);
  leer(j, clave::min, e.min);
  leer(j, clave::gcode, e.gcode);
  leer(j, clave::probado, e.probado);
  leer(j, clave::confiar, e.confiar);
}

void deJson(const json& j, Printer& p) {
  leer(j, clave::id, p.id);
  leer(j, clave::nombre, p.nombre);
  leer(j, clave::tipo, p.tipo);
  leer(j, clave::host, p.host);
  leer(j, clave::port, p.port);
  leer(j, clave::key, p.key);
  leer(j, clave::serial, p.serial);
  leer(j, clave::user, p.user);
  leer(j, clave::pass, p.pass);
  leer(j, clave::storage, p.storage);
  leer(j, clave::mqttPort, p.mqttPort);
  leer(j, clave::ftpPort, p.ftpPort);
  leer(j, clave::ams, p.ams);
  leer(j, clave::gcodeOk, p.gcodeOk);
  leerObjeto(j, clave::expulsa, p.expulsa);
  leer(j, clave::modelo, p.modelo);
  leer(j, clave::equipo, p.equipo);
}

void deJson(const json& j, User& u) {
  leer(j, clave::id, u.id);
  leer(j, clave::email, u.email);
}

void deJson(const json& j, Session& s) {
  leer(j, clave::access_token, s.access_token);
  leer(j, clave::refresh_token, s.refresh_token);
  leer(j, clave::expires_at, s.expires_at);
  leerObjeto(j, clave::user, s.user);
}

void deJson(const json& j, Orca& o) {
  leer(j, clave::exe, o.exe);
  // Only an object replaces o.perfiles; entries that are not objects and values that are not
  // strings are skipped, and null keeps the previous value.
  if (const json* p = miembro(j, clave::perfiles); p && p->is_object()) {
    std::map<std::string, JuegoPerfiles> perfiles;
    for (const auto& [id, juego] : p->items()) {
      if (!juego.is_object()) continue;
      JuegoPerfiles js;
      for (const auto& [k, v] : juego.items())
        if (v.is_string()) js[k] = v.get<std::string>();
      perfiles[id] = std::move(js);
    }
    o.perfiles = std::move(perfiles);
  }
  leer(j, clave::autoFila, o.autoFila);
  leer(j, clave::impresoraDefault, o.impresoraDefault);
}

void deJson(const json& j, Uso& u) {
  leer(j, clave::trabajos, u.trabajos);
  leer(j, clave::ok, u.ok);
  leer(j, clave::fallidos, u.fallidos);
  leer(j, clave::horas, u.horas);
  leer(j, clave::gramos, u.gramos);
  leer(j, clave::ultimo, u.ultimo);
  leer(j, clave::ultFin, u.ultFin);
  leer(j, clave::ultFecha, u.ultFecha);
  leer(j, clave::desde, u.desde);
}

void deJson(const json& j, Cierre& c) {
  leer(j, clave::trabajo, c.trabajo);
  leer(j, clave::impresora, c.impresora);
  leer(j, clave::nombre, c.nombre);
  if (const json* v = miembro(j, clave::cuerpo); v && v->is_object())
    c.cuerpo = v->dump(-1, ' ', false, json::error_handler_t::replace);
  leer(j, clave::horas, c.horas);
  leer(j, clave::fraccion, c.fraccion);
  leer(j, clave::pedido, c.pedido);
  leer(j, clave::nota, c.nota);
  leer(j, clave::listo, c.listo);
}

void deJson(const json& j, Config& c) {
  // Printers are appended to c.printers, and only array elements that are objects become printers.
  if (const json* ps = miembro(j, clave::printers); ps && ps->is_array()) {
    for (const json& e : *ps) {
      if (!e.is_object()) continue;
      Printer p;
      deJson(e, p);
      c.printers.push_back(std::move(p));
    }
  }
  if (const json* o = miembro(j, clave::orca); o && o->is_object()) deJson(*o, c.orca);
  leerObjeto(j, clave::session, c.session);
  if (const json* m = miembro(j, clave::camas); m && m->is_object()) {
    for (const auto& [k, v] : m->items())
      if (v.is_string()) c.camas[k] = v.get<std::string>();
  }
  if (const json* m = miembro(j, clave::camaPed); m && m->is_object()) {
    for (const auto& [k, v] : m->items()) {
      if (!v.is_array()) continue;
      std::vector<std::string> ids;
      for (const json& e : v)
        if (e.is_string()) ids.push_back(e.get<std::string>());
      c.camaPed[k] = std::move(ids);
    }
  }
  if (const json* m = miembro(j, clave::uso); m && m->is_object()) {
    std::map<std::string, Uso> uso;
    for (const auto& [k, v] : m->items()) {
      if (!v.is_object()) continue;
      Uso u;
      deJson(v, u);
      uso[k] = std::move(u);
    }
    c.uso = std::move(uso);
  }
  if (const json* l = miembro(j, clave::cierres); l && l->is_array()) {
    for (const json& e : *l) {
      if (!e.is_object()) continue;
      Cierre x;
      deJson(e, x);
      // Sin fila o sin cuerpo no hay nada que mandar.
      if (!x.trabajo.empty() && !x.cuerpo.empty()) c.cierres.push_back(std::move(x));
    }
  }
}

std::string configTexto(const Config& c) {
  // Two-space indentation; the replace handler keeps invalid UTF-8 in a string from throwing
  // during the save.
  return aJson(c).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Config configDeTexto(const std::string& texto) {
  // Unparsable text or a non-object silently gives a default Config; configSiEsValida lets a
  // caller tell that case apart.
  return configSiEsValida(texto).value_or(Config());
}

std::optional<Config> configSiEsValida(const std::string& texto) {
  // Parsing without exceptions returns a discarded value on syntax errors instead of throwing.
  json j = json::parse(texto, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Config c;
  deJson(j, c);
  return c;
}
