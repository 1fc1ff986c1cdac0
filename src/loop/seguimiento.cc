// Seguimiento de los trabajos en curso: avisos de progreso y cierre del trabajo.
#include <algorithm>

#include "cloud/tablas.h"
#include "core/log.h"
#include "core/util.h"
#include "loop/cuentas.h"
#include "loop/evidencia.h"
#include "loop/taller.h"
#include "loop/uso.h"

using nlohmann::json;

namespace {

constexpr int64_t kAvisoMs = 15000;

}  // namespace

void Taller::seguir(const Printer& p) {
  std::shared_ptr<Live> l = live(p.id);
  const int64_t ahora = ctx_.nowMs();
  Job job;
  St st;
  bool avisar = false;
  Desenlace d;
  {
    std::lock_guard<std::mutex> g(liveMu);
    if (!l->Job) return;
    Job& j = *l->Job;
    const std::string& w = l->St.Estado;
    if (w == estado::imprimiendo || w == estado::pausado) {
      j.Seen = true;
      if (l->St.Progreso > 0) j.Prog = l->St.Progreso;
      if (ahora - j.LastUp > kAvisoMs || w != j.LastSt) {
        j.LastUp = ahora;
        j.LastSt = w;
        avisar = true;
      }
    } else if (w != estado::desconectada) {
      if (w != estado::error) j.ErrorPrevio = false;
      d = finDelTrabajo(p.tipo, j, l->St, ahora);
    }
    if (!avisar && d.fin.empty()) return;
    job = j;
    st = l->St;
  }
  if (avisar) {
    (void)nube_.sbRest("PATCH", tablas::trabajo(job.ID),
                       json{{tablas::col::estado, job.LastSt},
                            {tablas::col::progreso, st.Progreso},
                            {tablas::col::actualizado, nowISO()}});
    return;
  }
  terminar(p, l, job, st, d);
}

void Taller::terminar(const Printer& p, const std::shared_ptr<Live>& l, const Job& job,
                      const St& st, const Desenlace& d) {
  const std::string& fin = d.fin;
  const double horas = job.Seen ? static_cast<double>(ctx_.nowMs() - job.Sent) / 3600000.0 : 0;
  json datos = job.Datos.is_object() ? job.Datos : json::object();
  datos[tablas::dato::fin] = nowISO();
  datos[tablas::dato::horasReales] = redondear(horas, 2);
  // Lo hecho de verdad: el último progreso visto al imprimir (una impresora que volvió a libre
  // informa 0).
  const double avance = job.Prog != 0 ? job.Prog : st.Progreso;
  const double progreso = fin == tablas::estado::terminado ? 1.0 : avance;
  json error = nullptr;
  if (fin == tablas::estado::error) error = d.error;

  Cierre c;
  c.trabajo = job.ID;
  c.impresora = p.id;
  c.nombre = job.Nombre;
  c.cuerpo = json{
      {tablas::col::estado, fin},
      {tablas::col::progreso, progreso},
      {tablas::col::error, error},
      {tablas::col::datos, datos},
      {tablas::col::actualizado,
       nowISO()}}.dump(-1, ' ', false, json::error_handler_t::replace);
  c.horas = horas;
  c.fraccion = fin == tablas::estado::terminado ? 1.0 : std::clamp(avance, 0.0, 1.0);

  bool espera = false;  // el pedido queda esperando que alguien diga que la cama está lista
  const auto ped = job.Datos.find(tablas::dato::pedido);
  if (fin == tablas::estado::terminado && ped != job.Datos.end() && ped->is_string() &&
      !ped->get<std::string>().empty()) {
    c.pedido = ped->get<std::string>();
    const auto ex = job.Datos.find(tablas::dato::expulsa);
    const bool expulso = ex != job.Datos.end() && !ex->is_null();
    c.nota = expulso ? "Terminó de imprimir en " + p.nombre +
                           ", se enfrió y se expulsó: confirma que ya salió"
                     : "Terminó de imprimir en " + p.nombre + ": confirma que ya salió la pieza";
    if (expulso && p.expulsa && p.expulsa->activo && p.expulsa->confiar) {
      c.nota = "Terminó de imprimir en " + p.nombre + ", se enfrió y se expulsó sola";
      c.listo = true;
    } else {
      espera = true;
    }
  }
  std::string cama;
  if (c.listo) {
    cama = "libre";
  } else if (job.Seen || fin == tablas::estado::terminado) {
    cama = "ocupada";
  }

  // La cama, el pedido que espera, el uso y el cierre pendiente se guardan juntos y antes de
  // avisar a la nube: un puente que muere en medio no vuelve con la cama libre sobre la pieza ni
  // cuenta el trabajo dos veces.
  {
    std::lock_guard<std::mutex> g(liveMu);
    // Solo si sigue siendo el mismo: nada debería haberlo cambiado, pero no se borra otro.
    if (l->Job && l->Job->ID == job.ID) l->Job.reset();
    if (!cama.empty()) l->Cama = cama;
    std::lock_guard<std::mutex> cg(ctx_.cfgMu);
    if (!cama.empty()) ctx_.cfg.camas[p.id] = cama;
    if (espera) ctx_.cfg.camaPed[p.id].push_back(c.pedido);
    sumarUso(ctx_.cfg, p, job, fin, horas, avance);
    ctx_.cfg.cierres.push_back(std::move(c));
  }
  ctx_.saveCfg();
  logf(formato("%s: trabajo \"%s\" → %s", p.nombre.c_str(), job.Nombre.c_str(), fin.c_str()) +
       (d.error.empty() ? "" : ": " + d.error));
  cerrarPendientes();
}

