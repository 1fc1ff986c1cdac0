// Al arrancar: los trabajos que quedaron en vuelo cuando el puente se cerró.
#include "core/log.h"
#include "core/util.h"
#include "loop/fechas.h"
#include "loop/filas.h"
#include "loop/taller.h"

using nlohmann::json;

void Taller::recoverJobs() {
  if (retomado_) return;
  const std::vector<Printer> ps = ctx_.printers();
  if (!ctx_.sesion() || ps.empty()) return;
  Resultado<json> r = nube_.sbRest("GET", filas::enVuelo(filas::idsDe(ps)));
  if (!r.ok()) return;  // se intenta de nuevo en el próximo ciclo
  if (r.valor().is_array()) {
    for (const json& fila : r.valor()) {
      if (!fila.is_object()) continue;
      const auto imp = fila.find("impresora_id");
      std::shared_ptr<Live> l =
          live(imp != fila.end() && imp->is_string() ? imp->get<std::string>() : "");
      {
        std::lock_guard<std::mutex> g(liveMu);
        if (l->Job || l->Busy) continue;
      }
      const std::string id = filas::idTexto(fila.value("id", json()));
      const auto est = fila.find("estado");
      if (est != fila.end() && (*est == estado::imprimiendo || *est == estado::pausado)) {
        Job job;
        job.ID = id;
        const auto nom = fila.find("nombre");
        job.Nombre = nom != fila.end() && nom->is_string() ? nom->get<std::string>() : "";
        const std::string nombre = job.Nombre;
        const auto d = fila.find("datos");
        job.Datos = d != fila.end() && d->is_object() ? *d : json::object();
        job.Sent = ctx_.nowMs();
        const auto ini = job.Datos.find("inicio");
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
            "PATCH", filas::trabajo(id),
            json{{"estado", "error"},
                 {"error", "El puente se cerró mientras se enviaba. Vuelve a mandarlo."},
                 {"actualizado", nowISO()}});
      }
    }
  }
  retomado_ = true;
}
