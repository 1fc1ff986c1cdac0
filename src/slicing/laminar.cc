#include "slicing/laminar.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/archivos.h"
#include "core/claves.h"
#include "core/log.h"
#include "core/util.h"
#include "slicing/orca.h"
#include "slicing/programa.h"

namespace fs = std::filesystem;

namespace {

// Una corrida fallida no deja nada que alguien vaya a leer; en una compu chica el disco importa.
void borrar(const std::string& carpeta) {
  std::error_code ec;
  fs::remove_all(carpeta, ec);
}

// Las últimas tres líneas no vacías de la salida, unidas por un espacio.
std::string ultimasLineas(const std::string& salida) {
  std::vector<std::string> lineas;
  size_t inicio = 0;
  while (inicio <= salida.size()) {
    size_t fin = salida.find('\n', inicio);
    if (fin == std::string::npos) fin = salida.size();
    std::string linea = salida.substr(inicio, fin - inicio);
    if (!recortar(linea).empty()) lineas.push_back(std::move(linea));
    inicio = fin + 1;
  }
  size_t desde = lineas.size() > 3 ? lineas.size() - 3 : 0;
  std::string r;
  for (size_t i = desde; i < lineas.size(); ++i) {
    if (!r.empty()) r += ' ';
    r += lineas[i];
  }
  return r;
}

// El primer ".gcode" de la carpeta en orden de nombre.
std::string primerGcode(const std::string& carpeta) {
  std::vector<std::string> nombres;
  std::error_code ec;
  fs::directory_iterator it(carpeta, ec), fin;
  for (; !ec && it != fin; it.increment(ec)) nombres.push_back(it->path().filename().string());
  std::sort(nombres.begin(), nombres.end());
  for (const std::string& n : nombres) {
    std::string m = minusculas(n);
    if (m.size() > 5 && m.compare(m.size() - 6, 6, ".gcode") == 0) return n;
  }
  return "";
}

}  // namespace

Resultado<Laminado> slice(Contexto& ctx, const Printer& p, const std::string& modelo,
                          std::chrono::milliseconds limite) {
  using R = Resultado<Laminado>;
  std::string exe;
  JuegoPerfiles juego;
  {
    std::lock_guard<std::mutex> l(ctx.cfgMu);
    exe = ctx.cfg.orca.exe;
    if (ctx.cfg.orca.perfiles) {
      auto it = ctx.cfg.orca.perfiles->find(p.id);
      if (it != ctx.cfg.orca.perfiles->end()) juego = it->second;
    }
  }
  if (exe.empty()) exe = findOrca();
  if (exe.empty())
    return R::fallo("No encontré OrcaSlicer en esta compu. Ponlo en el panel del puente (Orca)");
  const std::string maquina = juego[clave::maquina];
  const std::string proceso = juego[clave::proceso];
  const std::string filamento = juego[clave::filamento];
  if (maquina.empty() || proceso.empty() || filamento.empty())
    return R::fallo("Falta elegir los perfiles de Orca para " + p.nombre +
                    " (panel del puente > Orca)");

  // tmpDir se crea al arrancar; si alguien la borró mientras tanto, se vuelve a crear.
  crearCarpeta(ctx.aj.tmpDir);
  std::string plantilla = (fs::path(ctx.aj.tmpDir) / "orca-XXXXXX").string();
  std::vector<char> buf(plantilla.begin(), plantilla.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    int e = errno;
    return R::fallo("No se pudo crear la carpeta de trabajo en " + ctx.aj.tmpDir + ": " +
                    textoErrno(e));
  }
  const std::string trabajo = buf.data();
  const bool bambu = p.tipo == "bambu";

  std::string planos[3];
  const std::pair<const std::string*, const char*> perfiles[3] = {
      {&maquina, kMaquina}, {&proceso, kProceso}, {&filamento, kFilamento}};
  for (int i = 0; i < 3; ++i) {
    Resultado<std::string> a = orcaAplanar(exe, *perfiles[i].first, perfiles[i].second, trabajo);
    if (!a.ok()) {
      borrar(trabajo);
      return R::fallo(a.error());
    }
    planos[i] = a.valor();
  }

  const std::string salida3mf = (fs::path(trabajo) / kSalidaBambu).string();
  std::vector<std::string> args = {exe,
                                   modelo,
                                   "--load-settings",
                                   planos[0] + ";" + planos[1],
                                   "--load-filaments",
                                   planos[2],
                                   "--arrange",
                                   "1",
                                   "--orient",
                                   "1",
                                   "--slice",
                                   "0",
                                   "--outputdir",
                                   trabajo};
  if (bambu) {
    // Orca pega --outputdir delante de lo que nombre --export-3mf, aunque sea una ruta absoluta:
    // va el nombre solo.
    args.push_back("--export-3mf");
    args.push_back(kSalidaBambu);
  }

  logf("Laminando con Orca:", fs::path(modelo).filename().string());
  Corrida c = correrPrograma(args, limite);
  if (!c.arranco) {
    borrar(trabajo);
    return R::fallo("No se pudo abrir Orca: " + c.error);
  }
  if (c.vencido) {
    borrar(trabajo);
    return R::fallo("Orca tardó más de 15 minutos");
  }
  if (c.codigo != 0) {
    borrar(trabajo);
    return R::fallo(
        formato("Orca no pudo laminar (código %d): %s", c.codigo, ultimasLineas(c.salida).c_str()));
  }
  struct stat st {};
  if (bambu && ::stat(salida3mf.c_str(), &st) == 0) return Laminado{salida3mf, kSalidaBambu};
  std::string gcode = primerGcode(trabajo);
  if (!gcode.empty()) return Laminado{(fs::path(trabajo) / gcode).string(), gcode};
  borrar(trabajo);
  std::string cola = c.salida.size() > 200 ? c.salida.substr(c.salida.size() - 200) : c.salida;
  return R::fallo("Orca no generó el G-code. " + cola);
}

Resultado<ArchivoTemporal> tomarSalida(const std::string& tmpDir, const Laminado& lam) {
  const std::string destino = (fs::path(tmpDir) / (uuid() + extensionDe(lam.nombre))).string();
  std::error_code ec;
  fs::rename(lam.ruta, destino, ec);
  if (ec)
    return Resultado<ArchivoTemporal>::fallo("No se pudo leer el archivo laminado " + lam.ruta +
                                             ": " + textoErrno(ec.value()));
  return ArchivoTemporal::adoptar(destino);
}
