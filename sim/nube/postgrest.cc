#include "sim/nube/postgrest.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <set>

#include "core/util.h"

namespace sim {

using nlohmann::json;
using nlohmann::ordered_json;

// ---------------------------------------------------------------- esquema

namespace {

enum class Tipo { texto, entero, numero, booleano, jsonb, fecha };
enum class Defecto { nada, uuid, uid, identidad, ahora, falso, cero, objeto, lista, pendiente };

struct Columna {
  std::string nombre;
  Tipo tipo;
  Defecto defecto = Defecto::nada;
  bool noNulo = false;
};

struct Esquema {
  std::string nombre;
  std::string clave;  // clave primaria (una columna)
  std::vector<Columna> cols;
  const Columna* col(const std::string& n) const {
    for (const Columna& c : cols)
      if (c.nombre == n) return &c;
    return nullptr;
  }
};

// Las tablas como las define el proyecto de la nube. Cada una lleva user_id (dueño de la fila, por
// omisión el usuario de la ficha) y creado (hora de inserción, para ordenar).
const std::vector<Esquema>& esquemas() {
  static const std::vector<Esquema> e = {
      {"trabajos",
       "id",
       {{"id", Tipo::texto, Defecto::uuid, true},
        {"user_id", Tipo::texto, Defecto::uid, true},
        {"impresora_id", Tipo::texto},
        {"nombre", Tipo::texto},
        {"archivo", Tipo::texto},
        {"estado", Tipo::texto, Defecto::pendiente, true},
        {"progreso", Tipo::numero, Defecto::cero},
        {"error", Tipo::texto},
        {"datos", Tipo::jsonb, Defecto::objeto},
        {"actualizado", Tipo::fecha},
        {"creado", Tipo::fecha, Defecto::ahora, true}}},
      {"comandos",
       "id",
       {{"id", Tipo::entero, Defecto::identidad, true},
        {"user_id", Tipo::texto, Defecto::uid, true},
        {"impresora_id", Tipo::texto},
        {"accion", Tipo::texto, Defecto::nada, true},
        {"hecho", Tipo::booleano, Defecto::falso, true},
        {"creado", Tipo::fecha, Defecto::ahora, true}}},
      {"impresoras",
       "id",
       {{"id", Tipo::texto, Defecto::nada, true},
        {"user_id", Tipo::texto, Defecto::uid, true},
        {"nombre", Tipo::texto},
        {"tipo", Tipo::texto},
        {"visto", Tipo::fecha},
        {"estado", Tipo::jsonb, Defecto::objeto},
        {"creado", Tipo::fecha, Defecto::ahora, true}}},
      {"pedidos",
       "id",
       {{"id", Tipo::texto, Defecto::uuid, true},
        {"user_id", Tipo::texto, Defecto::uid, true},
        {"etapa", Tipo::texto},
        {"timeline", Tipo::jsonb, Defecto::lista},
        {"actualizado", Tipo::fecha},
        {"creado", Tipo::fecha, Defecto::ahora, true}}},
      {"kit",
       "user_id",
       {{"user_id", Tipo::texto, Defecto::uid, true},
        {"data", Tipo::jsonb, Defecto::objeto},
        {"updated_at", Tipo::fecha},
        {"creado", Tipo::fecha, Defecto::ahora, true}}},
      {"datos",
       "user_id",
       {{"user_id", Tipo::texto, Defecto::uid, true},
        {"data", Tipo::jsonb, Defecto::objeto},
        {"updated_at", Tipo::fecha},
        {"creado", Tipo::fecha, Defecto::ahora, true}}},
  };
  return e;
}

const Esquema* esquemaDe(const std::string& tabla) {
  for (const Esquema& e : esquemas())
    if (e.nombre == tabla) return &e;
  return nullptr;
}

const char* nombreTipo(Tipo t) {
  switch (t) {
    case Tipo::texto:
      return "text";
    case Tipo::entero:
      return "bigint";
    case Tipo::numero:
      return "numeric";
    case Tipo::booleano:
      return "boolean";
    case Tipo::jsonb:
      return "jsonb";
    case Tipo::fecha:
      return "timestamp with time zone";
  }
  return "text";
}

// Un error del servicio: PostgREST responde {"code","details","hint","message"}.
struct ErrorPg {
  int status;
  std::string code;
  std::string message;
  json details = nullptr;
  json hint = nullptr;
};

RespuestaSim respuestaError(const ErrorPg& e) {
  ordered_json o;
  o["code"] = e.code;
  o["details"] = e.details;
  o["hint"] = e.hint;
  o["message"] = e.message;
  RespuestaSim r;
  r.status = e.status;
  r.cuerpo = o.dump(-1, ' ', false, json::error_handler_t::replace);
  r.cabeceras.emplace_back("Content-Type", "application/json; charset=utf-8");
  return r;
}

[[noreturn]] void sinColumna(const std::string& tabla, const std::string& c) {
  throw ErrorPg{400, "42703", "column " + tabla + "." + c + " does not exist"};
}

[[noreturn]] void entradaInvalida(Tipo t, const std::string& v) {
  throw ErrorPg{400, t == Tipo::fecha ? "22007" : "22P02",
                std::string("invalid input syntax for type ") + nombreTipo(t) + ": \"" + v + "\""};
}

}  // namespace

// ---------------------------------------------------------------- texto de consultas y fechas

std::string decodificarURL(const std::string& s, bool masEspacio) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+' && masEspacio) {
      r += ' ';
    } else if (c == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      r += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      r += c;
    }
  }
  return r;
}

