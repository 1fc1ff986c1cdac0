// drivers/prusalink.h: impresoras Prusa a través de la API v1 de PrusaLink.
// Entra con X-Api-Key o, sin clave, con digest (RFC 7616, MD5, qop "auth"): aprende el desafío
// en el primer 401 y lo reusa con un contador creciente hasta que el servidor lo da por vencido.
// Recuerda el id del trabajo en curso, porque pausar, reanudar y cancelar lo nombran.
// Sirve a varios hilos a la vez: mu protege dig y jobID y nunca se tiene durante la red.
// Una consulta pedida con pedirEstado usa el driver hasta llamar a `listo`: quien pide lo mantiene
// vivo hasta entonces.
#pragma once

#include <mutex>
#include <optional>

#include "drivers/driver.h"

// El estado leído del cuerpo de /api/v1/status, y el id del trabajo en curso (vacío si no hay).
St estadoDePrusaLink(const std::string& cuerpo, std::string& idTrabajo);
// Un valor ("realm", "nonce" u "opaque") de un desafío WWW-Authenticate Digest; vacío si no está.
std::string valorDesafio(const std::string& cabecera, const char* clave);

class PrusaLink : public Driver {
 public:
  explicit PrusaLink(Printer p, LimitesHttp limites = LimitesHttp());

  void Close() override {}
  Error Cmd(const std::string& palabra) override;
  // PrusaLink no acepta G-code suelto: siempre falla.
  Error Gcode(const std::string& script) override;
  Resultado<St> Status() override;
  bool pedirEstado(std::function<void(Resultado<St>)> listo) override;
  Error Upload(const std::string& nombre, const ArchivoTemporal& archivo) override;

  // Cabeceras de autenticación de una petición (con digest cuenta un uso del nonce).
  std::map<std::string, std::string> auth(const std::string& method, const std::string& uri);
  // Una petición a base(p) + path con autenticación; repite una vez tras aprender un desafío.
  Resultado<Resp> req(const std::string& method, const std::string& path,
                      std::map<std::string, std::string> headers, const Cuerpo& body,
                      std::chrono::milliseconds timeout);

 private:
  struct digest {
    std::string realm;
    std::string nonce;
    std::string qop;  // "auth" o vacío
    std::string opaque;
    int64_t nc = 0;
  };

  std::string trabajo();
  // Si r es un desafío digest, lo guarda y dice true: la petición se repite una vez.
  bool aprender(const Resp& r);
  // Un GET con autenticación por el bucle HTTP, con la misma repetición que req.
  void reqAsync(const std::string& path, std::chrono::milliseconds timeout,
                std::function<void(Resultado<Resp>)> listo, int intento = 0);

  const Printer p;
  const LimitesHttp lim_;
  std::mutex mu;
  std::optional<digest> dig;  // protegido por mu
  std::string jobID;          // protegido por mu
};
