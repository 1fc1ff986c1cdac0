#include "loop/uso.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cloud/tablas.h"
#include "core/util.h"

void registrarUso(Contexto& ctx, const Printer& p, const Job& job, const std::string& fin,
                  double horas, double progreso) {
  {
    std::lock_guard<std::mutex> l(ctx.cfgMu);
    sumarUso(ctx.cfg, p, job, fin, horas, progreso);
  }
  ctx.saveCfg();
}

void sumarUso(Config& cfg, const Printer& p, const Job& job, const std::string& fin, double horas,
              double progreso) {
  double gramos = 0;
  const auto it = job.Datos.find(tablas::dato::gramos);
  if (it != job.Datos.end() && it->is_array())
    for (const auto& g : *it)
      if (g.is_number()) gramos += g.get<double>();
  if (fin != tablas::estado::terminado) gramos *= std::clamp(progreso, 0.0, 1.0);
  if (!cfg.uso) cfg.uso.emplace();
  auto [pos, nuevo] = cfg.uso->try_emplace(p.id);
  Uso& u = pos->second;
  if (nuevo) u.desde = nowISO();
  u.trabajos += 1;
  if (fin == tablas::estado::terminado) {
    u.ok += 1;
  } else if (fin == tablas::estado::error) {
    u.fallidos += 1;
  }
  u.horas = redondear(u.horas + std::max(0.0, horas), 2);
  u.gramos = redondear(u.gramos + gramos, 1);
  u.ultimo = job.Nombre;
  u.ultFin = fin;
  u.ultFecha = nowISO();
}

Uso usoDe(const Contexto& ctx, const std::string& id) {
  std::lock_guard<std::mutex> l(ctx.cfgMu);
  if (!ctx.cfg.uso) return Uso();
  auto it = ctx.cfg.uso->find(id);
  return it == ctx.cfg.uso->end() ? Uso() : it->second;
}
