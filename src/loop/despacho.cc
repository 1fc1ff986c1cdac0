// Envío de un trabajo pendiente a su impresora: reclamo, descarga, laminado, metadatos,
// expulsión, subida a la impresora y el Job que sigue el ciclo.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "cloud/tablas.h"
#include "core/archivos.h"
#include "core/log.h"
#include "core/patrones.h"
#include "core/util.h"
#include "eject/expulsion.h"
#include "loop/taller.h"
#include "slicing/laminar.h"
#include "slicing/metadatos.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr double kBytesMB = 1048576.0;

// Un texto de la fila; cualquier otro tipo de valor cuenta como vacío.
std::string textoDe(const json& fila, const char* clave) {
  const auto it = fila.find(clave);
  return it != fila.end() && it->is_string() ? it->get<std::string>() : "";
}

void mezclar(json& datos, const json& meta) {
  if (!meta.is_object()) return;
  for (const auto& [k, v] : meta.items()) datos[k] = v;
}

// Extensión del último segmento de la ruta, con su punto; vacía si no tiene.
std::string extensionDe(const std::string& ruta) {
  const size_t barra = ruta.rfind('/');
  const size_t inicio = barra == std::string::npos ? 0 : barra + 1;
  const size_t punto = ruta.rfind('.');
  if (punto == std::string::npos || punto < inicio) return "";
  return ruta.substr(punto);
}

std::string textoErrno(int e) { return std::error_code(e, std::generic_category()).message(); }

// El modelo bajado, en un archivo nuevo solo para el dueño.
Error guardarModelo(const std::string& ruta, const std::string& bytes) {
  if (int e = escribirPrivado(ruta, bytes, true))
    return Error::fallo("No se pudo guardar el modelo en " + ruta + ": " + textoErrno(e));
  return Error::bien();
}

Resultado<std::string> leerEntero(const std::string& ruta) {
  std::string bytes;
  if (leerArchivo(ruta, bytes) != 0)
    return Resultado<std::string>::fallo("No se pudo leer el archivo laminado " + ruta);
  return bytes;
}

// Lo que un envío deja en tmpDir (el modelo bajado y la carpeta de trabajo de Orca) se borra en
// cuanto ya no sirve o el envío termina como sea: la compu del taller corre meses sin que nadie
// limpie su disco.
class Restos {
 public:
  explicit Restos(std::string tmpDir) : tmpDir_(std::move(tmpDir)) {}
  ~Restos() { borrar(); }
  Restos(const Restos&) = delete;
  Restos& operator=(const Restos&) = delete;

  void modelo(std::string ruta) { modelo_ = std::move(ruta); }
  // Solo una carpeta "orca-…" directamente dentro de tmpDir, como las crea slice.
  void carpetaDe(const std::string& salida) {
    const fs::path c = fs::path(salida).parent_path();
    if (c.parent_path() == fs::path(tmpDir_) && c.filename().string().rfind("orca-", 0) == 0)
      carpeta_ = c.string();
  }
  void borrar() {
    std::error_code ec;
    if (!modelo_.empty()) fs::remove(modelo_, ec);
    if (!carpeta_.empty()) fs::remove_all(carpeta_, ec);
    modelo_.clear();
    carpeta_.clear();
  }

 private:
  std::string tmpDir_;
  std::string modelo_;
  std::string carpeta_;
};

}  // namespace

