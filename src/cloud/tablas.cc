#include "cloud/tablas.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/http.h"

namespace tablas {

using nlohmann::json;

std::string idTexto(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    // Un id numérico que llegó como real (1234567.0 o 1.234567e6) va en dígitos, sin exponente.
    double x = v.get<double>();
    if (!std::isfinite(x)) return "";
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string valor(const std::string& v) { return escaparConsulta(v); }

namespace {

// En una lista in.() la coma y el paréntesis separan elementos, y los espacios de los bordes se
// pierden; un valor así se escribe entre comillas, con \ delante de " y de \.
bool pideComillas(const std::string& v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ',' || c == '(' || c == ')' || c == '"' || c == '\\' || c == ' ' || c == '\t' ||
        c == '\n' || c == '\r')
      return true;
  }
  return false;
}

std::string elemento(const std::string& v) {
  if (!pideComillas(v)) return escaparConsulta(v);
  std::string q = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  return escaparConsulta(q);
}

}  // namespace

std::string lista(const std::vector<std::string>& ids) {
  std::string r;
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0) r += ',';
    r += elemento(ids[i]);
  }
  return r;
}

std::vector<json> filas(const json& respuesta) {
  std::vector<json> r;
  if (!respuesta.is_array()) return r;
  for (const json& e : respuesta)
    if (e.is_object()) r.push_back(e);
  return r;
}

std::optional<json> primera(const json& respuesta) {
  if (!respuesta.is_array()) return std::nullopt;
  for (const json& e : respuesta)
    if (e.is_object()) return e;
  return std::nullopt;
}

std::string pendientes(const std::vector<std::string>& impresoras) {
  return "trabajos?estado=eq.pendiente&impresora_id=in.(" + lista(impresoras) +
         ")&order=creado.asc&limit=20";
}

std::string porLaminar(const std::vector<std::string>& impresoras) {
  return "trabajos?estado=eq.por_laminar&impresora_id=in.(" + lista(impresoras) +
         ")&order=creado.asc&limit=1";
}

std::string enVuelo(const std::vector<std::string>& impresoras) {
  return "trabajos?estado=in.(enviando,laminando,imprimiendo,pausado)&impresora_id=in.(" +
         lista(impresoras) + ")";
}

std::string reclamarTrabajo(const std::string& id) {
  return "trabajos?id=eq." + valor(id) + "&estado=eq.pendiente";
}

std::string reclamarCotizacion(const std::string& id) {
  return "trabajos?id=eq." + valor(id) + "&estado=eq.por_laminar";
}

std::string trabajoEnCurso(const std::string& id) {
  return "trabajos?id=eq." + valor(id) + "&estado=in.(laminando,enviando)";
}

std::string trabajoComo(const std::string& id, const std::string& estado,
                        const std::string& actualizado) {
  return "trabajos?id=eq." + valor(id) + "&estado=eq." + valor(estado) + "&actualizado=eq." +
         valor(actualizado);
}

std::string trabajoConArchivo(const std::string& id, const std::string& archivo) {
  return "trabajos?select=id&id=eq." + valor(id) + "&archivo=eq." + valor(archivo);
}

std::string datosTrabajo(const std::string& id) {
  return "trabajos?select=datos&id=eq." + valor(id);
}

std::string trabajosDePedido(const std::string& pedidoId) {
  return "trabajos?select=estado,datos&datos->>pedido=eq." + valor(pedidoId);
}

std::string trabajo(const std::string& id) { return "trabajos?id=eq." + valor(id); }

std::string nuevoTrabajo() { return kTrabajos; }

std::string comandosEnEspera(const std::vector<std::string>& impresoras) {
  return "comandos?hecho=eq.false&impresora_id=in.(" + lista(impresoras) +
         ")&order=id.asc&limit=20";
}

std::string comando(const std::string& id) {
  return "comandos?id=eq." + valor(id) + "&hecho=eq.false";
}

std::string comandoHecho(const std::string& id) {
  return "comandos?id=eq." + valor(id) + "&hecho=eq.true";
}

std::string publicarImpresoras() { return "impresoras?on_conflict=id"; }

std::string impresora(const std::string& id) { return "impresoras?id=eq." + valor(id); }

std::string timelinePedido(const std::string& id) {
  return "pedidos?id=eq." + valor(id) + "&select=timeline";
}

std::string etapaPedido(const std::string& id) {
  return "pedidos?id=eq." + valor(id) + "&select=etapa,timeline";
}

std::string pedidoFila(const std::string& id) { return "pedidos?id=eq." + valor(id); }

std::string leerKit(const std::string& userId) {
  return "kit?user_id=eq." + valor(userId) + "&select=data";
}

std::string guardarKit() { return "kit?on_conflict=user_id"; }

namespace {

std::string condicionUpd(const std::optional<std::string>& upd) {
  return upd ? "&data->>_upd=eq." + valor(*upd) : "&data->>_upd=is.null";
}

}  // namespace

std::string guardarKitSi(const std::string& userId, const std::optional<std::string>& upd) {
  return "kit?user_id=eq." + valor(userId) + condicionUpd(upd);
}

std::string guardarInventarioSi(const std::string& userId, const std::optional<std::string>& upd) {
  return "datos?user_id=eq." + valor(userId) + condicionUpd(upd);
}

std::string nuevoKit() { return kKit; }

std::string leerInventario(const std::string& userId) {
  return "datos?user_id=eq." + valor(userId) + "&select=data";
}

std::string guardarInventario(const std::string& userId) {
  return "datos?user_id=eq." + valor(userId);
}

}  // namespace tablas
