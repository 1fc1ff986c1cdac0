// Comandos de la web (tabla comandos) y del panel (cmdLocal).
#include <thread>

#include "core/log.h"
#include "core/util.h"
#include "loop/cuentas.h"
#include "loop/filas.h"
#include "loop/taller.h"

using nlohmann::json;

namespace {

Resultado<std::shared_ptr<Driver>> driverDe(Conexiones& c, const Printer& p) {
  std::shared_ptr<Driver> d = c.conn(p);
  if (!d) return Resultado<std::shared_ptr<Driver>>::fallo("Tipo de impresora no válido");
  return d;
}

Error mandarCmd(Conexiones& c, const Printer& p, const std::string& palabra) {
  auto d = driverDe(c, p);
  if (!d.ok()) return Error::fallo(d.error());
  return d.valor()->Cmd(palabra);
}

}  // namespace

Error Taller::comandosRemotos(const std::vector<Printer>& ps) {
  Resultado<json> r = nube_.sbRest("GET", filas::comandos(filas::idsDe(ps)));
  if (!r.ok()) return Error::fallo(r.error());
  std::vector<Printer> refrescos;
  if (r.valor().is_array()) {
    for (const json& fila : r.valor()) {
      if (!fila.is_object()) continue;
      const Printer* p = nullptr;
      for (const Printer& x : ps)
        if (fila.contains("impresora_id") && fila["impresora_id"] == x.id) {
          p = &x;
          break;
        }
      if (!p) continue;  // de una impresora que no es de este puente: queda esperando
      const auto a = fila.find("accion");
      ejecutar(*p, a != fila.end() && a->is_string() ? a->get<std::string>() : "", refrescos);
      // Se cierra aunque la acción haya fallado; si el cierre falla, se repite el próximo ciclo.
      const auto id = fila.find("id");
      (void)nube_.sbRest("PATCH", filas::comando(filas::idTexto(id != fila.end() ? *id : json())),
                         json{{"hecho", true}});
    }
  }
  Grupo g;
  for (const Printer& p : refrescos) g.lanzar([this, p] { refrescar(p, true); });
  g.esperar();
  return Error::bien();
}

void Taller::ejecutar(const Printer& p, const std::string& accion,
                      std::vector<Printer>& refrescos) {
  if (accion == "foto") {
    enFondo([this, p] {
      Error e = subirFoto(p, "la pidieron desde la web");
      if (!e.ok()) logf(p.nombre + ": no se pudo tomar la foto:", e.error());
    });
  } else if (accion == "cama_lista") {
    camaLista(p, true);
  } else if (accion == "expulsar") {
    if (!p.expulsa || recortar(p.expulsa->gcode).empty()) {
      logf(p.nombre + ": no hay movimientos de expulsión guardados");
      return;
    }
    std::string w;
    {
      std::shared_ptr<Live> l = live(p.id);
      std::lock_guard<std::mutex> g(liveMu);
      w = l->St.Estado;
    }
    if (w == estado::imprimiendo || w == estado::pausado) {
      logf(p.nombre + ": no se prueba la expulsión mientras imprime");
      return;
    }
    auto d = driverDe(conexiones_, p);
    Error e = d.ok() ? d.valor()->Gcode(p.expulsa->gcode) : Error::fallo(d.error());
    if (!e.ok()) {
      logf(p.nombre + ": no se pudo probar la expulsión:", e.error());
    } else {
      logf(p.nombre + ": probando la expulsión (sin enfriar)");
    }
  } else {
    Error e = mandarCmd(conexiones_, p, accion);
    if (!e.ok()) {
      logf(p.nombre + ": no se pudo " + accion + ":", e.error());
      return;
    }
    // Varios comandos buenos a la misma impresora piden un solo refresco.
    bool ya = false;
    for (const Printer& r : refrescos) ya = ya || r.id == p.id;
    if (!ya) refrescos.push_back(p);
    if (accion == "cancelar") {
      std::shared_ptr<Live> l = live(p.id);
      std::lock_guard<std::mutex> g(liveMu);
      if (l->Job) l->Job->Cancel = true;
    }
    logf(p.nombre + ": " + accion);
  }
}

void Taller::camaLista(const Printer& p, bool remoto) {
  std::shared_ptr<Live> l = live(p.id);
  setCama(p.id, *l, "libre");
  logf(p.nombre + ": ya salió la pieza");
  std::vector<std::string> pedidos;
  bool habia = false;
  {
    std::lock_guard<std::mutex> g(ctx_.cfgMu);
    auto it = ctx_.cfg.camaPed.find(p.id);
    if (it != ctx_.cfg.camaPed.end()) {
      pedidos = std::move(it->second);
      ctx_.cfg.camaPed.erase(it);
      habia = true;
    }
  }
  if (habia) ctx_.saveCfg();
  for (const std::string& ped : pedidos) {
    if (remoto) {
      pedidoListo(nube_, ped);
    } else {
      enFondo([this, ped] { pedidoListo(nube_, ped); });
    }
  }
}

void Taller::refrescar(const Printer& p, bool remoto) {
  std::this_thread::sleep_for(limites.pausaRefresco);
  auto d = driverDe(conexiones_, p);
  if (!d.ok()) return;
  std::shared_ptr<Driver> drv = d.valor();
  Resultado<St> r = withTimeout<St>([drv] { return drv->Status(); }, limites.refresco, p.nombre);
  if (!r.ok()) return;  // la consulta de siempre dirá qué pasa
  std::shared_ptr<Live> l = live(p.id);
  std::string id;
  {
    std::lock_guard<std::mutex> g(liveMu);
    l->St = r.valor();
    const std::string& w = l->St.Estado;
    if (remoto && l->Job && (w == estado::imprimiendo || w == estado::pausado) &&
        w != l->Job->LastSt) {
      l->Job->LastUp = ctx_.nowMs();
      l->Job->LastSt = w;
      id = l->Job->ID;
    }
  }
  if (!id.empty())
    (void)nube_.sbRest("PATCH", filas::trabajo(id),
                       json{{"estado", r.valor().Estado},
                            {"progreso", r.valor().Progreso},
                            {"actualizado", nowISO()}});
}

Error Taller::cmdLocal(const std::string& id, const std::string& accion) {
  std::optional<Printer> p;
  for (const Printer& x : ctx_.printers())
    if (x.id == id) {
      p = x;
      break;
    }
  if (!p) return Error::fallo("No encontré esa impresora");
  if (accion == "pausar" || accion == "reanudar" || accion == "cancelar") {
    Error e = mandarCmd(conexiones_, *p, accion);
    if (!e.ok()) return Error::fallo("La impresora no respondió: " + e.error());
    if (accion == "cancelar") {
      std::shared_ptr<Live> l = live(p->id);
      std::lock_guard<std::mutex> g(liveMu);
      if (l->Job) l->Job->Cancel = true;
    }
    logf(p->nombre + ": " + accion);
    enFondo([this, q = *p] { refrescar(q, false); });
    return Error::bien();
  }
  if (accion == "cama_lista") {
    camaLista(*p, false);
    return Error::bien();
  }
  return Error::fallo("Acción no válida");
}
