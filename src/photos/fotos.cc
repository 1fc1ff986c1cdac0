#include "photos/fotos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/ajustes.h"
#include "core/archivos.h"
#include "core/patrones.h"
#include "core/util.h"

namespace {

std::string carpetaFotos(const Contexto& ctx) {
  const std::string& d = ctx.aj.dataDir;
  if (d.empty()) return "fotos";
  return d.back() == '/' ? d + "fotos" : d + "/fotos";
}

// Solo con un id ya aceptado.
std::string rutaFoto(const Contexto& ctx, const std::string& id) {
  return carpetaFotos(ctx) + "/" + id;
}

std::string errorSistema(int e) { return "No se pudo guardar la foto: " + textoErrno(e) + "."; }

}  // namespace

bool idFotoValido(std::string_view id) {
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), patrones().reSafeID);
}

std::string tipoFoto(std::string_view d) {
  // Las firmas de imagen de la regla de olfateo de tipos MIME; ningún patrón anterior de esa
  // regla (HTML, XML, PDF, marcas de orden de bytes) empieza con estos bytes.
  if (d.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (d.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
  if (d.size() >= 14 && d.starts_with("RIFF") && d.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

Error guardarFoto(Contexto& ctx, const std::string& id, std::string_view dataURL) {
  bool existe = false;
  if (idFotoValido(id)) {
    for (const Printer& p : ctx.printers())
      if (p.id == id) existe = true;
  }
  if (!existe) return Error::fallo("No encontré esa impresora");

  // El prefijo va en minúsculas y exacto: "DATA:IMAGE/JPEG" o un GIF no pasan.
  std::optional<std::string_view> base64Texto;
  for (std::string_view prefijo :
       {"data:image/jpeg;base64,", "data:image/png;base64,", "data:image/webp;base64,"}) {
    if (dataURL.starts_with(prefijo)) base64Texto = dataURL.substr(prefijo.size());
  }
  if (!base64Texto) return Error::fallo("La foto tiene que ser JPG, PNG o WEBP");

  std::string datos;
  if (!deBase64(*base64Texto, datos) || static_cast<int64_t>(datos.size()) < kFotoMin)
    return Error::fallo("No se pudo leer la foto");
  if (static_cast<int64_t>(datos.size()) > kFotoMax)
    return Error::fallo("La foto pesa mucho (máximo 4 MB)");
  // El tipo del data URL no se compara: un PNG mandado como JPEG se guarda y se sirve como PNG.
  if (tipoFoto(datos).empty()) return Error::fallo("Eso no parece una foto");

  const std::string carpeta = carpetaFotos(ctx);
  crearCarpeta(carpeta);  // si falla, lo dice la escritura
  const std::string destino = rutaFoto(ctx, id);
  // Nombre propio por escritura: dos subidas a la vez no se mezclan en el mismo temporal. Lleva
  // un punto, que ningún id aceptable tiene, así nunca pisa la foto de otra impresora.
  const std::string tmp = destino + "." + randHex(6) + ".nueva";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fallo(errorSistema(errno));
  ::fchmod(fd, 0600);
  int e = escribirTodo(fd, datos);
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  bool ok = e == 0;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && std::rename(tmp.c_str(), destino.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Error::fallo(errorSistema(e));
  }
  return Error::bien();
}

std::optional<FotoServida> servirFoto(Contexto& ctx, const std::string& id) {
  if (!idFotoValido(id)) return std::nullopt;
  FotoServida f;
  if (leerArchivo(rutaFoto(ctx, id), f.datos) != 0) return std::nullopt;
  f.tipo = tipoFoto(f.datos);
  // Un archivo puesto a mano que no es imagen nunca sale como HTML del origen del panel.
  if (f.tipo.empty()) f.tipo = "application/octet-stream";
  return f;
}

int64_t fotoVer(Contexto& ctx, const std::string& id) {
  if (!idFotoValido(id)) return 0;
  struct stat st {};
  if (::stat(rutaFoto(ctx, id).c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

void quitarFoto(Contexto& ctx, const std::string& id) {
  if (!idFotoValido(id)) return;
  ::unlink(rutaFoto(ctx, id).c_str());
}
