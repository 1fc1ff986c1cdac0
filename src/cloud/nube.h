// cloud/nube.h: la sesión de la cuenta, las tablas y el almacenamiento del proyecto en la nube.
// Una Nube sirve a todos los hilos a la vez. tokMu hace de la revisión y la renovación del token un
// solo paso (a lo sumo una renovación en vuelo); con tokMu tomado se puede tomar cfgMu, nunca al
// revés.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/contexto.h"
#include "core/http.h"
#include "core/resultado.h"

class Nube {
 public:
  explicit Nube(Contexto& ctx);

  // Sesión.
  Resultado<nlohmann::json> sbAuth(const std::string& grant, const nlohmann::json& body);
  void setSession(const nlohmann::json& respuesta);
  Resultado<User> sbLogin(const std::string& email, const std::string& password);
  Resultado<User> sbFromTokens(const std::string& access, const std::string& refresh);
  Resultado<std::string> sbToken();

  // Tablas: path es la tabla con su consulta, ya armada por cloud/tablas.h. El valor es la
  // respuesta decodificada; null cuando no hubo cuerpo o no se pudo decodificar.
  Resultado<nlohmann::json> sbRest(const std::string& method, const std::string& path,
                                   const std::optional<nlohmann::json>& body = std::nullopt,
                                   const std::string& prefer = "");

  // Almacenamiento.
  std::string objURL(const std::string& path) const;
  Resultado<std::string> sbDownload(const std::string& path);
  Error sbUpload(const std::string& path, const std::string& bytes);
  Error sbUploadTipo(const std::string& bucket, const std::string& path, const std::string& bytes,
                     const std::string& contentType);

 private:
  Contexto& ctx_;
  std::mutex tokMu;
  ClienteHttp httpClient;
};
