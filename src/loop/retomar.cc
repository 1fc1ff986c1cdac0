// Al arrancar: los trabajos que quedaron en vuelo cuando el puente se cerró.
#include <set>

#include "cloud/tablas.h"
#include "core/log.h"
#include "core/util.h"
#include "loop/fechas.h"
#include "loop/taller.h"

using nlohmann::json;

void Taller::recoverJobs() {
  if (retomado_) return;
  const std::vector<Printer> ps = ctx_.printers();
  if (!ctx_.sesion() || ps.empty()) return;
  Resultado<json> r = nube_.sbRest("GET", tablas::enVuelo(ids(ps)));
  if (!r.ok()) return;             // se intenta de nuevo en el próximo ciclo
  std::set<std::string> cerrados;  // ya terminaron aquí; solo falta que la nube lo sepa
  {
    std::lock_guard<std::mutex> g(ctx_.cfgMu);
    for (const Cierre& c : ctx_.cfg.cierres) cerrados.insert(c.trabajo);
  }
  for (const json& fila : tablas::filas(r.valor())) {
    if (cerrados.contains(tablas::idTexto(fila.value(tablas::col::id, json())))) continue;
    const auto imp = fila.find(tablas::col::impresoraId);
    std::shared_ptr<Live> l =
        live(imp != fila.end() && imp->is_string() ? imp->get<std::string>() : "");
    {
      std::lock_guard<std::mutex> g(liveMu);
      if (l->Job || l->Busy) continue;
    }
    const std::string id = tablas::idTexto(fila.value(tablas::col::id, json()));
    const auto est = fila.find(tablas::col::estado);
    if (est != fila.end() &&
        (*est == tablas::estado::imprimiendo || *est == tablas::estado::pausado)) {
      Job job;
      job.ID = id;
      const auto nom = fila.find(tablas::col::nombre);
      job.Nombre = nom != fila.end() && nom->is_string() ? nom->get<std::string>() : "";
      const std::string nombre = job.Nombre;
      const auto d = fila.find(tablas::col::datos);
      job.Datos = d != fila.end() && d->is_object() ? *d : json::object();
      job.Sent = ctx_.nowMs();
      const auto ini = job.Datos.find(tablas::dato::inicio);
      int64_t ms = 0;
      if (ini != job.Datos.end() && ini->is_string() && leerRFC3339(ini->get<std::string>(), ms))
        job.Sent = ms;
      // Ya se la vio imprimir: sin gracia, y como LastUp es 0 el primer paso avisa su estado.
      job.Seen = true;
      bool puesto = false;
      {
        std::lock_guard<std::mutex> g(liveMu);
        if (!l->Job && !l->Busy) {
          l->Job = std::move(job);
          puesto = true;
        }
      }
      if (puesto) logf("Retomando seguimiento de", nombre);
    } else {
      (void)nube_.sbRest(
          "PATCH", tablas::trabajo(id),
          json{{tablas::col::estado, tablas::estado::error},
               {tablas::col::error, "El puente se cerró mientras se enviaba. Vuelve a mandarlo."},
               {tablas::col::actualizado, nowISO()}});
    }
  }
  retomado_ = true;
}
