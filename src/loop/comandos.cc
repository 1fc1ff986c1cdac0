// Comandos de la web (tabla comandos) y del panel (cmdLocal).
#include <algorithm>
#include <thread>

#include "cloud/tablas.h"
#include "core/log.h"
#include "core/util.h"
#include "loop/cuentas.h"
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

// Un pedido sale de la lista de la cama solo cuando la nube lo dejó listo (o no había nada que
// hacer); si la nube falla, queda para el próximo intento.
void completarPedidos(Contexto& ctx, Nube& nube, const std::string& id,
                      const std::vector<std::string>& pedidos) {
  for (const std::string& ped : pedidos) {
    if (!pedidoListo(nube, ped)) continue;
    {
      std::lock_guard<std::mutex> g(ctx.cfgMu);
      auto it = ctx.cfg.camaPed.find(id);
      if (it == ctx.cfg.camaPed.end()) continue;
      auto pos = std::find(it->second.begin(), it->second.end(), ped);
      if (pos != it->second.end()) it->second.erase(pos);
      if (it->second.empty()) ctx.cfg.camaPed.erase(it);
    }
    ctx.saveCfg();
  }
}

}  // namespace

Error Taller::comandosRemotos(const std::vector<Printer>& ps) {
  Resultado<json> r = nube_.sbRest("GET", tablas::comandosEnEspera(ids(ps)));
  if (!r.ok()) return Error::fallo(r.error());
  std::vector<Printer> refrescos;
  for (const json& fila : tablas::filas(r.valor())) {
    const Printer* p = nullptr;
    for (const Printer& x : ps)
      if (fila.contains(tablas::col::impresoraId) && fila[tablas::col::impresoraId] == x.id) {
        p = &x;
        break;
      }
    if (!p) continue;  // de una impresora que no es de este puente: queda esperando
    // Se cierra antes de cumplirlo y solo si seguía abierto: un comando corre una sola vez aunque
    // el cierre falle o dos ciclos lo lean. Si la respuesta se perdió, se relee: solo este puente
    // cierra los comandos de sus impresoras.
    const auto id = fila.find(tablas::col::id);
    const std::string cid = tablas::idTexto(id != fila.end() ? *id : json());
    Resultado<json> cierre =
        nube_.sbUnaVez("PATCH", tablas::comando(cid), json{{tablas::col::hecho, true}},
                       tablas::kPreferDevolver, tablas::comandoHecho(cid));
    if (!cierre.ok() || tablas::filas(cierre.valor()).empty()) continue;
    const auto a = fila.find(tablas::col::accion);
    ejecutar(*p, a != fila.end() && a->is_string() ? a->get<std::string>() : "", refrescos);
  }
  Grupo g;
  for (const Printer& p : refrescos) g.lanzar([this, p] { refrescar(p, true); });
  g.esperar();
  // Con la cama ya libre, los pedidos que siguen en su lista son los que la nube no alcanzó a
  // completar tras "cama_lista": se vuelven a intentar.
  for (const Printer& p : ps) {
    std::shared_ptr<Live> l = live(p.id);
    std::vector<std::string> quedan;
    {
      std::lock_guard<std::mutex> gl(liveMu);
      if (l->Cama != "libre") continue;
      std::lock_guard<std::mutex> gc(ctx_.cfgMu);
      auto it = ctx_.cfg.camaPed.find(p.id);
      if (it != ctx_.cfg.camaPed.end()) quedan = it->second;
    }
    if (!quedan.empty()) completarPedidos(ctx_, nube_, p.id, quedan);
  }
  return Error::bien();
}

void Taller::ejecutar(const Printer& p, const std::string& accion,
                      std::vector<Printer>& refrescos) {
  if (accion == tablas::accion::foto) {
    enFondo([this, p] {
      Error e = subirFoto(p, "la pidieron desde la web");
      if (!e.ok()) logf(p.nombre + ": no se pudo tomar la foto:", e.error());
    });
  } else if (accion == tablas::accion::camaLista) {
    camaLista(p, true);
  } else if (accion == tablas::accion::expulsar) {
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
    Error e = mandar(p, accion);
    if (!e.ok()) {
      logf(p.nombre + ": no se pudo " + accion + ":", e.error());
      return;
    }
    // Varios comandos buenos a la misma impresora piden un solo refresco.
    bool ya = false;
    for (const Printer& r : refrescos) ya = ya || r.id == p.id;
    if (!ya) refrescos.push_back(p);
    logf(p.nombre + ": " + accion);
  }
}

Error Taller::mandar(const Printer& p, const std::string& accion) {
  // Una palabra desconocida no llega a ninguna familia de impresoras.
  if (accion != tablas::accion::pausar && accion != tablas::accion::reanudar &&
      accion != tablas::accion::cancelar)
    return Error::fallo("Acción no válida");
  const bool cancela = accion == tablas::accion::cancelar;
  std::shared_ptr<Live> l = live(p.id);
  std::string id;
  // Se marca antes de mandar: si la impresora termina enseguida, el ciclo ya lo ve cancelado.
  if (cancela) {
    std::lock_guard<std::mutex> g(liveMu);
    if (l->Job && !l->Job->Cancel) {
      l->Job->Cancel = true;
      id = l->Job->ID;
    }
  }
  Error e = mandarCmd(conexiones_, p, accion);
  if (!e.ok() && !id.empty()) {
    std::lock_guard<std::mutex> g(liveMu);
    if (l->Job && l->Job->ID == id) l->Job->Cancel = false;
  }
  return e;
}

