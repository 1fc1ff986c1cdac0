// Envío de un trabajo pendiente a su impresora: reclamo, descarga, laminado, metadatos,
// expulsión, subida a la impresora y el Job que sigue el ciclo.
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "cloud/tablas.h"
#include "core/log.h"
#include "core/patrones.h"
#include "core/temporal.h"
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

// La carpeta de trabajo de Orca se borra en cuanto ya no sirve o el envío termina como sea (los
// archivos del envío se borran solos, son ArchivoTemporal): la compu del taller corre meses sin
// que nadie limpie su disco.
class Restos {
 public:
  explicit Restos(std::string tmpDir) : tmpDir_(std::move(tmpDir)) {}
  ~Restos() { borrar(); }
  Restos(const Restos&) = delete;
  Restos& operator=(const Restos&) = delete;

  // Solo una carpeta "orca-…" directamente dentro de tmpDir, como las crea slice.
  void carpetaDe(const std::string& salida) {
    const fs::path c = fs::path(salida).parent_path();
    if (c.parent_path() == fs::path(tmpDir_) && c.filename().string().rfind("orca-", 0) == 0)
      carpeta_ = c.string();
  }
  void borrar() {
    std::error_code ec;
    if (!carpeta_.empty()) fs::remove_all(carpeta_, ec);
    carpeta_.clear();
  }

 private:
  std::string tmpDir_;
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
  // Las escrituras del envío solo cambian una fila que sigue en manos de este puente: si la web la
  // canceló mientras se bajaba o laminaba, no vuelve atrás.
  auto actualizar = [&](json cols) {
    cols[col::actualizado] = nowISO();
    (void)nube_.sbRest("PATCH", tablas::trabajoEnCurso(id), cols);
  };
  // Lo que el panel muestra mientras dura el envío; se borra al salir, salga como salga.
  if (!l) l = live(impresora.id);
  auto paso = [&](const char* que, int64_t tam) {
    std::lock_guard<std::mutex> g(liveMu);
    l->Paso = que;
    l->PasoTam = tam;
    l->PasoMs = ctx_.nowMs();
  };
  struct SinPaso {
    std::function<void()> f;
    ~SinPaso() { f(); }
  } sinPaso{[&] { paso("", 0); }};
  auto fallar = [&](const std::string& e) {
    logf(formato("%s: falló \"%s\":", impresora.nombre.c_str(), nombre.c_str()), e);
    (void)nube_.sbRest(
        "PATCH", tablas::trabajoEnCurso(id),
        json{{col::estado, tablas::estado::error}, {col::error, e}, {col::actualizado, nowISO()}});
  };
  // Un cambio de estado que tiene que haberse aplicado para seguir; si la respuesta se perdió, la
  // fila se relee con el actualizado que se mandó.
  auto cambiar = [&](const std::string& ruta, json cols) {
    const std::string ts = nowISO();
    cols[col::actualizado] = ts;
    const std::string est = cols[col::estado].get<std::string>();
    return nube_.sbUnaVez("PATCH", ruta, cols, tablas::kPreferDevolver,
                          tablas::trabajoComo(id, est, ts));
  };

  Resultado<json> reclamo =
      cambiar(tablas::reclamarTrabajo(id), json{{col::estado, tablas::estado::enviando}});
  if (!reclamo.ok()) return fallar(reclamo.error());
  // Otro puente o la web ya la tomó: no es un error de este envío.
  if (tablas::filas(reclamo.valor()).empty()) return;

  std::string nombreImp = safeName(nombre);
  const auto d = fila.find(col::datos);
  json datos = d != fila.end() && d->is_object() ? *d : json::object();
  bool laminar = RE2::PartialMatch(archivo, re.reSTL);
  // Un G-code suelto ya tiene su nombre final antes de bajarlo: si lleva la expulsión, el bloque
  // se pone mientras llega y el archivo se escribe una sola vez.
  std::string bloque;
  if (!laminar && !RE2::PartialMatch(archivo, re.re3MF)) {
    if (!RE2::PartialMatch(nombreImp, re.rePrintable)) nombreImp += ".gcode";
    bloque = bloqueParaGcode(nombreImp, impresora);
  }

