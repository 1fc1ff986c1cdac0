#include "panel/expulsa.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/claves.h"
#include "core/log.h"
#include "core/util.h"
#include "eject/expulsa.h"
#include "panel/servidor.h"

using nlohmann::json;

namespace {

bool verdadero(const json& args, const char* clave) {
  auto it = args.find(clave);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Un número, o un texto con un número (ilegible: 0), cortado hacia el cero. Lo que no cabe en un
// entero (NaN, infinitos, 1e300) queda fuera de rango y la validación lo rechaza.
int64_t minutos(const json& args) {
  auto it = args.find(clave::min);
  if (it == args.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  double x = 0;
  if (it->is_number()) {
    x = it->get<double>();
  } else if (it->is_string()) {
    if (!leerReal(recortar(it->get<std::string>()), x)) return 0;
  } else {
    return 0;
  }
  if (!(x > -9.0e18 && x < 9.0e18)) return -1;
  return static_cast<int64_t>(x);
}

}  // namespace

Resultado<Expulsa> expulsaDePedido(const json& args) {
  Expulsa e;
  e.gcode = argTexto(args, clave::gcode);
  e.activo = verdadero(args, clave::activo);
  e.probado = verdadero(args, clave::probado);
  e.confiar = e.activo && verdadero(args, clave::confiar);
  e.min = minutos(args);
  Error v = validarExpulsa(e);
  if (!v.ok()) return Resultado<Expulsa>::fallo(v.error());
  return e;
}

void registrarExpulsa(Panel& panel) {
  panel.ruta("/api/expulsa",
             [&puente = panel.puente](const httplib::Request&, httplib::Response& res,
                                      const json& args) -> Error {
               Resultado<Expulsa> e = expulsaDePedido(args);
               if (!e.ok()) return Error::fallo(e.error());
               const std::string id = argTexto(args, clave::id);
               bool hay = false;
               {
                 std::lock_guard<std::mutex> l(puente.ctx.cfgMu);
                 for (Printer& p : puente.ctx.cfg.printers) {
                   if (p.id != id) continue;
                   p.expulsa = e.valor();
                   hay = true;
                 }
               }
               if (!hay) return Error::fallo("No encontré esa impresora");
               if (Error g = puente.ctx.guardarCfg(); !g.ok()) return g;
               responder(res, 200, {{"ok", 1}});
               return Error::bien();
             });

  panel.ruta(
      "/api/expulsa_probar",
      [&puente = panel.puente](const httplib::Request&, httplib::Response& res,
                               const json& args) -> Error {
        const std::string gcode = argTexto(args, clave::gcode);
        Error v = validarPrueba(gcode);
        if (!v.ok()) return v;
        const std::string id = argTexto(args, clave::id);
        std::optional<Printer> impresora;
        for (const Printer& p : puente.ctx.printers())
          if (p.id == id) {
            impresora = p;
            break;
          }
        if (!impresora) return Error::fallo("No encontré esa impresora");

        std::shared_ptr<Live> vivo = puente.taller.live(id);
        std::string estado;
        bool ocupada = false;
        {
          std::lock_guard<std::mutex> l(puente.taller.liveMu);
          estado = vivo->St.Estado;
          ocupada = camaOcupada(*vivo);
        }
        // Lo único que evita probar durante una impresión; un envío en curso no se ve aquí.
        if (estado == estado::imprimiendo || estado == estado::pausado)
          return Error::fallo("Está imprimiendo: prueba cuando esté libre y con la cama vacía");
        // Los movimientos empujarían la pieza que quedó: solo con la palabra del operador.
        if (ocupada && !verdadero(args, clave::camaVacia))
          return Error::fallo(
              "El puente cree que hay una pieza en la cama: retírala y confirma que la cama está "
              "vacía antes de probar");

        std::shared_ptr<Driver> d = puente.conexiones.conn(*impresora);
        if (!d) return Error::fallo("Tipo de impresora no válido");
        Error r = d->Gcode(gcode);
        if (!r.ok()) return r;
        logf(impresora->nombre + ": probando la expulsión (cama vacía)");
        responder(res, 200, {{"ok", 1}});
        return Error::bien();
      });
}
