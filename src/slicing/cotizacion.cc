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

std::string motivo(int e) { return std::error_code(e, std::generic_category()).message(); }

// La copia del modelo se crea nueva (O_EXCL) y solo para el dueño; se borra al salir del alcance,
// también cuando la escritura quedó a medias.
class CopiaModelo {
 public:
  explicit CopiaModelo(std::string ruta) : ruta_(std::move(ruta)) {}
  ~CopiaModelo() {
    if (creada_) ::unlink(ruta_.c_str());
  }
  CopiaModelo(const CopiaModelo&) = delete;
  CopiaModelo& operator=(const CopiaModelo&) = delete;

  Error escribir(const std::string& datos) {
    if (int e = escribirPrivado(ruta_, datos, true))
      return Error::fallo("No se pudo guardar el modelo en " + ruta_ + ": " + motivo(e));
    creada_ = true;
    return Error::bien();
  }
  const std::string& ruta() const { return ruta_; }

 private:
  std::string ruta_;
  bool creada_ = false;
};

Resultado<std::string> leerSalida(const std::string& ruta) {
  std::string datos;
  if (int e = leerArchivo(ruta, datos))
    return Resultado<std::string>::fallo("No se pudo leer el archivo laminado " + ruta + ": " +
                                         motivo(e));
  return datos;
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

  Resultado<std::string> modelo = nube.sbDownload(archivo);
  if (!modelo.ok()) return fallar(modelo.error());

  const Patrones& re = patrones();
  re2::StringPiece segmento;
  std::string visible;
  if (re.reBaseName.Match(archivo, 0, archivo.size(), RE2::UNANCHORED, &segmento, 1))
    visible = std::string(segmento.data(), segmento.size());
  RE2::Replace(&visible, re.rePrefijoSubida, "");
  const size_t punto = visible.rfind('.');
  const std::string ext = punto == std::string::npos ? "" : visible.substr(punto);

  crearCarpeta(ctx.aj.tmpDir);
  CopiaModelo copia((fs::path(ctx.aj.tmpDir) / (uuid() + ext)).string());
  if (Error e = copia.escribir(modelo.valor()); !e.ok()) return fallar(e.error());
  modelo = Resultado<std::string>(std::string());  // en una compu chica la memoria importa

  Resultado<Laminado> laminado = slice(ctx, impresora, copia.ruta());
  if (!laminado.ok()) return fallar(laminado.error());
  Resultado<std::string> bytes = leerSalida(laminado.valor().ruta);
  borrarCarpetaDeTrabajo(ctx, laminado.valor().ruta);
  if (!bytes.ok()) return fallar(bytes.error());

  const std::string& salida = laminado.valor().nombre;
  const std::string kExt3mf = ".gcode.3mf";
  const bool es3mf = salida.size() >= kExt3mf.size() &&
                     salida.compare(salida.size() - kExt3mf.size(), kExt3mf.size(), kExt3mf) == 0;
  std::string nombre = visible;
  RE2::Replace(&nombre, re.reExtCotiza, "");
  std::optional<Session> s = ctx.sesion();
  if (!s || !s->user || s->user->id.empty())
    return fallar("Sin sesión: entra con tu cuenta en el panel del puente");
  const std::string ruta =
      s->user->id + "/" + id + "/" + safeName(nombre) + (es3mf ? kExt3mf : ".gcode");

  if (Error e = nube.sbUpload(ruta, bytes.valor()); !e.ok()) return fallar(e.error());

  json info = fileInfo(salida, bytes.valor());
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
