// loop/filas.h: las rutas de tabla que arma el taller, en un solo lugar.
// Todo valor que viene de afuera (ids de filas, de pedidos, de impresoras) entra escapado para que
// no pueda agregar filtros a la consulta. Funciones puras; se pueden llamar desde cualquier hilo.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config.h"

namespace filas {

// Id de una fila para un filtro: un número en dígitos decimales, un texto tal cual; otra cosa, "".
std::string idTexto(const nlohmann::json& id);

// Ids de las impresoras unidos con ",", para los filtros "in.(...)".
std::string idsDe(const std::vector<Printer>& ps);

std::string pendientes(const std::string& ids);
std::string cotizacion(const std::string& ids);
std::string enVuelo(const std::string& ids);
std::string trabajo(const std::string& id);
std::string trabajosDePedido(const std::string& pedido);
std::string comandos(const std::string& ids);
std::string comando(const std::string& id);
std::string impresoras();
std::string pedidoTimeline(const std::string& pedido);
std::string pedidoEtapa(const std::string& pedido);
std::string pedido(const std::string& pedido);
std::string kit(const std::string& userId);
std::string kitUpsert();
std::string datosLeer(const std::string& userId);
std::string datos(const std::string& userId);

inline constexpr const char* kUpsert = "resolution=merge-duplicates";

}  // namespace filas
