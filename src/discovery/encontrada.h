// discovery/encontrada.h: una impresora encontrada en la red, tal como la recibe el panel.
// Solo datos; la arman la búsqueda de Bambu (ssdp.h) y las pruebas de direcciones (escaneo.h).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

struct Encontrada {
  std::string tipo;    // "bambu", "klipper", "octoprint" o "prusalink"
  std::string host;    // IP, o IP:puerto cuando la encontró una prueba en un puerto
  std::string serial;  // número de serie de una Bambu; vacío en las demás
  std::string nombre;  // nombre que se sugiere
  std::string modelo;  // forma en el panel: "cama", "mini" o "caja"
  std::string equipo;  // modelo de máquina
  // Lo que falta para agregarla: "codigo", "password", "permitir"; vacío si nada.
  std::string pide;
  bool operator==(const Encontrada&) const = default;
};

// {"tipo", "host", "serial", "nombre", "modelo", "equipo", "pide"}; serial, equipo y pide se
// omiten vacíos.
nlohmann::json aJson(const Encontrada& e);

// A lo sumo n bytes del texto sin partir un carácter UTF-8 (los nombres vienen de la red).
std::string cortarNombre(std::string_view texto, size_t n);
