#include "loop/filas.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/util.h"

namespace filas {

namespace {

std::string v(const std::string& s) { return escaparConsulta(s); }

}  // namespace

std::string idTexto(const nlohmann::json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer()) return std::to_string(id.get<int64_t>());
  if (id.is_number_unsigned()) return std::to_string(id.get<uint64_t>());
  if (id.is_number_float()) {
    double d = id.get<double>();
    if (std::isfinite(d)) return formato("%.0f", d);
  }
  return "";
}

std::string idsDe(const std::vector<Printer>& ps) {
  std::string r;
  for (const Printer& p : ps) {
    if (!r.empty()) r += ',';
    r += v(p.id);
  }
  return r;
}

std::string pendientes(const std::string& ids) {
  return "trabajos?estado=eq.pendiente&impresora_id=in.(" + ids + ")&order=creado.asc&limit=20";
}

std::string cotizacion(const std::string& ids) {
  return "trabajos?estado=eq.por_laminar&impresora_id=in.(" + ids + ")&order=creado.asc&limit=1";
}

std::string enVuelo(const std::string& ids) {
  return "trabajos?estado=in.(enviando,laminando,imprimiendo,pausado)&impresora_id=in.(" + ids +
         ")";
}

std::string trabajo(const std::string& id) { return "trabajos?id=eq." + v(id); }

std::string trabajosDePedido(const std::string& pedido) {
  return "trabajos?select=estado,datos&datos->>pedido=eq." + v(pedido);
}

std::string comandos(const std::string& ids) {
  return "comandos?hecho=eq.false&impresora_id=in.(" + ids + ")&order=id.asc&limit=20";
}

std::string comando(const std::string& id) { return "comandos?id=eq." + v(id); }

std::string impresoras() { return "impresoras?on_conflict=id"; }

std::string pedidoTimeline(const std::string& pedido) {
  return "pedidos?id=eq." + v(pedido) + "&select=timeline";
}

std::string pedidoEtapa(const std::string& pedido) {
  return "pedidos?id=eq." + v(pedido) + "&select=etapa,timeline";
}

std::string pedido(const std::string& pedido) { return "pedidos?id=eq." + v(pedido); }

std::string kit(const std::string& userId) {
  return "kit?user_id=eq." + v(userId) + "&select=data";
}

std::string kitUpsert() { return "kit?on_conflict=user_id"; }

std::string datosLeer(const std::string& userId) {
  return "datos?user_id=eq." + v(userId) + "&select=data";
}

std::string datos(const std::string& userId) { return "datos?user_id=eq." + v(userId); }

}  // namespace filas
