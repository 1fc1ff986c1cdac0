#include "panel/imagenes.h"

#include "panel/servidor.h"
#include "photos/fotos.h"

void rutaCamara(Puente& p, const httplib::Request& req, httplib::Response& res) {
  std::string id = req.get_param_value("id");
  std::optional<Printer> imp;
  for (const Printer& x : p.ctx.printers())
    if (x.id == id) imp = x;
  if (!imp) {
    responder(res, 404, {{"error", "No encontré esa impresora"}});
    return;
  }
  // Con ultima=1, la última foto automática que ya tomó el puente: no se le pide otra a la cámara.
  if (req.get_param_value("ultima") == "1") {
    std::optional<Taller::FotoLocal> f = p.taller.ultimaFoto(id);
    if (!f) {
      responder(res, 404, {{"error", "Todavía no hay una foto de la cámara"}});
      return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Type", "image/jpeg");
    res.body = *f->datos;
    return;
  }
  Resultado<std::string> foto = p.taller.capturar(*imp);
  if (!foto.ok()) {
    responder(res, 502, {{"error", foto.error()}});
    return;
  }
  // Cada vista es una foto nueva. No pasa por responder: la imagen va sin X-Frame-Options.
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Type", "image/jpeg");
  res.body = std::move(foto.valor());
}

void rutaFoto(Puente& p, const httplib::Request& req, const std::string& id,
              httplib::Response& res) {
  std::optional<FotoServida> f = servirFoto(p.ctx, id);
  if (!f) {
    responder(res, 404, {{"error", "No hay foto"}});
    return;
  }
  // La foto va siempre entera: sin rangos, httplib no recorta el cuerpo ni contesta 206 o 416.
  // El pedido es un objeto propio del servidor, no una constante.
  const_cast<httplib::Request&>(req).ranges.clear();
  res.status = 200;
  res.set_header("Cache-Control", "private, max-age=86400");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Type", f->tipo);
  res.body = std::move(f->datos);
}