void Taller::sendJob(const Printer& impresora, const json& fila, std::shared_ptr<Live> l) {
  namespace col = tablas::col;
  namespace dato = tablas::dato;
  const std::string id = tablas::idTexto(fila.value(col::id, json()));
  const std::string nombre = textoDe(fila, col::nombre);
  const std::string archivo = textoDe(fila, col::archivo);
  const Patrones& re = patrones();

  // Las escrituras intermedias: su resultado no cambia el camino del envío.
  auto actualizar = [&](json cols) {
    cols[col::actualizado] = nowISO();
    (void)nube_.sbRest("PATCH", tablas::trabajo(id), cols);
  };
  auto fallar = [&](const std::string& e) {
    logf(formato("%s: falló \"%s\":", impresora.nombre.c_str(), nombre.c_str()), e);
    (void)nube_.sbRest(
        "PATCH", tablas::trabajo(id),
        json{{col::estado, tablas::estado::error}, {col::error, e}, {col::actualizado, nowISO()}});
  };

  Resultado<json> reclamo =
      nube_.sbRest("PATCH", tablas::reclamarTrabajo(id),
                   json{{col::estado, tablas::estado::enviando}, {col::actualizado, nowISO()}},
                   tablas::kPreferDevolver);
  if (!reclamo.ok()) return fallar(reclamo.error());
  // Otro puente o la web ya la tomó: no es un error de este envío.
  if (tablas::filas(reclamo.valor()).empty()) return;

  logf(formato("%s: bajando \"%s\"", impresora.nombre.c_str(), nombre.c_str()));
  Resultado<std::string> bajado = nube_.sbDownload(archivo);
  if (!bajado.ok()) return fallar(bajado.error());
  std::string bytes = std::move(bajado.valor());

  std::string nombreImp = safeName(nombre);
  const auto d = fila.find(col::datos);
  json datos = d != fila.end() && d->is_object() ? *d : json::object();

  // Un 3MF se revisa una vez: sin G-code legible es un proyecto que hay que laminar.
  std::optional<json> info3mf;
  bool laminar = RE2::PartialMatch(archivo, re.reSTL);
  if (!laminar && RE2::PartialMatch(archivo, re.re3MF) &&
      !RE2::PartialMatch(archivo, re.reGcode3MF)) {
    info3mf = fileInfo(archivo, bytes);
    laminar = info3mf->empty();
  }

  Restos restos(ctx_.aj.tmpDir);
  if (laminar) {
    actualizar(json{{col::estado, tablas::estado::laminando}});
    crearCarpeta(ctx_.aj.tmpDir);
    const std::string modelo =
        (fs::path(ctx_.aj.tmpDir) / (uuid() + extensionDe(archivo))).string();
    Error e = guardarModelo(modelo, bytes);
    restos.modelo(modelo);
    if (!e.ok()) return fallar(e.error());
    // El modelo ya está en el disco; en una compu chica no se guarda dos veces en memoria.
    std::string().swap(bytes);
    Resultado<Laminado> lam = slice(ctx_, impresora, modelo);
    if (!lam.ok()) return fallar(lam.error());
    restos.carpetaDe(lam.valor().ruta);
    Resultado<std::string> salida = leerEntero(lam.valor().ruta);
    restos.borrar();
    if (!salida.ok()) return fallar(salida.error());
    bytes = std::move(salida.valor());

    const std::string& sal = lam.valor().nombre;
    const std::string ext =
        sal.size() >= 10 && sal.ends_with(".gcode.3mf") ? ".gcode.3mf" : ".gcode";
    nombreImp = safeName(nombre);
    RE2::Replace(&nombreImp, re.reModelExt, "");
    nombreImp += ext;
    mezclar(datos, fileInfo(sal, bytes));
    datos[dato::laminadoPor] = dato::orca;

    const std::string copia = archivo.substr(0, archivo.rfind('/') + 1) + nombreImp;
    if (nube_.sbUpload(copia, bytes).ok()) datos[dato::archivoLaminado] = copia;
  } else if (!RE2::PartialMatch(nombreImp, re.rePrintable)) {
    nombreImp += RE2::PartialMatch(archivo, re.re3MF) ? ".3mf" : ".gcode";
  }

  if (impresora.tipo == "bambu" && minusculas(nombreImp).ends_with(".gcode") && !impresora.gcodeOk)
    logf(impresora.nombre + ": aviso: para Bambu es mejor mandar el .gcode.3mf de Orca");

  if (!datos.contains(dato::horas) && !datos.contains(dato::gramos)) {
    if (info3mf && RE2::PartialMatch(nombreImp, re.re3MF)) {
      mezclar(datos, *info3mf);
    } else {
      mezclar(datos, fileInfo(nombreImp, bytes));
    }
  }

  ConExpulsion ex = conExpulsion(nombreImp, std::move(bytes), impresora);
  bytes = std::move(ex.bytes);
  if (!ex.error.empty()) {
    logf(impresora.nombre + ": no pude agregar la expulsión (se imprime sin ella):", ex.error);
  } else if (ex.added) {
    const int64_t min = impresora.expulsa ? impresora.expulsa->min : 0;
    datos[dato::expulsa] = min;
    logf(formato("%s: al terminar enfría %lld min y expulsa la pieza", impresora.nombre.c_str(),
                 static_cast<long long>(min)));
  }

  actualizar(json{{col::estado, tablas::estado::enviando}, {col::datos, datos}});
  logf(formato("%s: enviando %s (%.1f MB)", impresora.nombre.c_str(), nombreImp.c_str(),
               static_cast<double>(bytes.size()) / kBytesMB));

  std::shared_ptr<Driver> drv = conexiones_.conn(impresora);
  if (!drv) return fallar("Tipo de impresora no válido");
  Error subida = drv->Upload(nombreImp, bytes);
  if (!subida.ok()) return fallar(subida.error());
  std::string().swap(bytes);

  Job job;
  job.ID = id;
  job.Nombre = nombre;
  job.Sent = ctx_.nowMs();
  // inicio sale del mismo reloj que Sent: al retomar tras un reinicio se lee de vuelta como Sent.
  datos[dato::inicio] = isoDeMs(job.Sent);
  datos[dato::impresora] = impresora.nombre;
  job.Datos = datos;
  if (!l) l = live(impresora.id);
  {
    std::lock_guard<std::mutex> g(liveMu);
    job.ErrorPrevio = l->St.Estado == estado::error;
    l->Job = std::move(job);
  }

  actualizar(
      json{{col::estado, tablas::estado::imprimiendo}, {col::progreso, 0}, {col::datos, datos}});
  logf(formato("%s: imprimiendo \"%s\"", impresora.nombre.c_str(), nombre.c_str()));
}
