// sim/nube/postgrest.h: las seis tablas de la nube simulada y su interfaz REST al estilo PostgREST
// (filtros eq., in.(), is., ->>, order, limit, select, Prefer, upsert con on_conflict), con las
// reglas de dueño por user_id y los cuerpos de error del servicio real.
// Cada petición corre entera bajo un solo lock: una actualización condicional es atómica.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/resultado.h"

namespace sim {

struct RespuestaSim {
  int status = 200;
  std::string cuerpo;
  std::vector<std::pair<std::string, std::string>> cabeceras;
};

// Quién pide, según la ficha: anónimo (solo la clave pública), un usuario, o la clave de servicio
// (que, como en el servicio real, salta las reglas de dueño).
struct Rol {
  enum Tipo { anon, usuario, servicio };
  Tipo tipo = anon;
  std::string uid;
};

// Parte de una consulta "a=1&b=2" en pares ya decodificados (%XX y "+" como espacio).
std::vector<std::pair<std::string, std::string>> partirConsulta(const std::string& consulta);
// Decodifica %XX; con masEspacio también "+" → " ".
std::string decodificarURL(const std::string& s, bool masEspacio);
// JSON compacto; un texto que no es UTF-8 válido sale con reemplazos en vez de lanzar.
template <class J>
std::string texto(const J& v) {
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}
// Fecha en la forma de salida de timestamptz ("2024-05-01T10:00:00.123+00:00"); nada si no se lee.
std::optional<std::string> normalizarFecha(const std::string& texto);

class TablasSim {
 public:
  // relojMs da la hora con que se llena creado.
  explicit TablasSim(std::function<int64_t()> relojMs);
  ~TablasSim();

  // Una petición a /rest/v1/<tabla>?<consulta>.
  RespuestaSim atender(const std::string& metodo, const std::string& tabla,
                       const std::string& consulta, const std::string& cuerpo,
                       const std::string& prefer, const std::string& accept, const Rol& rol);

  // Para las pruebas, con la clave de servicio. Inserta una fila o una lista y devuelve las filas
  // como quedaron (o el mensaje de error del servicio).
  // Con reemplazar, como un upsert con resolution=merge-duplicates.
  Resultado<nlohmann::json> insertar(const std::string& tabla, const nlohmann::json& filas,
                                     bool reemplazar = false);
  // PATCH con una consulta ("id=eq.x"); devuelve las filas cambiadas.
  Resultado<nlohmann::json> cambiar(const std::string& tabla, const std::string& consulta,
                                    const nlohmann::json& cambios);
  // Todas las filas de una tabla, de todos los usuarios, en orden de inserción.
  nlohmann::json leer(const std::string& tabla) const;
  void vaciar(const std::string& tabla);
  static bool existe(const std::string& tabla);

  // Estado completo para guardarlo en disco y volver a cargarlo.
  nlohmann::json volcar() const;
  void cargar(const nlohmann::json& estado);

  // Se llama después de cada escritura aplicada, sin el lock tomado.
  std::function<void()> alCambiar;

  struct Tabla;

 private:
  std::function<int64_t()> relojMs_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Tabla>> tablas_;  // protegido por mu_, con sus filas
};

}  // namespace sim