std::vector<std::pair<std::string, std::string>> partirConsulta(const std::string& consulta) {
  std::vector<std::pair<std::string, std::string>> r;
  size_t desde = 0;
  while (desde <= consulta.size()) {
    size_t amp = consulta.find('&', desde);
    std::string par = consulta.substr(desde, amp == std::string::npos ? amp : amp - desde);
    if (!par.empty()) {
      size_t igual = par.find('=');
      if (igual == std::string::npos) {
        r.emplace_back(decodificarURL(par, true), "");
      } else {
        r.emplace_back(decodificarURL(par.substr(0, igual), true),
                       decodificarURL(par.substr(igual + 1), true));
      }
    }
    if (amp == std::string::npos) break;
    desde = amp + 1;
  }
  return r;
}

namespace {

bool digitos(const std::string& s, size_t i, size_t n, int& v) {
  if (i + n > s.size()) return false;
  v = 0;
  for (size_t k = i; k < i + n; k++) {
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
    v = v * 10 + (s[k] - '0');
  }
  return true;
}

std::string fechaDeMs(int64_t ms) {
  time_t s = static_cast<time_t>(ms / 1000);
  struct tm t {};
  gmtime_r(&s, &t);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

std::optional<std::string> normalizarFecha(const std::string& x) {
  // AAAA-MM-DD[(T| )hh:mm[:ss[.fff]]][Z|±hh[:mm]]
  int an, me, di, ho = 0, mi = 0, se = 0;
  if (!digitos(x, 0, 4, an) || x.size() < 10 || x[4] != '-' || !digitos(x, 5, 2, me) ||
      x[7] != '-' || !digitos(x, 8, 2, di))
    return std::nullopt;
  size_t i = 10;
  std::string fraccion;
  if (i < x.size() && (x[i] == 'T' || x[i] == ' ')) {
    if (!digitos(x, i + 1, 2, ho) || i + 3 >= x.size() || x[i + 3] != ':' ||
        !digitos(x, i + 4, 2, mi))
      return std::nullopt;
    i += 6;
    if (i < x.size() && x[i] == ':') {
      if (!digitos(x, i + 1, 2, se)) return std::nullopt;
      i += 3;
      if (i < x.size() && x[i] == '.') {
        i++;
        while (i < x.size() && std::isdigit(static_cast<unsigned char>(x[i]))) fraccion += x[i++];
        if (fraccion.empty()) return std::nullopt;
      }
    }
  }
  int desvio = 0;  // minutos
  if (i < x.size()) {
    if (x[i] == 'Z' || x[i] == 'z') {
      i++;
    } else if (x[i] == '+' || x[i] == '-') {
      int signo = x[i] == '-' ? -1 : 1, dh = 0, dm = 0;
      if (!digitos(x, i + 1, 2, dh)) return std::nullopt;
      i += 3;
      if (i < x.size() && x[i] == ':') i++;
      if (i < x.size()) {
        if (!digitos(x, i, 2, dm)) return std::nullopt;
        i += 2;
      }
      desvio = signo * (dh * 60 + dm);
    }
  }
  if (i != x.size() || me < 1 || me > 12 || di < 1 || di > 31 || ho > 24 || mi > 59 || se > 60)
    return std::nullopt;
  struct tm t {};
  t.tm_year = an - 1900;
  t.tm_mon = me - 1;
  t.tm_mday = di;
  t.tm_hour = ho;
  t.tm_min = mi;
  t.tm_sec = se;
  int64_t s = static_cast<int64_t>(timegm(&t)) - desvio * 60;
  time_t ts = static_cast<time_t>(s);
  struct tm u {};
  gmtime_r(&ts, &u);
  if (fraccion.size() > 6) fraccion.resize(6);
  while (!fraccion.empty() && fraccion.back() == '0') fraccion.pop_back();
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", u.tm_year + 1900, u.tm_mon + 1,
                u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
  return std::string(buf) + (fraccion.empty() ? "" : "." + fraccion) + "+00:00";
}

// ---------------------------------------------------------------- tablas

struct TablasSim::Tabla {
  const Esquema* e = nullptr;
  struct Fila {
    json v;  // un objeto con todas las columnas
    int64_t orden = 0;
  };
  std::vector<Fila> filas;
  int64_t secuencia = 0;  // orden de inserción
  int64_t identidad = 0;  // último id generado (columnas con identidad)
};

namespace {

using Fila = TablasSim::Tabla::Fila;

// Una columna con camino dentro del JSON: datos->>pedido, datos->a->>b.
struct Ref {
  std::string col;
  std::vector<std::string> camino;
  bool comoTexto = false;  // el último paso fue ->>
  const Columna* c = nullptr;

  Tipo tipo() const {
    if (camino.empty()) return c->tipo;
    return comoTexto ? Tipo::texto : Tipo::jsonb;
  }
  // Nombre de la clave en la salida de select.
  std::string nombre() const { return camino.empty() ? col : camino.back(); }
};

Ref leerRef(const Esquema& e, const std::string& s) {
  Ref r;
  size_t flecha = s.find("->");
  r.col = s.substr(0, flecha);
  while (!r.col.empty() && r.col.back() == ' ') r.col.pop_back();
  while (!r.col.empty() && r.col.front() == ' ') r.col.erase(0, 1);
  r.c = e.col(r.col);
  if (r.c == nullptr) sinColumna(e.nombre, r.col);
  size_t i = flecha;
  while (i != std::string::npos) {
    bool texto2 = s.compare(i, 3, "->>") == 0;
    i += texto2 ? 3 : 2;
    size_t sig = s.find("->", i);
    std::string clave = s.substr(i, sig == std::string::npos ? sig : sig - i);
    if (clave.empty())
      throw ErrorPg{400, "PGRST100", "\"failed to parse filter (" + s + ")\" (line 1, column 1)",
                    "unexpected end of input expecting field name (* or [a..z0..9_$])"};
    if (r.comoTexto)
      throw ErrorPg{404, "42883", "operator does not exist: text -> unknown", nullptr,
                    "No operator matches the given name and argument types. You might need to "
                    "add explicit type casts."};
    r.camino.push_back(clave);
    r.comoTexto = texto2;
    i = sig;
  }
  if (!r.camino.empty() && r.c->tipo != Tipo::jsonb) {
    throw ErrorPg{404, "42883",
                  std::string("operator does not exist: ") + nombreTipo(r.c->tipo) +
                      (r.comoTexto && r.camino.size() == 1 ? " ->> " : " -> ") + "unknown",
                  nullptr,
                  "No operator matches the given name and argument types. You might need to add "
                  "explicit type casts."};
  }
  return r;
}

// El valor de la referencia en una fila; null cuando falta (NULL de SQL).
json valorDe(const Fila& f, const Ref& r) {
  const json* v = &f.v[r.col];
  for (const std::string& k : r.camino) {
    if (v->is_object()) {
      auto it = v->find(k);
      if (it == v->end()) return nullptr;
      v = &*it;
    } else if (v->is_array()) {
      // Un índice entero en una lista, como jsonb -> 0.
      char* fin = nullptr;
      long long n = std::strtoll(k.c_str(), &fin, 10);
      if (k.empty() || *fin != '\0') return nullptr;
      if (n < 0) n += static_cast<long long>(v->size());
      if (n < 0 || n >= static_cast<long long>(v->size())) return nullptr;
      v = &(*v)[static_cast<size_t>(n)];
    } else {
      return nullptr;
    }
  }
  if (r.comoTexto) {
    if (v->is_null()) return nullptr;
    if (v->is_string()) return *v;
    return texto(*v);
  }
  return *v;
}

bool leerBool(std::string s, bool& b) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "true" || s == "t" || s == "yes" || s == "y" || s == "on" || s == "1") {
    b = true;
    return true;
  }
  if (s == "false" || s == "f" || s == "no" || s == "n" || s == "off" || s == "0") {
    b = false;
    return true;
  }
  return false;
}

bool leerEntero(const std::string& s, int64_t& v) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); k++)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
  errno = 0;
  char* fin = nullptr;
  long long n = std::strtoll(s.c_str(), &fin, 10);
  if (errno != 0) return false;
  v = n;
  return true;
}

