// Seguimiento de los trabajos en curso: avisos de progreso y cierre del trabajo.
#include <algorithm>

#include "cloud/tablas.h"
#include "core/log.h"
#include "core/util.h"
#include "loop/cuentas.h"
#include "loop/taller.h"
#include "loop/uso.h"

using nlohmann::json;

namespace {

// Tiempo que se le da a una impresora para empezar el archivo antes de dar el trabajo por fallido.
constexpr int64_t kGraciaMs = 180000;
constexpr int64_t kAvisoMs = 15000;

}  // namespace

void Taller::seguir(const Printer& p) {
  std::shared_ptr<Live> l = live(p.id);
  const int64_t ahora = ctx_.nowMs();
  Job job;
  St st;
  bool avisar = false;
  std::string fin;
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
    } else if (w == estado::desconectada) {
      return;  // el trabajo sigue abierto mientras no se la alcance
    } else {
      if (w != estado::error) j.ErrorPrevio = false;
      if (!j.Seen && ahora - j.Sent < kGraciaMs && (w != estado::error || j.ErrorPrevio)) return;
      if (j.Cancel || l->St.Fin == "cancelled") {
        fin = tablas::estado::cancelado;
      } else if (w == estado::error) {
        fin = tablas::estado::error;
      } else if (j.Seen || w == estado::terminado) {
        fin = tablas::estado::terminado;
      } else {
        fin = tablas::estado::error;  // volvió a quedar libre sin haber impreso nunca
      }
    }
    if (!avisar && fin.empty()) return;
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
  terminar(p, l, job, st, fin);
}

void Taller::terminar(const Printer& p, const std::shared_ptr<Live>& l, const Job& job,
                      const St& st, const std::string& fin) {
  const double horas = job.Seen ? static_cast<double>(ctx_.nowMs() - job.Sent) / 3600000.0 : 0;
  json datos = job.Datos.is_object() ? job.Datos : json::object();
  datos[tablas::dato::fin] = nowISO();
  datos[tablas::dato::horasReales] = redondear(horas, 2);
  const double progreso = fin == tablas::estado::terminado ? 1.0 : st.Progreso;
  json error = nullptr;
  if (fin == tablas::estado::error)
    error = st.Detalle.empty() ? "La impresora no empezó o marcó error" : st.Detalle;
  Resultado<json> r = nube_.sbRest("PATCH", tablas::trabajo(job.ID),
                                   json{{tablas::col::estado, fin},
                                        {tablas::col::progreso, progreso},
                                        {tablas::col::error, error},
                                        {tablas::col::datos, datos},
                                        {tablas::col::actualizado, nowISO()}});
  if (!r.ok()) logf(r.error());
  logf(formato("%s: trabajo \"%s\" → %s", p.nombre.c_str(), job.Nombre.c_str(), fin.c_str()));

  enFondo([this, p] { (void)subirFoto(p, "así quedó"); });

  const double avance = job.Prog != 0 ? job.Prog : st.Progreso;
  registrarUso(ctx_, p, job, fin, horas, avance);

  bool camaLibre = false;
  const auto ped = job.Datos.find(tablas::dato::pedido);
  if (fin == tablas::estado::terminado && ped != job.Datos.end() && ped->is_string() &&
      !ped->get<std::string>().empty()) {
    const std::string pedido = ped->get<std::string>();
    const auto ex = job.Datos.find(tablas::dato::expulsa);
    const bool expulso = ex != job.Datos.end() && !ex->is_null();
    std::string nota =
        expulso ? "Terminó de imprimir en " + p.nombre +
                      ", se enfrió y se expulsó: confirma que ya salió"
                : "Terminó de imprimir en " + p.nombre + ": confirma que ya salió la pieza";
    if (expulso && p.expulsa && p.expulsa->activo && p.expulsa->confiar) {
      nota = "Terminó de imprimir en " + p.nombre + ", se enfrió y se expulsó sola";
      pedidoNota(nube_, pedido, nota);
      enFondo([this, pedido] { pedidoListo(nube_, pedido); });
      camaLibre = true;
    } else {
      pedidoNota(nube_, pedido, nota);
      {
        std::lock_guard<std::mutex> g(ctx_.cfgMu);
        ctx_.cfg.camaPed[p.id].push_back(pedido);
      }
      ctx_.saveCfg();
    }
  }

  if (horas > ctx_.aj.minHoras) {
    const double fraccion = fin == tablas::estado::terminado ? 1.0 : std::clamp(avance, 0.0, 1.0);
    afterJob(ctx_, nube_, p, job, horas, fraccion);
  }

  {
    std::lock_guard<std::mutex> g(liveMu);
    // Solo si sigue siendo el mismo: nada debería haberlo cambiado, pero no se borra otro.
    if (l->Job && l->Job->ID == job.ID) l->Job.reset();
  }
  if (camaLibre) {
    setCama(p.id, *l, "libre");
  } else if (job.Seen || fin == tablas::estado::terminado) {
    setCama(p.id, *l, "ocupada");
  }
}