void Taller::camaLista(const Printer& p, bool remoto) {
  std::shared_ptr<Live> l = live(p.id);
  setCama(p.id, *l, "libre");
  {
    std::lock_guard<std::mutex> g(liveMu);
    l->Retirada = true;
  }
  logf(p.nombre + ": ya salió la pieza");
  std::vector<std::string> pedidos;
  {
    std::lock_guard<std::mutex> g(ctx_.cfgMu);
    auto it = ctx_.cfg.camaPed.find(p.id);
    if (it != ctx_.cfg.camaPed.end()) pedidos = it->second;
  }
  if (pedidos.empty()) return;
  auto completar = [this, id = p.id, pedidos] { completarPedidos(ctx_, nube_, id, pedidos); };
  if (remoto) {
    completar();
  } else {
    enFondo(completar);
  }
}

void Taller::refrescar(const Printer& p, bool remoto) {
  using Reloj = std::chrono::steady_clock;
  std::this_thread::sleep_for(limites.pausaRefresco);
  auto d = driverDe(conexiones_, p);
  if (!d.ok()) return;
  std::shared_ptr<Driver> drv = d.valor();
  const Reloj::time_point hasta = Reloj::now() + limites.refresco;
  // Como las del ciclo, nunca dos consultas a la vez a una impresora: una en vuelo empezó antes del
  // comando y, si terminara después, pisaría el estado nuevo con el viejo. Se espera a que termine
  // y la del refresco va después; si no termina a tiempo, el refresco se omite.
  {
    std::unique_lock<std::mutex> g(sondeoMu_);
    if (!sondeoCv_.wait_until(g, hasta, [&] { return sondeando_.count(p.id) == 0; })) return;
    sondeando_[p.id] = {Reloj::now(), false};
  }
  // Lo que la consulta deja para quien espera; protegido por sondeoMu_.
  struct Fin {
    bool terminada = false;
    bool abandonada = false;  // quien esperaba se fue: el aviso al trabajo lo manda la consulta
    Resultado<St> r = Resultado<St>::fallo("");
    std::string trabajo;  // id del trabajo a avisar; vacío si nada
  };
  auto fin = std::make_shared<Fin>();
  auto avisar = [this](const std::string& trabajo, const St& st) {
    if (trabajo.empty()) return;
    (void)nube_.sbRest("PATCH", tablas::trabajo(trabajo),
                       json{{tablas::col::estado, st.Estado},
                            {tablas::col::progreso, st.Progreso},
                            {tablas::col::actualizado, nowISO()}});
  };
  // La consulta sigue en el fondo si tarda más que el refresco; su resultado se publica igual y
  // recién entonces la impresora vuelve a estar libre para otra.
  fondo_.lanzar([this, p, remoto, drv, fin, avisar] {
    Resultado<St> r = drv->Status();
    std::string trabajo;
    if (r.ok()) {  // si falló, la consulta de siempre dirá qué pasa
      std::shared_ptr<Live> l = live(p.id);
      std::lock_guard<std::mutex> g(liveMu);
      ponerSt(*l, r.valor(), ctx_.nowMs());
      const std::string& w = l->St.Estado;
      if (remoto && l->Job && (w == estado::imprimiendo || w == estado::pausado) &&
          w != l->Job->LastSt) {
        l->Job->LastUp = ctx_.nowMs();
        l->Job->LastSt = w;
        trabajo = l->Job->ID;
      }
    }
    bool abandonada = false;
    {
      std::lock_guard<std::mutex> g(sondeoMu_);
      sondeando_.erase(p.id);
      fin->terminada = true;
      fin->r = r;
      fin->trabajo = trabajo;
      abandonada = fin->abandonada;
    }
    sondeoCv_.notify_all();
    if (abandonada && r.ok()) avisar(trabajo, r.valor());
  });
  std::unique_lock<std::mutex> g(sondeoMu_);
  if (!sondeoCv_.wait_until(g, hasta, [&] { return fin->terminada; })) {
    fin->abandonada = true;
    return;
  }
  const Resultado<St> r = fin->r;
  const std::string trabajo = fin->trabajo;
  g.unlock();
  if (r.ok()) avisar(trabajo, r.valor());
}

Error Taller::cmdLocal(const std::string& id, const std::string& accion) {
  std::optional<Printer> p;
  for (const Printer& x : ctx_.printers())
    if (x.id == id) {
      p = x;
      break;
    }
  if (!p) return Error::fallo("No encontré esa impresora");
  if (accion == tablas::accion::pausar || accion == tablas::accion::reanudar ||
      accion == tablas::accion::cancelar) {
    Error e = mandar(*p, accion);
    if (!e.ok()) return Error::fallo("La impresora no respondió: " + e.error());
    logf(p->nombre + ": " + accion);
    enFondo([this, q = *p] { refrescar(q, false); });
    return Error::bien();
  }
  if (accion == tablas::accion::camaLista) {
    camaLista(*p, false);
    return Error::bien();
  }
  return Error::fallo("Acción no válida");
}
