// core/log.h: el registro de actividad del puente, el único estado global.
// logf escribe una línea "HH:MM:SS  mensaje" en el anillo de las últimas 200, en la salida
// estándar y al final de puente.log (abierto, escrito de una vez y cerrado por línea). En la
// salida y el archivo, la misma línea repetida seguida se escribe una vez y, cuando cambia, otra
// con la cuenta ("... (x120)"); puente.log rota al pasar kTopeRegistro.
// Se puede llamar desde cualquier hilo; logMu solo se toma para tocar el anillo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/resultado.h"

namespace logdetalle {
std::string texto(std::string_view s);
std::string texto(const std::string& s);
std::string texto(const char* s);
template <typename T>
std::string texto(const Resultado<T>& r) {
  return r.error();
}
std::string texto(const nlohmann::json& j);
std::string texto(long long n);
std::string texto(unsigned long long n);
std::string texto(double x);
template <typename T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)std::string texto(T n) {
  if constexpr (std::is_signed_v<T>) {
    return texto(static_cast<long long>(n));
  } else {
    return texto(static_cast<unsigned long long>(n));
  }
}
std::string texto(bool b);
void escribir(std::string mensaje);
}  // namespace logdetalle

// Una línea hecha de los valores unidos por un espacio: un texto tal cual, un error por su
// mensaje, cualquier otro valor por su forma JSON.
template <typename... Resto>
void logf(std::string_view primero, const Resto&... resto) {
  std::string m(primero);
  ((m += ' ', m += logdetalle::texto(resto)), ...);
  logdetalle::escribir(std::move(m));
}

// Tope de puente.log en la tarjeta SD de la compu del taller: pasado, el archivo pasa a ser
// puente.log.1 (reemplazando al anterior) y se empieza uno nuevo.
inline constexpr int64_t kTopeRegistro = int64_t{5} << 20;

// Ruta de puente.log; vacía para no escribir archivo. La fija el arranque.
void logRuta(const std::string& ruta, int64_t topeBytes = kTopeRegistro);
// Copia del anillo, la más vieja primero.
std::vector<std::string> logLineas();
// Cuántas líneas se escribieron desde el arranque: cambia con cada línea nueva.
uint64_t logSerie();