// Un literal de la consulta convertido al tipo de la columna, como lo haría Postgres.
json literal(Tipo t, const std::string& s) {
  switch (t) {
    case Tipo::texto:
      return s;
    case Tipo::fecha: {
      auto f = normalizarFecha(s);
      if (!f) entradaInvalida(t, s);
      return *f;
    }
    case Tipo::entero: {
      int64_t v;
      if (!leerEntero(s, v)) entradaInvalida(t, s);
      return v;
    }
    case Tipo::numero: {
      double d;
      if (!leerReal(s, d) || !std::isfinite(d)) entradaInvalida(t, s);
      return d;
    }
    case Tipo::booleano: {
      bool b;
      if (!leerBool(s, b)) entradaInvalida(t, s);
      return b;
    }
    case Tipo::jsonb: {
      json j = json::parse(s, nullptr, false);
      if (j.is_discarded())
        throw ErrorPg{400, "22P02", "invalid input syntax for type json",
                      "Token \"" + s + "\" is invalid."};
      return j;
    }
  }
  return s;
}

// Compara dos valores no nulos del mismo tipo: <0, 0, >0.
int comparar(Tipo t, const json& a, const json& b) {
  switch (t) {
    case Tipo::entero:
    case Tipo::numero: {
      double x = a.is_number() ? a.get<double>() : 0, y = b.is_number() ? b.get<double>() : 0;
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case Tipo::booleano: {
      int x = a.is_boolean() && a.get<bool>(), y = b.is_boolean() && b.get<bool>();
      return x - y;
    }
    case Tipo::jsonb:
      return a == b ? 0 : (texto(a) < texto(b) ? -1 : 1);
    default: {
      std::string x = a.is_string() ? a.get<std::string>() : texto(a);
      std::string y = b.is_string() ? b.get<std::string>() : texto(b);
      return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
    }
  }
}

// LIKE de SQL con % y _ (PostgREST acepta * en lugar de %).
bool parecido(const std::string& s, const std::string& p, bool sinCaso) {
  auto igual = [&](char a, char b) {
    if (!sinCaso) return a == b;
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  };
  size_t i = 0, j = 0, estrella = std::string::npos, marca = 0;
  while (i < s.size()) {
    if (j < p.size() && (p[j] == '_' || (p[j] != '%' && p[j] != '*' && igual(p[j], s[i])))) {
      i++;
      j++;
    } else if (j < p.size() && (p[j] == '%' || p[j] == '*')) {
      estrella = j++;
      marca = i;
    } else if (estrella != std::string::npos) {
      j = estrella + 1;
      i = ++marca;
    } else {
      return false;
    }
  }
  while (j < p.size() && (p[j] == '%' || p[j] == '*')) j++;
  return j == p.size();
}

struct Filtro {
  Ref ref;
  bool negado = false;
  std::string op;
  std::vector<json> valores;  // uno, o los de in.()
  std::string patron;         // like / ilike
  std::string es;             // is.: null, true, false, unknown
};

[[noreturn]] void filtroMalo(const std::string& v, const std::string& detalle) {
  throw ErrorPg{400, "PGRST100", "\"failed to parse filter (" + v + ")\" (line 1, column 1)",
                detalle};
}

// Elementos de "(a,\"b,c\",d)": separados por comas, con comillas y \ para escapar.
std::vector<std::string> leerLista(const std::string& v, const std::string& todo) {
  if (v.size() < 2 || v.front() != '(' || v.back() != ')')
    filtroMalo(todo, "unexpected end of input expecting \"(\"");
  std::vector<std::string> r;
  std::string dentro = v.substr(1, v.size() - 2);
  size_t i = 0;
  while (i < dentro.size() && dentro[i] == ' ') i++;
  if (i == dentro.size()) return r;
  while (true) {
    std::string el;
    if (i < dentro.size() && dentro[i] == '"') {
      i++;
      bool cerrada = false;
      while (i < dentro.size()) {
        char c = dentro[i++];
        if (c == '\\' && i < dentro.size()) {
          el += dentro[i++];
        } else if (c == '"') {
          cerrada = true;
          break;
        } else {
          el += c;
        }
      }
      if (!cerrada) filtroMalo(todo, "unexpected end of input expecting \"\\\"\"");
      if (i < dentro.size() && dentro[i] != ',')
        filtroMalo(todo, std::string("unexpected \"") + dentro[i] + "\" expecting \",\" or \")\"");
    } else {
      while (i < dentro.size() && dentro[i] != ',') {
        if (dentro[i] == ')' || dentro[i] == '(')
          filtroMalo(todo, std::string("unexpected \"") + dentro[i] + "\" expecting \",\"");
        el += dentro[i++];
      }
    }
    r.push_back(el);
    if (i >= dentro.size()) break;
    i++;  // la coma
  }
  return r;
}

Filtro leerFiltro(const Esquema& e, const std::string& clave, const std::string& v) {
  Filtro f;
  f.ref = leerRef(e, clave);
  std::string resto = v;
  if (resto.rfind("not.", 0) == 0) {
    f.negado = true;
    resto = resto.substr(4);
  }
  size_t punto = resto.find('.');
  if (punto == std::string::npos)
    filtroMalo(v, "unexpected end of input expecting \"not\" or operator (eq, gt, ...)");
  f.op = resto.substr(0, punto);
  std::string arg = resto.substr(punto + 1);
  static const std::set<std::string> ops = {"eq",  "neq", "gt", "gte",  "lt",
                                            "lte", "in",  "is", "like", "ilike"};
  if (!ops.count(f.op))
    filtroMalo(
        v, "unexpected \"" + f.op.substr(0, 1) + "\" expecting \"not\" or operator (eq, gt, ...)");
  Tipo t = f.ref.tipo();
  if (f.op == "in") {
    for (const std::string& el : leerLista(arg, v)) f.valores.push_back(literal(t, el));
  } else if (f.op == "is") {
    std::string a = arg;
    for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (a != "null" && a != "true" && a != "false" && a != "unknown")
      filtroMalo(v, "unexpected \"" + arg.substr(0, 1) + "\" expecting null or trilean value");
    if (a != "null" && t != Tipo::booleano)
      throw ErrorPg{400, "42804",
                    std::string("argument of IS ") +
                        (a == "true"    ? "TRUE"
                         : a == "false" ? "FALSE"
                                        : "UNKNOWN") +
                        " must be type boolean, not type " + nombreTipo(t)};
    f.es = a;
  } else if (f.op == "like" || f.op == "ilike") {
    f.patron = arg;
  } else {
    f.valores.push_back(literal(t, arg));
  }
  return f;
}

// Cumple la fila el filtro (NULL nunca cumple, salvo is.null y not.is.<algo>).
bool cumple(const Fila& fila, const Filtro& f) {
  json v = valorDe(fila, f.ref);
  Tipo t = f.ref.tipo();
  if (f.op == "is") {
    bool r;
    if (f.es == "null") {
      r = v.is_null();
    } else if (f.es == "unknown") {
      r = v.is_null();
    } else {
      r = v.is_boolean() && v.get<bool>() == (f.es == "true");
    }
    return f.negado ? !r : r;
  }
  if (v.is_null()) return false;
  bool r = false;
  if (f.op == "like" || f.op == "ilike") {
    std::string s = v.is_string() ? v.get<std::string>() : texto(v);
    r = parecido(s, f.patron, f.op == "ilike");
  } else if (f.op == "in") {
    for (const json& x : f.valores)
      if (comparar(t, v, x) == 0) r = true;
  } else {
    int c = comparar(t, v, f.valores[0]);
    if (f.op == "eq") r = c == 0;
    if (f.op == "neq") r = c != 0;
    if (f.op == "gt") r = c > 0;
    if (f.op == "gte") r = c >= 0;
    if (f.op == "lt") r = c < 0;
    if (f.op == "lte") r = c <= 0;
  }
  return f.negado ? !r : r;
}

struct Orden {
  Ref ref;
  bool desc = false;
  bool nulosPrimero = false;
};

struct Elegida {
  std::string alias;
  Ref ref;
};

struct Consulta {
  std::vector<Filtro> filtros;
  bool todas = true;  // select=* o sin select
  std::vector<Elegida> select;
  std::vector<Orden> orden;
  std::optional<int64_t> limite, desde;
  std::string onConflict;
  bool hayFiltros() const { return !filtros.empty(); }
};

std::vector<std::string> porComas(const std::string& s) {
  std::vector<std::string> r;
  size_t desde = 0;
  while (true) {
    size_t c = s.find(',', desde);
    r.push_back(s.substr(desde, c == std::string::npos ? c : c - desde));
    if (c == std::string::npos) break;
    desde = c + 1;
  }
  return r;
}

Consulta leerConsulta(const Esquema& e, const std::string& crudo) {
  Consulta q;
  for (const auto& [k, v] : partirConsulta(crudo)) {
    if (k == "select") {
      for (std::string item : porComas(v)) {
        item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
        if (item.empty()) continue;
        if (item == "*") continue;
        if (item.find('(') != std::string::npos)
          throw ErrorPg{400, "PGRST200",
                        "Could not find a relationship between '" + e.nombre + "' and '" +
                            item.substr(0, item.find('(')) + "' in the schema cache",
                        nullptr, nullptr};
        Elegida el;
        size_t dos = item.find(':');
        std::string col = item;
        if (dos != std::string::npos && item.compare(dos, 2, "::") != 0) {
          el.alias = item.substr(0, dos);
          col = item.substr(dos + 1);
        }
        el.ref = leerRef(e, col);
        if (el.alias.empty()) el.alias = el.ref.nombre();
        q.select.push_back(el);
      }
      q.todas = q.select.empty();
      if (!q.todas && v.find('*') != std::string::npos) q.todas = true;
    } else if (k == "order") {
      for (const std::string& item : porComas(v)) {
        std::vector<std::string> partes;
        size_t desde = 0;
        // La columna puede llevar ->, así que se parte por los puntos después de ella.
        size_t ultimaFlecha = item.rfind("->");
        size_t inicioMods = item.find('.', ultimaFlecha == std::string::npos ? 0 : ultimaFlecha);
        Orden o;
        o.ref = leerRef(e, item.substr(0, inicioMods));
        desde = inicioMods;
        bool nulosDados = false;
        while (desde != std::string::npos) {
          size_t sig = item.find('.', desde + 1);
          std::string m = item.substr(desde + 1, sig == std::string::npos ? sig : sig - desde - 1);
          if (m == "asc") {
            o.desc = false;
          } else if (m == "desc") {
            o.desc = true;
          } else if (m == "nullsfirst") {
            o.nulosPrimero = true;
            nulosDados = true;
          } else if (m == "nullslast") {
            o.nulosPrimero = false;
            nulosDados = true;
          } else {
            throw ErrorPg{400, "PGRST100",
                          "\"failed to parse order (" + v + ")\" (line 1, column 1)",
                          "unexpected \"" + m.substr(0, 1) +
                              "\" expecting \"asc\", \"desc\", \"nullsfirst\" or \"nullslast\""};
          }
          desde = sig;
        }
        // Como en Postgres: los nulos van al final en asc y al principio en desc.
        if (!nulosDados) o.nulosPrimero = o.desc;
        q.orden.push_back(o);
      }
    } else if (k == "limit" || k == "offset") {
      int64_t n;
      if (!leerEntero(v, n) || n < 0)
        throw ErrorPg{400, "PGRST100",
                      "\"failed to parse " + k + " (" + v + ")\" (line 1, column 1)",
                      "unexpected \"" + v.substr(0, 1) + "\" expecting digit"};
      (k == "limit" ? q.limite : q.desde) = n;
    } else if (k == "on_conflict") {
      q.onConflict = v;
    } else if (k == "columns") {
      // No lo usa nadie aquí; se acepta y se ignora.
    } else {
      q.filtros.push_back(leerFiltro(e, k, v));
    }
  }
  return q;
}

struct Preferencias {
  std::string retorno = "minimal";
  std::string resolucion;  // "", "merge-duplicates", "ignore-duplicates"
  bool faltaDefecto = false;
};

Preferencias leerPrefer(const std::string& prefer) {
  Preferencias p;
  for (std::string item : porComas(prefer)) {
    item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
    if (item == "return=representation") p.retorno = "representation";
    if (item == "return=minimal") p.retorno = "minimal";
    if (item == "return=headers-only") p.retorno = "headers-only";
    if (item == "resolution=merge-duplicates") p.resolucion = "merge-duplicates";
    if (item == "resolution=ignore-duplicates") p.resolucion = "ignore-duplicates";
    if (item == "missing=default") p.faltaDefecto = true;
  }
  return p;
}

// Un valor del cuerpo convertido al tipo de la columna, como json_populate_record.
json coercer(const Columna& c, const json& v) {
  if (v.is_null()) return nullptr;
  switch (c.tipo) {
    case Tipo::jsonb:
      return v;
    case Tipo::texto:
      return v.is_string() ? v : json(texto(v));
    case Tipo::fecha: {
      if (!v.is_string()) entradaInvalida(c.tipo, texto(v));
      auto f = normalizarFecha(v.get<std::string>());
      if (!f) entradaInvalida(c.tipo, v.get<std::string>());
      return *f;
    }
    case Tipo::entero: {
      if (v.is_number_integer()) return v;
      int64_t n;
      if (v.is_string() && leerEntero(v.get<std::string>(), n)) return n;
      entradaInvalida(c.tipo, v.is_string() ? v.get<std::string>() : texto(v));
    }
    case Tipo::numero: {
      if (v.is_number()) return v;
      double d;
      if (v.is_string() && leerReal(v.get<std::string>(), d)) return d;
      entradaInvalida(c.tipo, v.is_string() ? v.get<std::string>() : texto(v));
    }
    case Tipo::booleano: {
      if (v.is_boolean()) return v;
      bool b;
      if (v.is_string() && leerBool(v.get<std::string>(), b)) return b;
      entradaInvalida(c.tipo, v.is_string() ? v.get<std::string>() : texto(v));
    }
  }
  return v;
}

// La fila como la devuelve PostgREST: columnas en el orden de la tabla, o las pedidas en select.
ordered_json salida(const Esquema& e, const Consulta& q, const Fila& f) {
  ordered_json o = ordered_json::object();
  if (q.todas) {
    for (const Columna& c : e.cols) o[c.nombre] = f.v[c.nombre];
  } else {
    for (const Elegida& el : q.select) o[el.alias] = valorDe(f, el.ref);
  }
  return o;
}

std::string filaEnTexto(const Esquema& e, const Fila& f) {
  std::string r = "(";
  for (size_t i = 0; i < e.cols.size(); i++) {
    if (i > 0) r += ", ";
    const json& v = f.v[e.cols[i].nombre];
    r += v.is_null() ? "null" : v.is_string() ? v.get<std::string>() : texto(v);
  }
  return r + ")";
}

void revisarNoNulos(const Esquema& e, const Fila& f) {
  for (const Columna& c : e.cols) {
    if (c.noNulo && f.v[c.nombre].is_null())
      throw ErrorPg{400, "23502",
                    "null value in column \"" + c.nombre + "\" of relation \"" + e.nombre +
                        "\" violates not-null constraint",
                    "Failing row contains " + filaEnTexto(e, f) + "."};
  }
}

bool visible(const Fila& f, const Rol& rol) {
  if (rol.tipo == Rol::servicio) return true;
  if (rol.tipo == Rol::anon) return false;
  return f.v["user_id"].is_string() && f.v["user_id"].get<std::string>() == rol.uid;
}

[[noreturn]] void violaRls(const Esquema& e, const Rol& rol, bool usando) {
  // PostgREST responde 401 al anónimo y 403 a un usuario con sesión.
  throw ErrorPg{rol.tipo == Rol::anon ? 401 : 403, "42501",
                std::string("new row violates row-level security policy") +
                    (usando ? " (USING expression)" : "") + " for table \"" + e.nombre + "\""};
}

std::string ahoraTexto(int64_t ms) { return fechaDeMs(ms); }

}  // namespace

