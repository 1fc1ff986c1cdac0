// panel/argumentos.h: cómo leen los manejadores del panel los argumentos de un pedido: el cuerpo
// como objeto JSON y cada miembro como texto. Funciones puras, para cualquier hilo.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Texto de un miembro del cuerpo: recortado; números en su forma corta; null, ausente, lista u
// objeto → "".
std::string argTexto(const nlohmann::json& args, const std::string& nombre);
// Igual, pero sin recortar (contraseñas).
std::string argCrudo(const nlohmann::json& args, const std::string& nombre);
// El cuerpo de un pedido como objeto; cualquier otra cosa (vacío, cortado, lista) da {}.
nlohmann::json argumentos(const std::string& cuerpo);
