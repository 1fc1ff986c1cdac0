#include "drivers/lectura.h"

#include "core/util.h"

namespace {
const nlohmann::json& nulo() {
  static const nlohmann::json n;
  return n;
}
const nlohmann::json& vacio() {
  static const nlohmann::json v = nlohmann::json::object();
  return v;
}
}  // namespace

nlohmann::json objetoDe(const std::string& cuerpo) {
  nlohmann::json j = leerJson(cuerpo);
  if (!j.is_object()) return nlohmann::json::object();
  return j;
}

const nlohmann::json& miembro(const nlohmann::json& o, const char* clave) {
  if (!o.is_object()) return nulo();
  auto it = o.find(clave);
  return it == o.end() ? nulo() : *it;
}

const nlohmann::json& subobjeto(const nlohmann::json& o, const char* clave) {
  const nlohmann::json& m = miembro(o, clave);
  return m.is_object() ? m : vacio();
}

std::string textoDe(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<double> soloNumero(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}
