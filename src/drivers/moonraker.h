// drivers/moonraker.h: impresoras Klipper a través de la API HTTP de Moonraker.
// Cada operación es una sola petición a base(p); no guarda estado aparte de su copia de los
// ajustes, así que sirve a varios hilos a la vez sin lock.
#pragma once

#include "drivers/driver.h"

// El estado leído del cuerpo de /printer/objects/query; "Respuesta rara de Moonraker" sin result.
Resultado<St> estadoDeMoonraker(const std::string& cuerpo);

class Moonraker : public Driver {
 public:
  explicit Moonraker(Printer p, LimitesHttp limites = LimitesHttp());

  void Close() override {}
  Error Cmd(const std::string& palabra) override;
  Error Gcode(const std::string& script) override;
  Resultado<St> Status() override;
  bool pedirEstado(std::function<void(Resultado<St>)> listo) override;
  Error Upload(const std::string& nombre, const ArchivoTemporal& archivo) override;

 private:
  // X-Api-Key solo cuando hay clave.
  std::map<std::string, std::string> cabeceras() const;

  const Printer p;
  const LimitesHttp lim_;
};
