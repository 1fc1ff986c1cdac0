#include "panel/estado.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/ajustes.h"
#include "core/http.h"
#include "core/log.h"
#include "eject/expulsa.h"
#include "loop/puente.h"
#include "loop/uso.h"
#include "panel/cuenta.h"
#include "panel/orca.h"
#include "panel/servidor.h"
#include "photos/fotos.h"
#include "slicing/posproceso.h"

using nlohmann::json;

namespace {

constexpr size_t kLineasLog = 80;

json numeroONull(const std::optional<double>& x) { return x ? json(*x) : json(nullptr); }

json textoONull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// La forma que dibuja el panel: la guardada si es una de las tres; si no, la típica del tipo.
std::string modeloDe(const Printer& p) {
  if (esCuerpo(p.modelo)) return p.modelo;
  return p.tipo == "klipper" ? "caja" : "cama";
}

json entrada(Puente& pu, const Printer& p) {
  Contexto& ctx = pu.ctx;
  const Live l = pu.taller.vistaLive(p.id);
  size_t esperan = 0;
  {
    std::lock_guard<std::mutex> g(ctx.cfgMu);
    auto it = ctx.cfg.camaPed.find(p.id);
    if (it != ctx.cfg.camaPed.end()) esperan = it->second.size();
  }
  const St& st = l.St;
  json suyas = json::array();
  for (const Plantilla& t : plantillas)
    if (plantillaSirve(t, p)) suyas.push_back(t.clave);
  // La edad la calcula el puente con su reloj: la compu del panel puede tener otra hora.
  json edad =
      l.UltimoBien > 0 ? json(std::max<int64_t>(0, ctx.nowMs() - l.UltimoBien)) : json(nullptr);
  std::optional<Taller::FotoLocal> foto = pu.taller.ultimaFoto(p.id);
  return {
      {"id", p.id},
      {"nombre", p.nombre},
      {"tipo", p.tipo},
      {"tipoNombre", tipoNombre(p.tipo)},
      {"host", p.host},
      {"estado", textoONull(st.Estado)},
      {"err", l.Err},
      {"expulsa", p.expulsa ? json(aJson(*p.expulsa)) : json(nullptr)},
      {"modelo", modeloDe(p)},
      {"foto", fotoVer(ctx, p.id)},
      {"progreso", st.Progreso},
      {"restante", st.Restante},
      {"boquilla", numeroONull(st.Boquilla)},
      {"camaTemp", numeroONull(st.Cama)},
      {"archivo", st.Archivo},
      {"detalle", st.Detalle},
      {"trabajo", l.Job ? json(l.Job->Nombre) : json(nullptr)},
      {"cama", l.Cama},
      {"esperan", esperan},
      {"uso", json(aJson(usoDe(ctx, p.id)))},
      {"edadMs", std::move(edad)},
      {"retirada", l.Retirada},
      {"camaOcupada", camaOcupada(l)},
      {"plantillas", std::move(suyas)},
      {"paso", textoONull(l.Paso)},
      {"pasoTam", l.PasoTam},
      {"pasoMs",
       l.Paso.empty() ? json(nullptr) : json(std::max<int64_t>(0, ctx.nowMs() - l.PasoMs))},
      {"fotoCam", foto ? json(foto->ms) : json(nullptr)},
      {"fotoCamEdadMs", foto ? json(std::max<int64_t>(0, ctx.nowMs() - foto->ms)) : json(nullptr)}};
}

// El sello vuelve en la consulta de "/auth"; las fichas, en el fragmento.
std::string googleUrl(const Ajustes& aj, const std::string& sello) {
  return aj.sbURL + "/auth/v1/authorize?provider=google&redirect_to=" +
         escaparConsulta("http://localhost:" + std::to_string(aj.panelPort) +
                         "/auth?sello=" + sello);
}

}  // namespace

json estadoPanel(Puente& pu, const std::string& selloGoogle) {
  Contexto& ctx = pu.ctx;
  std::optional<Session> s = ctx.sesion();
  json user = s && s->user ? json(aJson(*s->user)) : json(nullptr);

  std::vector<std::string> lineas = logLineas();
  if (lineas.size() > kLineasLog)
    lineas.erase(lineas.begin(), lineas.end() - static_cast<std::ptrdiff_t>(kLineasLog));

  json printers = json::array();
  for (const Printer& p : ctx.printers()) printers.push_back(entrada(pu, p));

  json plantillasJson = json::object();
  for (const Plantilla& t : plantillas) plantillasJson[t.clave] = t.texto;

  return {{"user", std::move(user)},
          {"cloudErr", pu.taller.cloudErr()},
          {"log", std::move(lineas)},
          {"orca", orcaEstado(ctx)},
          {"script", scriptLine()},
          {"googleUrl", googleUrl(ctx.aj, selloGoogle)},
          {"printers", std::move(printers)},
          {"version", kVersion},
          {"plantillas", std::move(plantillasJson)}};
}

void registrarEstado(Panel& panel) {
  Puente& p = panel.puente;
  SelloGoogle& sello = panel.selloGoogle;
  panel.rutaCacheada("/api/estado", [&p, &sello] { return estadoPanel(p, sello.dar()); });
}
