#include "slicing/posproceso.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "cloud/tablas.h"
#include "core/archivos.h"
#include "core/patrones.h"
#include "core/util.h"
#include "slicing/metadatos.h"

using nlohmann::json;

namespace {

// Lo que OrcaSlicer le muestra al usuario; su causa más común dicha en palabras del taller.
std::string motivoLectura(int e) {
  if (e == EACCES || e == EPERM) return "no hay permiso para leerlo";
  return textoErrno(e);
}

// El nombre del trabajo: el que el archivo tendrá al final (Orca posprocesa una copia temporal),
// sin carpeta ni extensión de G-code.
std::string nombreTrabajo(const std::string& ruta) {
  const char* final = std::getenv("SLIC3R_PP_OUTPUT_NAME");
  const std::string origen = final != nullptr && *final != '\0' ? std::string(final) : ruta;
  const Patrones& re = patrones();
  re2::StringPiece base;
  std::string nombre;
  if (re.reBaseName.Match(origen, 0, origen.size(), RE2::UNANCHORED, &base, 1))
    nombre = std::string(base.data(), base.size());
  RE2::Replace(&nombre, re.reExtGcode, "");
  return nombre.empty() ? "pieza" : nombre;
}

void subir(Contexto& ctx, Nube& nube, const std::string& ruta) {
  namespace col = tablas::col;
  std::optional<Session> s = ctx.sesion();
  if (!s || !s->user || s->user->id.empty()) {
    std::printf("quobel: entra a tu cuenta en el panel del puente primero.\n");
    return;
  }
  const std::string usuario = s->user->id;
  const std::string nombre = nombreTrabajo(ruta);

  // El G-code va del disco a la nube de a bloques: uno de horas pesa cientos de MB.
  if (int e = archivoLegible(ruta)) {
    std::printf("quobel: no pude leer el archivo: %s: %s\n", ruta.c_str(),
                motivoLectura(e).c_str());
    return;
  }
  json datos = fileInfoEnDisco(".gcode", ruta);

  const std::string id = uuid();
  const std::string archivo = usuario + "/" + id + "/" + safeName(nombre) + ".gcode";
  if (Error e = nube.sbUploadDesde(archivo, ruta); !e.ok()) {
    std::printf("quobel: %s\n", e.error().c_str());
    return;
  }

  bool autoFila = false;
  std::string impresora;
  {
    std::lock_guard<std::mutex> l(ctx.cfgMu);
    autoFila = ctx.cfg.orca.autoFila;
    impresora = ctx.cfg.orca.impresoraDefault;
  }
  const bool aLaFila = autoFila && !impresora.empty();
  datos[tablas::dato::origen] = tablas::dato::orca;
  json fila = {{col::id, id},
               {col::userId, usuario},
               {col::nombre, nombre},
               {col::archivo, archivo},
               {col::estado, aLaFila ? tablas::estado::pendiente : tablas::estado::laminado},
               {col::impresoraId, aLaFila ? json(impresora) : json(nullptr)},
               {col::datos, datos}};
  // Un insert repetido que choca con la fila que creó el primero (su respuesta se perdió) salió
  // bien.
  if (Resultado<json> r = nube.sbUnaVez("POST", tablas::nuevoTrabajo(), fila, "",
                                        tablas::trabajoConArchivo(id, archivo));
      !r.ok()) {
    std::printf("quobel: %s\n", r.error().c_str());
    return;
  }

  double gramos = 0;
  for (const json& g : datos[tablas::dato::gramos])
    if (g.is_number()) gramos += g.get<double>();
  const json& horas = datos[tablas::dato::horas];
  std::printf("quobel: \"%s\" se mandó a tu taller (%.1f g, %.2f h).\n", nombre.c_str(), gramos,
              horas.is_number() ? horas.get<double>() : 0.0);
}

}  // namespace

void orcaMode(Contexto& ctx, Nube& nube, const std::string& ruta) {
  // Orca muestra un script que se cae como un error de la exportación: cualquier falla inesperada
  // termina acá, sin más.
  try {
    subir(ctx, nube, ruta);
  } catch (...) {
  }
  std::fflush(stdout);
}

std::string scriptLine() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string ruta = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  return "\"" + ruta + "\" orca";
}
