// drivers/lectura.h: lectura tolerante de respuestas JSON de impresoras.
// Una respuesta rota o con tipos equivocados nunca lanza: lo que falta o no encaja se lee vacío.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// El cuerpo como objeto JSON; un cuerpo que no es un objeto da un objeto vacío.
nlohmann::json objetoDe(const std::string& cuerpo);
// El miembro `clave` de `o`, o null si `o` no es objeto o no lo tiene.
const nlohmann::json& miembro(const nlohmann::json& o, const char* clave);
// El miembro `clave` si es un objeto; si no, un objeto vacío.
const nlohmann::json& subobjeto(const nlohmann::json& o, const char* clave);
// Un texto JSON, o vacío si es otra cosa.
std::string textoDe(const nlohmann::json& v);
// Un número JSON; un texto con un número no cuenta.
std::optional<double> soloNumero(const nlohmann::json& v);
