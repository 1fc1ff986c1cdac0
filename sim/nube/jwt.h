// sim/nube/jwt.h: fichas JWT HS256 como las que firma el servicio de cuentas simulado.
// Funciones puras, seguras desde cualquier hilo.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace sim::jwt {

// Base64 para URL, sin relleno.
std::string base64url(const std::string& datos);
bool deBase64url(const std::string& texto, std::string& salida);

// Ficha firmada con HMAC-SHA256.
std::string firmar(const nlohmann::json& carga, const std::string& secreto);

enum class Falla { ninguna, partes, formato, firma, vencida };

struct Lectura {
  Falla falla = Falla::ninguna;
  int partes = 0;        // para el mensaje de Falla::partes
  nlohmann::json carga;  // vacío salvo que la firma sea buena
};

// Revisa forma, firma y vencimiento (exp contra ahoraSeg); una ficha sin exp no vence.
Lectura leer(const std::string& ficha, const std::string& secreto, int64_t ahoraSeg);

}  // namespace sim::jwt