  logf(formato("%s: bajando \"%s\"", impresora.nombre.c_str(), nombre.c_str()));
  paso("bajando", 0);
  // El archivo viaja por el disco de paso en paso; nunca entero en memoria.
  Resultado<ArchivoTemporal> creado = ArchivoTemporal::crear(ctx_.aj.tmpDir, extensionDe(archivo));
  if (!creado.ok()) return fallar(creado.error());
  ArchivoTemporal archivoImp = std::move(creado.valor());
  // Dónde quedó el bloque puesto al bajar; -1 si no se puso.
  int64_t posBloque = -1;
  if (bloque.empty()) {
    if (Error e = nube_.sbDownload(archivo, archivoImp); !e.ok()) return fallar(e.error());
  } else {
    Escritor w(archivoImp.ruta());
    Insercion ins(
        bloque, [&w](std::string_view t) { return w.escribir(t); }, ctx_.aj.tmpDir);
    Error e = nube_.sbDownload(archivo, [&](std::string_view t) {
      return ins.poner(t) ? 0 : (w.error() != 0 ? w.error() : EIO);
    });
    if (!e.ok()) return fallar(e.error());
    int err = ins.terminar();
    if (const int c = w.cerrar(); err == 0 || w.error() != 0) err = c;
    if (err != 0)
      return fallar("No se pudo bajar el archivo: no se pudo guardar lo recibido: " +
                    textoErrno(err));
    posBloque = ins.posicionBloque();
  }

  // Un 3MF se revisa una vez: sin G-code legible es un proyecto que hay que laminar.
  std::optional<json> info3mf;
  if (!laminar && RE2::PartialMatch(archivo, re.re3MF) &&
      !RE2::PartialMatch(archivo, re.reGcode3MF)) {
    info3mf = fileInfo(archivo, archivoImp);
    laminar = info3mf->empty();
  }

  if (laminar) {
    actualizar(json{{col::estado, tablas::estado::laminando}});
    paso("laminando", 0);
    Restos restos(ctx_.aj.tmpDir);
    Resultado<Laminado> lam = slice(ctx_, impresora, archivoImp.ruta());
    if (!lam.ok()) return fallar(lam.error());
    restos.carpetaDe(lam.valor().ruta);
    Resultado<ArchivoTemporal> salida = tomarSalida(ctx_.aj.tmpDir, lam.valor());
    restos.borrar();
    if (!salida.ok()) return fallar(salida.error());
    archivoImp = std::move(salida.valor());

    const std::string& sal = lam.valor().nombre;
    const std::string ext =
        sal.size() >= 10 && sal.ends_with(".gcode.3mf") ? ".gcode.3mf" : ".gcode";
    nombreImp = safeName(nombre);
    RE2::Replace(&nombreImp, re.reModelExt, "");
    nombreImp += ext;
    mezclar(datos, fileInfo(sal, archivoImp));
    datos[dato::laminadoPor] = dato::orca;

    const std::string copia = archivo.substr(0, archivo.rfind('/') + 1) + nombreImp;
    if (nube_.sbUpload(copia, archivoImp).ok()) datos[dato::archivoLaminado] = copia;
  } else if (!RE2::PartialMatch(nombreImp, re.rePrintable)) {
    nombreImp += RE2::PartialMatch(archivo, re.re3MF) ? ".3mf" : ".gcode";
  }

  if (impresora.tipo == "bambu" && minusculas(nombreImp).ends_with(".gcode") && !impresora.gcodeOk)
    logf(impresora.nombre + ": aviso: para Bambu es mejor mandar el .gcode.3mf de Orca");

