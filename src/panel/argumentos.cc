#include "panel/argumentos.h"

#include "core/util.h"

std::string argCrudo(const nlohmann::json& args, const std::string& nombre) {
  if (!args.is_object()) return "";
  auto it = args.find(nombre);
  if (it == args.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number()) return numeroTexto(it->get<double>());
  // Una lista o un objeto donde se espera texto no es texto (y volverlo texto sería recursivo).
  return "";
}

std::string argTexto(const nlohmann::json& args, const std::string& nombre) {
  return recortar(argCrudo(args, nombre));
}

nlohmann::json argumentos(const std::string& cuerpo) {
  nlohmann::json j = leerJson(cuerpo);
  if (j.is_discarded() || !j.is_object()) return nlohmann::json::object();
  return j;
}
