// Fotos de la cámara publicadas en la nube: a pedido, al terminar un trabajo y automáticas.
#include "cloud/tablas.h"
#include "core/ajustes.h"
#include "core/log.h"
#include "core/util.h"
#include "loop/taller.h"

namespace {

// Tras una captura fallida no se intenta otra automática en este tiempo.
constexpr int64_t kPausaFalloMs = 600000;
// Una foto más grande no se guarda para el panel: con una por impresora, la memoria queda acotada.
constexpr int64_t kFotoLocalMax = 2 * 1024 * 1024;

}  // namespace

Resultado<std::string> Taller::capturar(const Printer& p) {
  return capturas_.tomar(camara, p, limites.foto, "La cámara");
}

Error Taller::subirFoto(const Printer& p, const std::string& razon) {
  std::optional<Session> s = ctx_.sesion();
  if (!s || !s->user) return Error::fallo("Entra con tu cuenta para ver la cámara desde fuera");
  const std::string uid = s->user->id;
  std::shared_ptr<Live> l = live(p.id);
  Resultado<std::string> foto = capturar(p);
  {
    std::lock_guard<std::mutex> g(fotoMu_);
    if (foto.ok()) {
      fotoFallo_.erase(p.id);
      fotoUltima_[p.id] = ctx_.nowMs();
      if (static_cast<int64_t>(foto.valor().size()) <= kFotoLocalMax)
        fotoLocal_[p.id] = {ctx_.nowMs(), std::make_shared<const std::string>(foto.valor())};
    } else {
      fotoFallo_[p.id] = ctx_.nowMs();
    }
  }
  // FotoErr se escribe fuera de fotoMu_: ese lock no se anida con liveMu.
  if (!foto.ok()) {
    std::lock_guard<std::mutex> g(liveMu);
    l->FotoErr = foto.error();
    return Error::fallo(foto.error());
  }
  Error e = nube_.sbUploadTipo(tablas::kBaldeCamara, uid + "/" + p.id + ".jpg", foto.valor(),
                               "image/jpeg");
  {
    std::lock_guard<std::mutex> g(liveMu);
    if (!e.ok()) {
      l->FotoErr = e.error();
      return e;
    }
    l->FotoT = nowISO();
    l->FotoErr.clear();
  }
  if (!razon.empty()) logf(p.nombre + ": foto de la cámara (" + razon + ")");
  return Error::bien();
}

std::optional<Taller::FotoLocal> Taller::ultimaFoto(const std::string& id) {
  std::lock_guard<std::mutex> g(fotoMu_);
  auto it = fotoLocal_.find(id);
  if (it == fotoLocal_.end()) return std::nullopt;
  return it->second;
}

void Taller::fotosAuto(const std::vector<Printer>& impresoras) {
  const int64_t intervalo = envInt("QUOBEL_CAM_SEG", 60) * 1000;
  for (const Printer& p : impresoras) {
    std::shared_ptr<Live> l = live(p.id);
    {
      std::lock_guard<std::mutex> g(liveMu);
      if (l->St.Estado != estado::imprimiendo && l->St.Estado != estado::pausado) continue;
    }
    const int64_t ahora = ctx_.nowMs();
    {
      std::lock_guard<std::mutex> g(fotoMu_);
      auto u = fotoUltima_.find(p.id);
      auto f = fotoFallo_.find(p.id);
      int64_t ultima = u != fotoUltima_.end() ? u->second : 0;
      int64_t fallo = f != fotoFallo_.end() ? f->second : 0;
      if (ahora - ultima < intervalo) continue;
      if (fallo > 0 && ahora - fallo < kPausaFalloMs) continue;
      // Una cámara lenta (hasta 20 s) no debe juntar una captura nueva por ciclo.
      if (!fotoEnCurso_.insert(p.id).second) continue;
    }
    enFondo([this, p] {
      (void)subirFoto(p, "");
      std::lock_guard<std::mutex> g(fotoMu_);
      fotoEnCurso_.erase(p.id);
    });
  }
}