void Taller::cerrarPendientes() {
  std::vector<Cierre> cs;
  {
    std::lock_guard<std::mutex> g(ctx_.cfgMu);
    cs = ctx_.cfg.cierres;
  }
  for (const Cierre& c : cs) {
    json cuerpo = json::parse(c.cuerpo, nullptr, false);
    if (cuerpo.is_discarded()) cuerpo = json::object();
    Resultado<json> r = nube_.sbRest("PATCH", tablas::trabajo(c.trabajo), cuerpo);
    if (!r.ok()) {
      // Se anota una vez; se sigue intentando cada ciclo.
      if (cierreAvisado_.insert(c.trabajo).second)
        logf(formato("No se pudo cerrar \"%s\" en tu cuenta (se reintenta):", c.nombre.c_str()),
             r.error());
      continue;
    }
    cierreAvisado_.erase(c.trabajo);
    {
      std::lock_guard<std::mutex> g(ctx_.cfgMu);
      std::erase_if(ctx_.cfg.cierres, [&c](const Cierre& x) { return x.trabajo == c.trabajo; });
    }
    ctx_.saveCfg();
    // La foto, el pedido y las cuentas pueden tardar con una nube lenta: no frenan el ciclo.
    enFondo([this, c] { cuentasDe(c); });
  }
}

void Taller::cuentasDe(const Cierre& c) {
  std::optional<Printer> p;
  for (const Printer& x : ctx_.printers())
    if (x.id == c.impresora) p = x;
  if (p) (void)subirFoto(*p, "así quedó");
  if (!c.pedido.empty()) {
    pedidoNota(nube_, c.pedido, c.nota);
    if (c.listo) (void)pedidoListo(nube_, c.pedido);
  }
  if (!p || !(c.horas > ctx_.aj.minHoras)) return;
  Job job;
  job.ID = c.trabajo;
  job.Nombre = c.nombre;
  json cuerpo = json::parse(c.cuerpo, nullptr, false);
  if (cuerpo.is_object() && cuerpo.contains(tablas::col::datos))
    job.Datos = cuerpo[tablas::col::datos];
  afterJob(ctx_, nube_, *p, job, c.horas, c.fraccion);
}