// ---------------------------------------------------------------- TablasSim

TablasSim::TablasSim(std::function<int64_t()> relojMs) : relojMs_(std::move(relojMs)) {
  for (const Esquema& e : esquemas()) {
    auto t = std::make_unique<Tabla>();
    t->e = &e;
    tablas_[e.nombre] = std::move(t);
  }
}

TablasSim::~TablasSim() = default;

bool TablasSim::existe(const std::string& tabla) { return esquemaDe(tabla) != nullptr; }

RespuestaSim TablasSim::atender(const std::string& metodo, const std::string& tabla,
                                const std::string& consulta, const std::string& cuerpo,
                                const std::string& prefer, const std::string& accept,
                                const Rol& rol) {
  bool cambio = false;
  RespuestaSim r;
  try {
    const Esquema* e = esquemaDe(tabla);
    if (e == nullptr)
      throw ErrorPg{404, "PGRST205",
                    "Could not find the table 'public." + tabla + "' in the schema cache"};
    Consulta q = leerConsulta(*e, consulta);
    Preferencias pref = leerPrefer(prefer);
    bool unObjeto = accept.find("application/vnd.pgrst.object+json") != std::string::npos;
    const int64_t ahora = relojMs_();

    std::lock_guard<std::mutex> l(mu_);
    Tabla& t = *tablas_[tabla];

    auto responderFilas = [&](int status, const std::vector<const Fila*>& filas, bool siempre) {
      r.status = status;
      r.cabeceras.emplace_back("Content-Type", "application/json; charset=utf-8");
      if (!siempre && pref.retorno != "representation") {
        r.status = status == 200 ? 204 : status;
        r.cabeceras.clear();
        return;
      }
      if (unObjeto) {
        if (filas.size() != 1)
          throw ErrorPg{406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                        "The result contains " + std::to_string(filas.size()) + " rows"};
        r.cuerpo = salida(*e, q, *filas[0]).dump(-1, ' ', false, json::error_handler_t::replace);
        r.cabeceras[0].second = "application/vnd.pgrst.object+json; charset=utf-8";
        return;
      }
      ordered_json lista = ordered_json::array();
      for (const Fila* f : filas) lista.push_back(salida(*e, q, *f));
      r.cuerpo = lista.dump(-1, ' ', false, json::error_handler_t::replace);
    };

    auto elegidas = [&](std::vector<Fila>& filas) {
      std::vector<size_t> idx;
      for (size_t i = 0; i < filas.size(); i++) {
        if (!visible(filas[i], rol)) continue;
        bool ok = true;
        for (const Filtro& f : q.filtros) ok = ok && cumple(filas[i], f);
        if (ok) idx.push_back(i);
      }
      return idx;
    };

    if (metodo == "GET" || metodo == "HEAD") {
      std::vector<size_t> idx = elegidas(t.filas);
      std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
        for (const Orden& o : q.orden) {
          json x = valorDe(t.filas[a], o.ref), y = valorDe(t.filas[b], o.ref);
          if (x.is_null() != y.is_null()) return x.is_null() == o.nulosPrimero;
          if (x.is_null()) continue;
          int c = comparar(o.ref.tipo(), x, y);
          if (c != 0) return o.desc ? c > 0 : c < 0;
        }
        return t.filas[a].orden < t.filas[b].orden;
      });
      size_t desde = static_cast<size_t>(std::min<int64_t>(q.desde.value_or(0), idx.size()));
      size_t hasta = idx.size();
      if (q.limite) hasta = std::min(hasta, desde + static_cast<size_t>(*q.limite));
      std::vector<const Fila*> filas;
      for (size_t i = desde; i < hasta; i++) filas.push_back(&t.filas[idx[i]]);
      responderFilas(200, filas, true);
      r.cabeceras.emplace_back("Content-Range",
                               filas.empty() ? "*/*"
                                             : std::to_string(desde) + "-" +
                                                   std::to_string(desde + filas.size() - 1) + "/*");
      if (metodo == "HEAD") r.cuerpo.clear();
      return r;
    }

    json j = cuerpo.empty() ? json() : json::parse(cuerpo, nullptr, false);

    if (metodo == "POST") {
      std::vector<json> nuevas;
      if (j.is_object()) {
        nuevas.push_back(j);
      } else if (j.is_array()) {
        for (const json& x : j) {
          if (!x.is_object()) throw ErrorPg{400, "PGRST102", "All object keys must match"};
          nuevas.push_back(x);
        }
      } else {
        throw ErrorPg{400, "PGRST102", "Empty or invalid json"};
      }
      // Como PostgREST: las claves del primer objeto son las columnas de todas las filas.
      std::set<std::string> claves;
      if (!nuevas.empty())
        for (auto it = nuevas[0].begin(); it != nuevas[0].end(); ++it) claves.insert(it.key());
      for (const json& x : nuevas) {
        std::set<std::string> estas;
        for (auto it = x.begin(); it != x.end(); ++it) estas.insert(it.key());
        if (estas != claves) throw ErrorPg{400, "PGRST102", "All object keys must match"};
      }
      for (const std::string& k : claves)
        if (e->col(k) == nullptr)
          throw ErrorPg{
              400, "PGRST204",
              "Could not find the '" + k + "' column of '" + e->nombre + "' in the schema cache"};
      std::string resolucion = pref.resolucion;
      if (!q.onConflict.empty() && q.onConflict != e->clave) {
        if (e->col(q.onConflict) == nullptr) sinColumna(e->nombre, q.onConflict);
        throw ErrorPg{400, "42P10",
                      "there is no unique or exclusion constraint matching the ON CONFLICT "
                      "specification"};
      }
      if (rol.tipo == Rol::anon) violaRls(*e, rol, false);

      // Se trabaja sobre una copia: si una fila falla, no queda ninguna (una transacción).
      std::vector<Fila> copia = t.filas;
      int64_t identidad = t.identidad, secuencia = t.secuencia;
      std::vector<size_t> tocadas;
      std::set<std::string> clavesVistas;
      for (const json& x : nuevas) {
        Fila f;
        f.v = json::object();
        for (const Columna& c : e->cols) {
          auto it = x.find(c.nombre);
          if (it != x.end()) {
            f.v[c.nombre] = coercer(c, *it);
            continue;
          }
          switch (c.defecto) {
            case Defecto::nada:
              f.v[c.nombre] = nullptr;
              break;
            case Defecto::uuid:
              f.v[c.nombre] = uuid();
              break;
            case Defecto::uid:
              f.v[c.nombre] = rol.tipo == Rol::usuario ? json(rol.uid) : json(nullptr);
              break;
            case Defecto::identidad:
              f.v[c.nombre] = ++identidad;
              break;
            case Defecto::ahora:
              f.v[c.nombre] = ahoraTexto(ahora);
              break;
            case Defecto::falso:
              f.v[c.nombre] = false;
              break;
            case Defecto::cero:
              f.v[c.nombre] = 0;
              break;
            case Defecto::objeto:
              f.v[c.nombre] = json::object();
              break;
            case Defecto::lista:
              f.v[c.nombre] = json::array();
              break;
            case Defecto::pendiente:
              f.v[c.nombre] = "pendiente";
              break;
          }
        }
        revisarNoNulos(*e, f);
        const json& clave = f.v[e->clave];
        std::string claveTexto = texto(clave);
        if (!clavesVistas.insert(claveTexto).second) {
          if (resolucion.empty())
            throw ErrorPg{
                409, "23505",
                "duplicate key value violates unique constraint \"" + e->nombre + "_pkey\"",
                "Key (" + e->clave + ")=(" +
                    (clave.is_string() ? clave.get<std::string>() : texto(clave)) +
                    ") already exists."};
          throw ErrorPg{500, "21000",
                        "ON CONFLICT DO UPDATE command cannot affect row a second time", nullptr,
                        "Ensure that no rows proposed for insertion within the same command "
                        "have duplicate constrained values."};
        }
        auto existente = std::find_if(copia.begin(), copia.end(),
                                      [&](const Fila& g) { return g.v[e->clave] == clave; });
        if (existente == copia.end()) {
          if (rol.tipo == Rol::usuario &&
              !(f.v["user_id"].is_string() && f.v["user_id"].get<std::string>() == rol.uid))
            violaRls(*e, rol, false);
          f.orden = ++secuencia;
          copia.push_back(std::move(f));
          tocadas.push_back(copia.size() - 1);
          continue;
        }
        if (resolucion.empty())
          throw ErrorPg{409, "23505",
                        "duplicate key value violates unique constraint \"" + e->nombre + "_pkey\"",
                        "Key (" + e->clave + ")=(" +
                            (clave.is_string() ? clave.get<std::string>() : texto(clave)) +
                            ") already exists."};
        if (resolucion == "ignore-duplicates") continue;
        // merge-duplicates: ON CONFLICT DO UPDATE SET de las columnas enviadas.
        if (!visible(*existente, rol)) violaRls(*e, rol, true);
        Fila nueva = *existente;
        for (const std::string& k : claves) nueva.v[k] = f.v[k];
        revisarNoNulos(*e, nueva);
        if (rol.tipo == Rol::usuario &&
            !(nueva.v["user_id"].is_string() && nueva.v["user_id"].get<std::string>() == rol.uid))
          violaRls(*e, rol, false);
        *existente = std::move(nueva);
        tocadas.push_back(static_cast<size_t>(existente - copia.begin()));
      }
      t.filas = std::move(copia);
      t.identidad = identidad;
      t.secuencia = secuencia;
      cambio = !tocadas.empty();
      std::vector<const Fila*> filas;
      for (size_t i : tocadas) filas.push_back(&t.filas[i]);
      responderFilas(201, filas, false);
      if (!resolucion.empty())
        r.cabeceras.emplace_back("Preference-Applied", "resolution=" + resolucion);
    } else if (metodo == "PATCH") {
      if (!j.is_object()) throw ErrorPg{400, "PGRST102", "Empty or invalid json"};
      for (auto it = j.begin(); it != j.end(); ++it)
        if (e->col(it.key()) == nullptr)
          throw ErrorPg{400, "PGRST204",
                        "Could not find the '" + it.key() + "' column of '" + e->nombre +
                            "' in the schema cache"};
      // El proyecto tiene pg-safeupdate: un UPDATE sin WHERE se rechaza.
      if (!q.hayFiltros()) throw ErrorPg{400, "21000", "UPDATE requires a WHERE clause"};
      std::vector<Fila> copia = t.filas;
      std::vector<size_t> idx = elegidas(copia);
      for (size_t i : idx) {
        Fila& f = copia[i];
        for (auto it = j.begin(); it != j.end(); ++it)
          f.v[it.key()] = coercer(*e->col(it.key()), it.value());
        revisarNoNulos(*e, f);
        if (rol.tipo == Rol::usuario &&
            !(f.v["user_id"].is_string() && f.v["user_id"].get<std::string>() == rol.uid))
          violaRls(*e, rol, false);
        for (size_t k = 0; k < copia.size(); k++) {
          if (k != i && copia[k].v[e->clave] == f.v[e->clave]) {
            const json& clave = f.v[e->clave];
            throw ErrorPg{
                409, "23505",
                "duplicate key value violates unique constraint \"" + e->nombre + "_pkey\"",
                "Key (" + e->clave + ")=(" +
                    (clave.is_string() ? clave.get<std::string>() : texto(clave)) +
                    ") already exists."};
          }
        }
      }
      t.filas = std::move(copia);
      cambio = !idx.empty();
      std::vector<const Fila*> filas;
      for (size_t i : idx) filas.push_back(&t.filas[i]);
      responderFilas(200, filas, false);
    } else if (metodo == "DELETE") {
      if (!q.hayFiltros()) throw ErrorPg{400, "21000", "DELETE requires a WHERE clause"};
      std::vector<size_t> idx = elegidas(t.filas);
      std::vector<Fila> borradas;
      std::vector<Fila> quedan;
      size_t k = 0;
      for (size_t i = 0; i < t.filas.size(); i++) {
        if (k < idx.size() && idx[k] == i) {
          borradas.push_back(std::move(t.filas[i]));
          k++;
        } else {
          quedan.push_back(std::move(t.filas[i]));
        }
      }
      t.filas = std::move(quedan);
      cambio = !borradas.empty();
      std::vector<const Fila*> filas;
      for (const Fila& f : borradas) filas.push_back(&f);
      responderFilas(200, filas, false);
    } else {
      throw ErrorPg{405, "PGRST117", "Unsupported HTTP method: " + metodo};
    }
  } catch (const ErrorPg& e) {
    return respuestaError(e);
  }
  if (cambio && alCambiar) alCambiar();
  return r;
}

