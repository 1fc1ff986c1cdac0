/*
 * Obtains an OctoPrint API key in two steps. octoPedir posts a fixed app name and returns the
 * request token from a 201 reply. octoVer is then called repeatedly with that token until it
 * yields the key, an empty string while the request is pending, or an error. Each request is
 * limited to 8 s and kMaxPrueba bytes.
 */
#include "discovery/octo.h"

#include <re2/re2.h>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/util.h"
#include "discovery/escaneo.h"
#include "drivers/peticion.h"

namespace {

constexpr std::chrono::milliseconds kLimite{8000};
constexpr const char* kPedido = R"({"app":"quobel Rovuzo"})";

// Un texto no vacío de un miembro del cuerpo JSON; "" si no está o no es texto.
std::string miembro(const std::string& cuerpo, const char* nombre) {
  // A body that is not a JSON object, or that lacks the member as text, gives "", which both
  // callers treat as failure.
  nlohmann::json j = leerJson(cuerpo);
  if (!j.is_object()) return "";
  auto it = j.find(nombre);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Resultado<std::string> octoPedir(const std::string& host) {
  auto r =
      request("POST", "http://" + host + "/plugin/appkeys/request",
              {{"Content-Type", "application/json"}}, std::string(kPedido), kLimite, kMaxPrueba);
  if (!r.ok()) return Resultado<std::string>::fallo(r.error());
  std::string token = r.valor().Status == 201 ? miembro(r.valor().Body, "app_token") : "";
  if (token.empty())
    return Resultado<std::string>::fallo(
        "Ese OctoPrint no deja pedir permiso (actívale 'Application Keys')");
  return token;
}

Resultado<std::string> octoVer(const std::string& host, const std::string& token) {
  // Only 8 to 200 letters, digits, "_" or "-" pass, so the token can go into the URL path
  // unescaped.
  static const RE2 reToken("^[A-Za-z0-9_-]{8,200}$");
  if (!RE2::FullMatch(token, reToken)) return Resultado<std::string>::fallo("Permiso no válido");
  auto r = request("GET", "http://" + host + "/plugin/appkeys/request/" + token, {}, std::nullopt,
                   kLimite, kMaxPrueba);
  if (!r.ok()) return Resultado<std::string>::fallo(r.error());
  switch (r.valor().Status) {
    case 200: {
      std::string llave = miembro(r.valor().Body, "api_key");
      if (llave.empty()) return Resultado<std::string>::fallo("OctoPrint no mandó la llave");
      return llave;
    }
    // 202 means the operator has not decided yet; the empty string tells the caller to ask again.
    case 202:
      return std::string();
    case 404:
      return Resultado<std::string>::fallo(
          "En OctoPrint le diste 'No permitir' (o ya expiró). Inténtalo otra vez");
    default:
      return Resultado<std::string>::fallo("OctoPrint contestó " +
                                           std::to_string(r.valor().Status));
  }
}
