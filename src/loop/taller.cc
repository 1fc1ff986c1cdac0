#include "loop/taller.h"

#include <algorithm>
#include <cmath>

#include "cloud/tablas.h"
#include "core/log.h"
#include "core/ticker.h"
#include "core/util.h"
#include "photos/camara.h"
#include "slicing/cotizacion.h"

using nlohmann::json;

Taller::Taller(Contexto& ctx, Nube& nube, Conexiones& conexiones)
    : ctx_(ctx), nube_(nube), conexiones_(conexiones) {
  despachar = [this](const Printer& p, const json& fila, std::shared_ptr<Live> l) {
    sendJob(p, fila, std::move(l));
  };
  cotizar = [this](const Printer& p, const json& fila) { laminarCotiza(ctx_, nube_, p, fila); };
  camara = fotoCamara;
}

Taller::~Taller() { esperarTareas(); }

void Taller::enFondo(std::function<void()> fn) { fondo_.lanzar(std::move(fn)); }

void Taller::esperarTareas() {
  envios_.esperar();
  fondo_.esperar();
}

Live Taller::liveNuevo(const std::string& id) const {
  Live r;
  r.St.Estado = estado::desconectada;
  std::lock_guard<std::mutex> c(ctx_.cfgMu);
  auto it = ctx_.cfg.camas.find(id);
  r.Cama = (it == ctx_.cfg.camas.end() || it->second.empty()) ? "libre" : it->second;
  return r;
}

std::shared_ptr<Live> Taller::live(const std::string& id) {
  std::lock_guard<std::mutex> l(liveMu);
  auto& r = liveMap[id];
  if (!r) r = std::make_shared<Live>(liveNuevo(id));
  return r;
}

Live Taller::copiaLive(const std::string& id) {
  std::shared_ptr<Live> l = live(id);
  std::lock_guard<std::mutex> g(liveMu);
  return *l;
}

Live Taller::vistaLive(const std::string& id) const {
  std::lock_guard<std::mutex> g(liveMu);
  auto it = liveMap.find(id);
  return it != liveMap.end() ? *it->second : liveNuevo(id);
}

void Taller::setCama(const std::string& id, Live& l, const std::string& palabra) {
  {
    // Los dos juntos, en el orden de los locks: dos llamadas a la vez no los dejan distintos.
    std::lock_guard<std::mutex> g(liveMu);
    std::lock_guard<std::mutex> c(ctx_.cfgMu);
    l.Cama = palabra;
    ctx_.cfg.camas[id] = palabra;
  }
  ctx_.saveCfg();
}

std::vector<Printer> Taller::vigentes(const std::vector<Printer>& ps) const {
  const std::vector<Printer> ahora = ctx_.printers();
  std::vector<Printer> r;
  for (const Printer& p : ps)
    if (std::any_of(ahora.begin(), ahora.end(), [&p](const Printer& x) { return x.id == p.id; }))
      r.push_back(p);
  return r;
}

void Taller::olvidarEnLaNube(const std::string& id) {
  // Un ciclo que ya corría con la impresora la publicaría de nuevo después del borrado.
  { std::lock_guard<std::mutex> g(tickMu); }
  (void)nube_.sbRest("DELETE", tablas::impresora(id));
}

void Taller::anotarEstado(const Printer& p, const Resultado<St>& r) {
  std::shared_ptr<Live> l = live(p.id);
  {
    std::lock_guard<std::mutex> g(liveMu);
    if (r.ok()) {
      ponerSt(*l, r.valor(), ctx_.nowMs());
      l->Err.clear();
    } else {
      l->St = St{};
      l->St.Estado = estado::desconectada;
      l->Err = r.error();
    }
  }
  // Un código de acceso o un número de serie equivocado deja la sesión MQTT inservible: la
  // próxima consulta conecta de nuevo con los ajustes de ahora.
  if (!r.ok() && p.tipo == "bambu" &&
      (r.error().find("código") != std::string::npos ||
       r.error().find("serie") != std::string::npos))
    conexiones_.dropConn(p.id);
}