Resultado<json> TablasSim::insertar(const std::string& tabla, const json& filas, bool reemplazar) {
  RespuestaSim r = atender(
      "POST", tabla, "", texto(filas),
      reemplazar ? "return=representation,resolution=merge-duplicates" : "return=representation",
      "", Rol{Rol::servicio, ""});
  json j = json::parse(r.cuerpo, nullptr, false);
  if (r.status >= 300)
    return Resultado<json>::fallo(j.is_object() ? j.value("message", r.cuerpo) : r.cuerpo);
  return j;
}

Resultado<json> TablasSim::cambiar(const std::string& tabla, const std::string& consulta,
                                   const json& cambios) {
  RespuestaSim r = atender("PATCH", tabla, consulta, texto(cambios), "return=representation", "",
                           Rol{Rol::servicio, ""});
  json j = json::parse(r.cuerpo, nullptr, false);
  if (r.status >= 300)
    return Resultado<json>::fallo(j.is_object() ? j.value("message", r.cuerpo) : r.cuerpo);
  return j;
}

json TablasSim::leer(const std::string& tabla) const {
  std::lock_guard<std::mutex> l(mu_);
  json r = json::array();
  auto it = tablas_.find(tabla);
  if (it == tablas_.end()) return r;
  std::vector<const Tabla::Fila*> filas;
  for (const auto& f : it->second->filas) filas.push_back(&f);
  std::sort(filas.begin(), filas.end(), [](auto* a, auto* b) { return a->orden < b->orden; });
  for (const auto* f : filas) r.push_back(f->v);
  return r;
}

