#include "panel/orca.h"

#include <nlohmann/json.hpp>

#include "core/claves.h"
#include "panel/servidor.h"
#include "slicing/orca.h"

using nlohmann::json;

namespace {

json listaJson(const std::vector<Perfil>& lista) {
  json r = json::array();
  for (const Perfil& p : lista)
    r.push_back({{"nombre", p.nombre}, {"ruta", p.ruta}, {"tuyo", p.tuyo}, {"para", p.equipos}});
  return r;
}

Error guardarOrca(Panel& panel, httplib::Response& res, const json& args) {
  Orca o;
  o.perfiles.emplace();
  auto ps = args.find(clave::perfiles);
  if (ps != args.end() && ps->is_object()) {
    for (const auto& [id, juego] : ps->items()) {
      JuegoPerfiles j;
      if (juego.is_object())
        for (const auto& [k, v] : juego.items()) j[k] = argCrudo(juego, k);
      (*o.perfiles)[id] = std::move(j);
    }
  }
  auto af = args.find(clave::autoFila);
  o.autoFila = af != args.end() && af->is_boolean() && af->get<bool>();
  o.exe = argTexto(args, clave::exe);
  o.impresoraDefault = argTexto(args, clave::impresoraDefault);
  Contexto& ctx = panel.puente.ctx;
  {
    std::lock_guard<std::mutex> l(ctx.cfgMu);
    ctx.cfg.orca = std::move(o);
  }
  if (Error g = ctx.guardarCfg(); !g.ok()) return g;
  responder(res, 200, {{"ok", 1}});
  return Error::bien();
}

Error listarOrca(Panel& panel, httplib::Response& res) {
  Contexto& ctx = panel.puente.ctx;
  const std::string exe = orcaExe(ctx);
  // Una sola lectura de las carpetas sirve para las sugerencias de todas las impresoras.
  const ListasOrca listas = orcaListas(exe);
  json sugeridos = json::object();
  for (const Printer& p : ctx.printers()) sugeridos[p.id] = orcaSugerir(listas, p.equipo);
  responder(res, 200,
            {{clave::exe, exe},
             {"maquinas", listaJson(listas.maquinas)},
             {"procesos", listaJson(listas.procesos)},
             {"filamentos", listaJson(listas.filamentos)},
             {"sugeridos", std::move(sugeridos)}});
  return Error::bien();
}

}  // namespace

void registrarOrca(Panel& panel) {
  panel.ruta("/api/orca", [&panel](const httplib::Request&, httplib::Response& res,
                                   const json& args) { return guardarOrca(panel, res, args); });
  panel.ruta("/api/orca_auto", [&panel](const httplib::Request&, httplib::Response& res,
                                        const json&) { return listarOrca(panel, res); });
}

json orcaEstado(const Contexto& ctx) {
  Orca o;
  {
    std::lock_guard<std::mutex> l(ctx.cfgMu);
    o = ctx.cfg.orca;
  }
  json r = aJson(o);
  if (o.exe.empty()) r[clave::exe] = findOrca();
  return r;
}