void Taller::pollStatus(const std::vector<Printer>& impresoras) {
  using Reloj = std::chrono::steady_clock;
  const Reloj::time_point inicio = Reloj::now();
  std::vector<std::string> lanzadas;
  std::vector<Printer> vencidas;
  for (const Printer& p : impresoras) {
    {
      std::lock_guard<std::mutex> g(sondeoMu_);
      auto it = sondeando_.find(p.id);
      if (it != sondeando_.end()) {
        // Una impresora muda no se consulta dos veces a la vez; pasado su límite se la muestra
        // desconectada hasta que su consulta termine.
        if (!it->second.second && inicio - it->second.first >= limites.estado) {
          it->second.second = true;
          vencidas.push_back(p);
        }
        continue;
      }
      sondeando_[p.id] = {inicio, false};
    }
    lanzadas.push_back(p.id);
    // El driver se pide aquí: su caché no espera a la red (cierra los reemplazados sin su lock).
    std::shared_ptr<Driver> d = conexiones_.conn(p);
    fondo_.sumar();
    // Corre en el hilo del bucle HTTP (familias HTTP) o en la cola de estado (las demás): solo
    // locks cortos. Guarda el driver hasta terminar.
    auto listo = [this, p, d](Resultado<St> r) {
      anotarEstado(p, r);
      {
        std::lock_guard<std::mutex> g3(sondeoMu_);
        sondeando_.erase(p.id);
      }
      sondeoCv_.notify_all();
      fondo_.restar();
    };
    if (!d) {
      listo(Resultado<St>::fallo("Tipo de impresora no válido"));
    } else if (!d->pedirEstado(listo)) {
      colaEstado().lanzar([d, listo] { listo(d->Status()); });
    }
  }
  for (const Printer& p : vencidas) {
    std::shared_ptr<Live> l = live(p.id);
    std::lock_guard<std::mutex> g(liveMu);
    l->St = St{};
    l->St.Estado = estado::desconectada;
    l->Err = p.nombre + " tardó demasiado";
  }
  std::unique_lock<std::mutex> g(sondeoMu_);
  sondeoCv_.wait_until(g, inicio + limites.esperaCiclo, [&] {
    for (const std::string& id : lanzadas)
      if (sondeando_.count(id) != 0) return false;
    return true;
  });
}

void Taller::tick() {
  correrSinEsperar(tickMu, [this] {
    std::optional<Session> s = ctx_.sesion();
    if (s && s->user) {
      Error e = cicloNube();
      std::lock_guard<std::mutex> l(errMu_);
      cloudErr_ = e.ok() ? "" : e.error();
      if (!e.ok()) logf("Cuenta:", e.error());
    } else {
      pollStatus(ctx_.printers());
    }
  });
}

std::string Taller::cloudErr() const {
  std::lock_guard<std::mutex> l(errMu_);
  return cloudErr_;
}

std::vector<std::string> Taller::ids(const std::vector<Printer>& ps) {
  std::vector<std::string> r;
  r.reserve(ps.size());
  for (const Printer& p : ps) r.push_back(p.id);
  return r;
}

Error Taller::cicloNube() {
  if (!retomado_) recoverJobs();
  cerrarPendientes();
  const std::vector<Printer> ps = ctx_.printers();
  pollStatus(ps);
  fotosAuto(ps);
  for (const Printer& p : ps) seguir(p);
  if (!ps.empty()) {
    if (Error e = comandosRemotos(ps); !e.ok()) return e;
    if (retomado_) {
      if (Error e = trabajosPendientes(ps); !e.ok()) return e;
      if (!quoting_) cotizacion(ps);
    }
  }
  return publicar(ps);
}

Error Taller::trabajosPendientes(const std::vector<Printer>& todas) {
  // Solo se piden trabajos de las impresoras que pueden tomar uno ahora: la cola de una ocupada
  // no llena la lista y deja a las libres sin trabajo.
  std::vector<Printer> ps;
  for (const Printer& p : vigentes(todas)) {
    std::shared_ptr<Live> l = live(p.id);
    std::lock_guard<std::mutex> g(liveMu);
    const std::string& w = l->St.Estado;
    // Una Bambu que informa su último trabajo como fallido está, por lo demás, desocupada.
    bool libre = w == estado::libre || w == estado::terminado ||
                 (p.tipo == "bambu" && l->St.Detalle == "FAILED");
    if (!l->Job && !l->Busy && libre && l->Cama != "ocupada") ps.push_back(p);
  }
  if (ps.empty()) return Error::bien();
  Resultado<json> r = nube_.sbRest("GET", tablas::pendientes(ids(ps)));
  if (!r.ok()) return Error::fallo(r.error());
  const std::vector<json> filasPend = tablas::filas(r.valor());
  for (const Printer& p : ps) {
    std::shared_ptr<Live> l = live(p.id);
    const json* fila = nullptr;
    for (const json& f : filasPend) {
      if (f.contains(tablas::col::impresoraId) && f[tablas::col::impresoraId] == p.id) {
        fila = &f;
        break;
      }
    }
    if (!fila) continue;
    {
      std::lock_guard<std::mutex> g(liveMu);
      l->Busy = true;
    }
    envios_.lanzar([this, p, f = *fila, l] {
      // Busy se baja salga como salga el envío (también si lanza).
      struct Libera {
        Taller& t;
        Live& l;
        ~Libera() {
          std::lock_guard<std::mutex> g(t.liveMu);
          l.Busy = false;
        }
      } libera{*this, *l};
      // Una impresora quitada mientras se leían los pendientes ya no recibe trabajos.
      if (vigentes({p}).empty()) return;
      despachar(p, f, l);
    });
  }
  return Error::bien();
}

