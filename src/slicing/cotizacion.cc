#include "slicing/cotizacion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "cloud/tablas.h"
#include "core/archivos.h"
#include "core/log.h"
#include "core/patrones.h"
#include "core/util.h"
#include "slicing/laminar.h"
#include "slicing/metadatos.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string textoDeFila(const json& fila, const char* clave) {
  if (!fila.is_object()) return "";
  auto it = fila.find(clave);
  return it != fila.end() && it->is_string() ? it->get<std::string>() : "";
}

// La carpeta "orca-…" de tmpDir donde Orca dejó la salida. Se comprueba que sea esa antes de
// borrarla entera: un error de ruta no debe llevarse tmpDir con los trabajos de otras tareas.
void borrarCarpetaDeTrabajo(const Contexto& ctx, const std::string& salida) {
  std::error_code ec;
  const fs::path carpeta = fs::path(salida).lexically_normal().parent_path();
  const bool esDeOrca = carpeta.filename().string().rfind("orca-", 0) == 0 &&
                        carpeta.parent_path() == fs::path(ctx.aj.tmpDir).lexically_normal();
  if (esDeOrca) {
    fs::remove_all(carpeta, ec);
  } else {
    fs::remove(salida, ec);
  }
}

// Un id que no es un solo segmento de ruta cambiaría dónde se guarda el archivo laminado.
bool sirveDeCarpeta(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

}  // namespace

void laminarCotiza(Contexto& ctx, Nube& nube, const Printer& impresora, const json& fila) {
  namespace col = tablas::col;
  namespace dato = tablas::dato;
  namespace estado = tablas::estado;
  const std::string id = textoDeFila(fila, col::id);
  const std::string archivo = textoDeFila(fila, col::archivo);
  if (id.empty()) return;  // sin id no hay fila que tomar
  auto ahora = [&ctx] { return isoDeMs(ctx.nowMs()); };

  // Si la respuesta del reclamo se perdió, la fila se relee con el actualizado que se mandó.
  const std::string tomadaEn = ahora();
  Resultado<json> tomada =
      nube.sbUnaVez("PATCH", tablas::reclamarCotizacion(id),
                    json{{col::estado, estado::laminando}, {col::actualizado, tomadaEn}},
                    tablas::kPreferDevolver, tablas::trabajoComo(id, estado::laminando, tomadaEn));
  if (!tomada.ok() || !tablas::primera(tomada.valor())) return;

  auto fallar = [&](const std::string& error) {
    logf("Cotización: no se pudo laminar:", error);
    (void)nube.sbRest(
        "PATCH", tablas::trabajo(id),
        json{{col::estado, estado::error}, {col::error, error}, {col::actualizado, ahora()}});
  };
  if (!sirveDeCarpeta(id)) {
    fallar("El id de la cotización no sirve para nombrar la carpeta del archivo laminado.");
    return;
  }

  json datos = json::object();
  if (fila.contains(col::datos) && fila[col::datos].is_object()) datos = fila[col::datos];

  const Patrones& re = patrones();
  re2::StringPiece segmento;
  std::string visible;
  if (re.reBaseName.Match(archivo, 0, archivo.size(), RE2::UNANCHORED, &segmento, 1))
    visible = std::string(segmento.data(), segmento.size());
  RE2::Replace(&visible, re.rePrefijoSubida, "");
  const size_t punto = visible.rfind('.');
  const std::string ext = punto == std::string::npos ? "" : visible.substr(punto);

  // El modelo y lo laminado van por el disco, nunca enteros en memoria; los dos temporales se
  // borran solos al salir, por donde sea.
  Resultado<ArchivoTemporal> copia = ArchivoTemporal::crear(ctx.aj.tmpDir, ext);
  if (!copia.ok()) return fallar(copia.error());
  if (Error e = nube.sbDownload(archivo, copia.valor()); !e.ok()) return fallar(e.error());

  Resultado<Laminado> laminado = slice(ctx, impresora, copia.valor().ruta());
  if (!laminado.ok()) return fallar(laminado.error());
  Resultado<ArchivoTemporal> salida = tomarSalida(ctx.aj.tmpDir, laminado.valor());
  borrarCarpetaDeTrabajo(ctx, laminado.valor().ruta);
  if (!salida.ok()) return fallar(salida.error());
  const ArchivoTemporal& bytes = salida.valor();

  const std::string& nombreSalida = laminado.valor().nombre;
  const std::string kExt3mf = ".gcode.3mf";
  const bool es3mf =
      nombreSalida.size() >= kExt3mf.size() &&
      nombreSalida.compare(nombreSalida.size() - kExt3mf.size(), kExt3mf.size(), kExt3mf) == 0;
  std::string nombre = visible;
  RE2::Replace(&nombre, re.reExtCotiza, "");
  std::optional<Session> s = ctx.sesion();
  if (!s || !s->user || s->user->id.empty())
    return fallar("Sin sesión: entra con tu cuenta en el panel del puente");
  const std::string ruta =
      s->user->id + "/" + id + "/" + safeName(nombre) + (es3mf ? kExt3mf : ".gcode");

  if (Error e = nube.sbUpload(ruta, bytes); !e.ok()) return fallar(e.error());

  json info = fileInfo(nombreSalida, bytes);
  for (auto it = info.begin(); it != info.end(); ++it) datos[it.key()] = it.value();
  datos[dato::laminadoPor] = dato::orca;
  datos[dato::archivoLaminado] = ruta;
  datos[dato::impresora] = impresora.nombre;

  // La web pudo pedir que se imprima mientras Orca laminaba.
  bool imprimir = false;
  Resultado<json> releida = nube.sbRest("GET", tablas::datosTrabajo(id));
  if (releida.ok()) {
    std::optional<json> f = tablas::primera(releida.valor());
    if (f && f->contains(col::datos)) {
      const json& d = (*f)[col::datos];
      imprimir = d.is_object() && d.contains(dato::autoImprimir) &&
                 d[dato::autoImprimir].is_boolean() && d[dato::autoImprimir].get<bool>();
    }
  }
  if (imprimir) datos[dato::autoImprimir] = true;

  (void)nube.sbRest("PATCH", tablas::trabajo(id),
                    json{{col::estado, imprimir ? estado::pendiente : estado::laminado},
                         {col::archivo, ruta},
                         {col::nombre, nombre},
                         {col::datos, datos},
                         {col::actualizado, ahora()}});
  if (imprimir) {
    logf(formato("\"%s\" laminado con Orca y mandado a imprimir", nombre.c_str()));
  } else {
    logf(formato("Cotización lista: \"%s\" laminado con Orca", nombre.c_str()));
  }
}
