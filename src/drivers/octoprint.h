// drivers/octoprint.h: impresoras manejadas por un servidor OctoPrint.
// Cada operación son peticiones a base(p) con X-Api-Key (siempre, aunque esté vacía); no guarda
// estado aparte de su copia de los ajustes, así que sirve a varios hilos a la vez sin lock.
#pragma once

#include "drivers/driver.h"

// El estado leído de los cuerpos de /api/job y /api/printer (vacío si no se tuvo).
St estadoDeOctoPrint(const std::string& cuerpoJob, const std::string& cuerpoImpresora);

class OctoPrint : public Driver {
 public:
  explicit OctoPrint(Printer p, LimitesHttp limites = LimitesHttp());

  void Close() override {}
  Error Cmd(const std::string& palabra) override;
  Error Gcode(const std::string& script) override;
  Resultado<St> Status() override;
  bool pedirEstado(std::function<void(Resultado<St>)> listo) override;
  Error Upload(const std::string& nombre, const ArchivoTemporal& archivo) override;

 private:
  std::map<std::string, std::string> cabeceras() const;
  Error postJson(const std::string& ruta, const std::string& cuerpo);

  const Printer p;
  const LimitesHttp lim_;
};
