#include "loop/taller.h"

#include <chrono>

#include "core/log.h"
#include "core/tarea.h"
#include "core/ticker.h"

Taller::Taller(Contexto& ctx, Nube& nube, Conexiones& conexiones)
    : ctx_(ctx), nube_(nube), conexiones_(conexiones) {}

std::shared_ptr<Live> Taller::live(const std::string& id) {
  std::lock_guard<std::mutex> l(liveMu);
  auto& r = liveMap[id];
  if (!r) {
    r = std::make_shared<Live>();
    r->St.Estado = estado::desconectada;
    std::lock_guard<std::mutex> c(ctx_.cfgMu);
    auto it = ctx_.cfg.camas.find(id);
    r->Cama = (it == ctx_.cfg.camas.end() || it->second.empty()) ? "libre" : it->second;
  }
  return r;
}

void Taller::setCama(const std::string& id, Live& l, const std::string& palabra) {
  {
    std::lock_guard<std::mutex> g(liveMu);
    l.Cama = palabra;
  }
  {
    std::lock_guard<std::mutex> c(ctx_.cfgMu);
    ctx_.cfg.camas[id] = palabra;
  }
  ctx_.saveCfg();
}

void Taller::pollStatus(const std::vector<Printer>& impresoras) {
  Grupo g;
  for (const Printer& p : impresoras) {
    g.lanzar([this, p] {
      std::shared_ptr<Live> l = live(p.id);
      std::shared_ptr<Driver> d = conexiones_.conn(p);
      Resultado<St> r = Resultado<St>::fallo("Tipo de impresora no válido");
      if (d) {
        r = withTimeout<St>([d] { return d->Status(); }, std::chrono::seconds(12), p.nombre);
      }
      {
        std::lock_guard<std::mutex> g2(liveMu);
        if (r.ok()) {
          l->St = r.valor();
          l->Err.clear();
        } else {
          l->St = St{};
          l->St.Estado = estado::desconectada;
          l->Err = r.error();
        }
      }
      if (!r.ok() && p.tipo == "bambu" &&
          (r.error().find("código") != std::string::npos ||
           r.error().find("serie") != std::string::npos))
        conexiones_.dropConn(p.id);
    });
  }
  g.esperar();
}

void Taller::tick() {
  correrSinEsperar(tickMu, [this] {
    std::optional<Session> s = ctx_.sesion();
    if (s && s->user) {
      cicloNube();
    } else {
      pollStatus(ctx_.printers());
    }
  });
}

void Taller::cicloNube() {
  // El ciclo con la nube llega con el bucle del taller; mientras, solo se consultan las impresoras.
  pollStatus(ctx_.printers());
}

std::string Taller::cloudErr() const {
  std::lock_guard<std::mutex> l(errMu);
  return cloudErr_;
}
