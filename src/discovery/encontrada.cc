#include "discovery/encontrada.h"

#include <nlohmann/json.hpp>

#include "core/claves.h"

nlohmann::json aJson(const Encontrada& e) {
  nlohmann::json j = {{clave::tipo, e.tipo},
                      {clave::host, e.host},
                      {clave::nombre, e.nombre},
                      {clave::modelo, e.modelo}};
  if (!e.serial.empty()) j[clave::serial] = e.serial;
  if (!e.equipo.empty()) j[clave::equipo] = e.equipo;
  if (!e.pide.empty()) j["pide"] = e.pide;
  return j;
}

std::string cortarNombre(std::string_view texto, size_t n) {
  if (texto.size() <= n) return std::string(texto);
  size_t fin = n;
  // Un byte de continuación (10xxxxxx) no puede empezar el resto: se retrocede hasta el inicio
  // del carácter, que queda afuera entero.
  while (fin > 0 && (static_cast<unsigned char>(texto[fin]) & 0xC0) == 0x80) --fin;
  return std::string(texto.substr(0, fin));
}
