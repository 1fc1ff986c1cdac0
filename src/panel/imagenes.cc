#include "panel/imagenes.h"

#include "panel/servidor.h"

void rutaCamara(Puente& p, const httplib::Request& req, httplib::Response& res) {
  std::string id = req.get_param_value("id");
  for (const Printer& imp : p.ctx.printers()) {
    if (imp.id == id) {
      // Las cámaras llegan con su propia parte; mientras, ninguna comparte su imagen.
      responder(res, 502, {{"error", "Esta impresora no comparte su cámara con la app"}});
      return;
    }
  }
  responder(res, 404, {{"error", "No encontré esa impresora"}});
}

void rutaFoto(Puente&, const std::string&, httplib::Response& res) {
  responder(res, 404, {{"error", "No hay foto"}});
}