  if (!datos.contains(dato::horas) && !datos.contains(dato::gramos)) {
    if (info3mf && RE2::PartialMatch(nombreImp, re.re3MF)) {
      mezclar(datos, *info3mf);
    } else if (posBloque >= 0) {
      mezclar(datos, gcodeInfoSinInsercion(archivoImp.ruta(), posBloque,
                                           static_cast<int64_t>(bloque.size())));
    } else {
      mezclar(datos, fileInfo(nombreImp, archivoImp));
    }
  }

  ConExpulsion ex;
  if (posBloque >= 0) {
    ex.added = true;
  } else {
    ex = conExpulsion(nombreImp, archivoImp, impresora, ctx_.aj.tmpDir);
  }
  if (ex.ilegible) return fallar(ex.error);
  if (!ex.error.empty()) {
    logf(impresora.nombre + ": no pude agregar la expulsión (se imprime sin ella):", ex.error);
  } else if (ex.added) {
    if (!ex.archivo.vacio()) archivoImp = std::move(ex.archivo);
    const int64_t min = impresora.expulsa ? impresora.expulsa->min : 0;
    datos[dato::expulsa] = min;
    logf(formato("%s: al terminar enfría %lld min y expulsa la pieza", impresora.nombre.c_str(),
                 static_cast<long long>(min)));
  }

  // Lo último antes de subir: si la web canceló el trabajo, no se imprime.
  Resultado<json> enviando =
      cambiar(tablas::trabajoEnCurso(id),
              json{{col::estado, tablas::estado::enviando}, {col::datos, datos}});
  if (!enviando.ok()) return fallar(enviando.error());
  if (tablas::filas(enviando.valor()).empty()) {
    logf(formato("%s: \"%s\" se canceló antes de subirlo", impresora.nombre.c_str(),
                 nombre.c_str()));
    return;
  }
  logf(formato("%s: enviando %s (%.1f MB)", impresora.nombre.c_str(), nombreImp.c_str(),
               static_cast<double>(archivoImp.tam()) / kBytesMB));

  std::shared_ptr<Driver> drv = conexiones_.conn(impresora);
  if (!drv) return fallar("Tipo de impresora no válido");
  paso("subiendo", archivoImp.tam());
  Error subida = drv->Upload(nombreImp, archivoImp);
  if (!subida.ok()) return fallar(subida.error());
  archivoImp.borrar();

  Job job;
  job.ID = id;
  job.Nombre = nombre;
  job.Archivo = nombreImp;
  job.Sent = ctx_.nowMs();
  // inicio sale del mismo reloj que Sent: al retomar tras un reinicio se lee de vuelta como Sent.
  datos[dato::inicio] = isoDeMs(job.Sent);
  datos[dato::impresora] = impresora.nombre;
  job.Datos = datos;
  // La fila dice "imprimiendo" antes de que el seguimiento pueda cerrarla: un final rápido no
  // queda pisado por este aviso.
  Resultado<json> imprimiendo = cambiar(
      tablas::trabajoEnCurso(id),
      json{{col::estado, tablas::estado::imprimiendo}, {col::progreso, 0}, {col::datos, datos}});
  if (imprimiendo.ok() && tablas::filas(imprimiendo.valor()).empty()) {
    // La web lo canceló durante la subida: se cancela también en la impresora.
    logf(formato("%s: \"%s\" se canceló mientras se subía", impresora.nombre.c_str(),
                 nombre.c_str()));
    Error e = drv->Cmd(tablas::accion::cancelar);
    if (!e.ok()) logf(impresora.nombre + ": no se pudo cancelar:", e.error());
    return;
  }
  {
    std::lock_guard<std::mutex> g(liveMu);
    job.ErrorPrevio = l->St.Estado == estado::error;
    l->Job = std::move(job);
  }
  logf(formato("%s: imprimiendo \"%s\"", impresora.nombre.c_str(), nombre.c_str()));
}