void Taller::cotizacion(const std::vector<Printer>& ps) {
  Resultado<json> r = nube_.sbRest("GET", tablas::porLaminar(ids(ps)));
  if (!r.ok()) return;
  std::optional<json> f = tablas::primera(r.valor());
  if (!f) return;
  for (const Printer& p : ps) {
    if (!f->contains(tablas::col::impresoraId) || (*f)[tablas::col::impresoraId] != p.id) continue;
    quoting_ = true;
    envios_.lanzar([this, p, fila = *f] {
      cotizar(p, fila);
      quoting_ = false;
    });
    return;
  }
}

Error Taller::publicar(const std::vector<Printer>& todas) {
  // Una impresora quitada durante el ciclo no se vuelve a crear en la nube.
  const std::vector<Printer> ps = vigentes(todas);
  std::vector<Live> copias;
  copias.reserve(ps.size());
  std::string firma;
  for (const Printer& p : ps) {
    std::shared_ptr<Live> l = live(p.id);
    std::lock_guard<std::mutex> g(liveMu);
    copias.push_back(*l);
  }
  for (size_t i = 0; i < ps.size(); ++i) {
    const Live& c = copias[i];
    double prog = std::isfinite(c.St.Progreso) ? c.St.Progreso : 0;
    if (i > 0) firma += '|';
    firma += ps[i].id + c.St.Estado + c.Cama + (c.Job ? c.Job->ID : "") +
             std::to_string(std::llround(prog * 100));
  }
  const int64_t ahora = ctx_.nowMs();
  if (ahora - lastUpsertMs_ <= 5000 && firma == lastUpsertSig_) return Error::bien();
  // Se anotan antes de mandar: un envío fallido se repite solo si cambió algo o pasaron 5 s.
  lastUpsertMs_ = ahora;
  lastUpsertSig_ = firma;
  if (ps.empty()) return Error::bien();

  std::optional<Session> s = ctx_.sesion();
  const std::string uid = s && s->user ? s->user->id : "";
  json filasImp = json::array();
  for (size_t i = 0; i < ps.size(); ++i) {
    const Live& c = copias[i];
    json e = aJson(c.St);
    e[tablas::publicado::camaT] = e.contains("cama") ? e["cama"] : json(nullptr);
    e[tablas::publicado::cama] = c.Cama;
    e[tablas::publicado::errorConexion] = c.Err.empty() ? json(nullptr) : json(c.Err);
    e[tablas::publicado::trabajo] = c.Job ? json(c.Job->ID) : json(nullptr);
    e[tablas::publicado::puente] = ctx_.hostName;
    e[tablas::publicado::version] = kVersion;
    e[tablas::publicado::fotoT] = c.FotoT.empty() ? json(nullptr) : json(c.FotoT);
    e[tablas::publicado::fotoErr] = c.FotoErr.empty() ? json(nullptr) : json(c.FotoErr);
    filasImp.push_back({{tablas::col::id, ps[i].id},
                        {tablas::col::userId, uid},
                        {tablas::col::nombre, ps[i].nombre},
                        {tablas::col::tipo, ps[i].tipo},
                        {tablas::col::visto, nowISO()},
                        {tablas::col::estado, std::move(e)}});
  }
  Resultado<json> r =
      nube_.sbRest("POST", tablas::publicarImpresoras(), filasImp, tablas::kPreferUpsert);
  return r.ok() ? Error::bien() : Error::fallo(r.error());
}