void TablasSim::vaciar(const std::string& tabla) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = tablas_.find(tabla);
    if (it == tablas_.end()) return;
    it->second->filas.clear();
  }
  if (alCambiar) alCambiar();
}

json TablasSim::volcar() const {
  std::lock_guard<std::mutex> l(mu_);
  json r = json::object();
  for (const auto& [nombre, t] : tablas_) {
    json filas = json::array();
    for (const auto& f : t->filas) filas.push_back(json{{"v", f.v}, {"orden", f.orden}});
    r[nombre] = {{"filas", filas}, {"secuencia", t->secuencia}, {"identidad", t->identidad}};
  }
  return r;
}

void TablasSim::cargar(const json& estado) {
  std::lock_guard<std::mutex> l(mu_);
  if (!estado.is_object()) return;
  for (auto& [nombre, t] : tablas_) {
    auto it = estado.find(nombre);
    if (it == estado.end() || !it->is_object()) continue;
    t->filas.clear();
    t->secuencia = it->value("secuencia", int64_t{0});
    t->identidad = it->value("identidad", int64_t{0});
    for (const json& f : it->value("filas", json::array())) {
      if (!f.is_object() || !f.contains("v") || !f["v"].is_object()) continue;
      Tabla::Fila fila;
      fila.v = f["v"];
      // Una columna que falte en el archivo queda en null.
      for (const Columna& c : t->e->cols)
        if (!fila.v.contains(c.nombre)) fila.v[c.nombre] = nullptr;
      fila.orden = f.value("orden", int64_t{0});
      t->filas.push_back(std::move(fila));
    }
  }
}

}  // namespace sim
