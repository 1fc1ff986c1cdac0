// core/config.h: el registro persistente del puente (config.json) y sus partes.
// Solo datos y su forma JSON; quién los guarda y bajo qué lock está en contexto.h.
// Cada clave JSON se declara una sola vez, en claves.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Ajustes de expulsión automática de una impresora.
struct Expulsa {
  bool activo = false;
  int64_t min = 0;
  std::string gcode;
  bool probado = false;  // se omite cuando es false
  bool confiar = false;  // se omite cuando es false
  bool operator==(const Expulsa&) const = default;
};

struct Printer {
  std::string id;
  std::string nombre;
  std::string tipo;  // "klipper", "octoprint", "prusalink" o "bambu"
  std::string host;
  int64_t port = 0;  // 0: el puerto por omisión de la interfaz
  std::string key;
  std::string serial;
  std::string user;
  std::string pass;
  std::string storage;
  int64_t mqttPort = 0;
  int64_t ftpPort = 0;
  bool ams = false;
  bool gcodeOk = false;
  std::optional<Expulsa> expulsa;
  std::string modelo;  // "cama", "mini", "caja" o vacío
  std::string equipo;
  bool operator==(const Printer&) const = default;
};

struct User {
  std::string id;
  std::string email;
  bool operator==(const User&) const = default;
};

struct Session {
  std::string access_token;
  std::string refresh_token;
  double expires_at = 0;  // segundos Unix
  std::optional<User> user;
  bool operator==(const Session&) const = default;
};

// Juego de perfiles de OrcaSlicer de una impresora: "maquina", "proceso", "filamento" → ruta.
using JuegoPerfiles = std::map<std::string, std::string>;

struct Orca {
  std::string exe;
  // null en el archivo mientras nunca se guardó un juego.
  std::optional<std::map<std::string, JuegoPerfiles>> perfiles;
  bool autoFila = false;
  std::string impresoraDefault;
  bool operator==(const Orca&) const = default;
};

// Totales de uso local de una impresora.
struct Uso {
  int64_t trabajos = 0;
  int64_t ok = 0;
  int64_t fallidos = 0;
  double horas = 0;
  double gramos = 0;
  std::string ultimo;  // se omiten vacíos
  std::string ultFin;
  std::string ultFecha;
  std::string desde;
  bool operator==(const Uso&) const = default;
};

// El cierre de un trabajo que todavía no llegó a la nube: se reintenta cada ciclo, también tras un
// reinicio, y las cuentas de después corren una sola vez, cuando la fila ya quedó cerrada.
struct Cierre {
  std::string trabajo;    // id de la fila
  std::string impresora;  // id de la impresora
  std::string nombre;     // nombre del trabajo
  std::string cuerpo;     // el PATCH final, como texto JSON (en el archivo va como objeto)
  double horas = 0;       // horas reales
  double fraccion = 0;    // parte del filamento que se gastó
  std::string pedido;     // pedido al que se le anota el final; vacío si no hay
  std::string nota;       // la nota para ese pedido
  bool listo = false;     // la pieza ya salió sola: el pedido puede pasar a listo
  bool operator==(const Cierre&) const = default;
};

struct Config {
  std::vector<Printer> printers;
  Orca orca;
  std::optional<Session> session;
  std::map<std::string, std::string> camas;
  std::map<std::string, std::vector<std::string>> camaPed;
  std::optional<std::map<std::string, Uso>> uso;  // ausente hasta el primer registro
  std::vector<Cierre> cierres;                    // se omite vacío
  bool operator==(const Config&) const = default;
};

// Forma JSON de cada registro, con sus claves en el orden del archivo y sus reglas de omisión.
// Las funciones de lectura toleran tipos equivocados: se salta la clave, se conservan las demás.
nlohmann::ordered_json aJson(const Expulsa& e);
nlohmann::ordered_json aJson(const Printer& p);
nlohmann::ordered_json aJson(const User& u);
nlohmann::ordered_json aJson(const Session& s);
nlohmann::ordered_json aJson(const Orca& o);
nlohmann::ordered_json aJson(const Uso& u);
nlohmann::ordered_json aJson(const Cierre& c);
nlohmann::ordered_json aJson(const Config& c);

void deJson(const nlohmann::json& j, Expulsa& e);
void deJson(const nlohmann::json& j, Printer& p);
void deJson(const nlohmann::json& j, User& u);
void deJson(const nlohmann::json& j, Session& s);
void deJson(const nlohmann::json& j, Orca& o);
void deJson(const nlohmann::json& j, Uso& u);
void deJson(const nlohmann::json& j, Cierre& c);
void deJson(const nlohmann::json& j, Config& c);

// Texto del archivo: sangría de dos espacios, sin salto final.
std::string configTexto(const Config& c);
// Config desde el texto de config.json; un texto que no es JSON da una Config vacía.
Config configDeTexto(const std::string& texto);
// Igual, pero nada si el texto no es un objeto JSON.
std::optional<Config> configSiEsValida(const std::string& texto);
