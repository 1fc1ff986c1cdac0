#include "slicing/orca.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/archivos.h"
#include "core/claves.h"
#include "core/log.h"
#include "core/util.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Orca no escribe perfiles de este tamaño; uno más grande no se lee al listar.
constexpr int64_t kPerfilMax = 2 * 1024 * 1024;
// Padres que se resuelven como mucho; corta también una cadena que se muerde la cola.
constexpr int kAncestrosMax = 12;
// Subcarpetas que se bajan dentro de <fabricante>/<tipo>; Orca usa una sola (filament/base/).
constexpr int kNivelesMax = 8;
// Fabricante de la biblioteca de filamentos que Orca carga antes que los demás y que todos heredan.
constexpr const char* kBiblioteca = "OrcaFilamentLibrary";
// Identificador de OrcaSlicer en Flathub (el que usan las versiones 2.x publicadas allí).
constexpr const char* kFlatpak = "io.github.softfever.OrcaSlicer";

std::string entorno(const char* nombre) {
  const char* v = std::getenv(nombre);
  return v != nullptr ? std::string(v) : std::string();
}

std::string unir(const std::string& a, std::initializer_list<const char*> resto) {
  fs::path p(a);
  for (const char* r : resto) p /= r;
  return p.string();
}

// El archivo como objeto JSON; nullopt si no se lee o no es un objeto.
std::optional<json> leerObjeto(const std::string& ruta, int64_t limite) {
  std::string texto;
  if (leerArchivo(ruta, texto, limite) != 0) return std::nullopt;
  json j = leerJson(texto);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Un miembro de texto no vacío; vacío si falta o es de otro tipo.
std::string textoDe(const json& j, const char* clave) {
  auto it = j.find(clave);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string sinJson(const std::string& ruta) {
  std::string base = fs::path(ruta).filename().string();
  if (base.ends_with(".json")) base.resize(base.size() - 5);
  return base;
}

bool oculto(const fs::path& p) {
  std::string n = p.filename().string();
  return n.empty() || n[0] == '.';
}

// Entradas visibles de una carpeta (como las da "*" en un patrón); ninguna si no existe.
std::vector<fs::path> entradas(const fs::path& carpeta) {
  std::vector<fs::path> r;
  std::error_code ec;
  fs::directory_iterator it(carpeta, ec), fin;
  for (; !ec && it != fin; it.increment(ec))
    if (!oculto(it->path())) r.push_back(it->path());
  return r;
}

// Los *.json visibles de una carpeta y de sus subcarpetas visibles, hasta niveles más abajo (un
// enlace que apunta a una carpeta de más arriba no hace dar vueltas para siempre).
void jsonsDe(const fs::path& carpeta, int niveles, std::vector<std::string>& r) {
  std::error_code ec;
  for (const fs::path& e : entradas(carpeta)) {
    if (e.filename().string().ends_with(".json")) {
      if (!fs::is_directory(e, ec)) r.push_back(e.string());
    } else if (niveles > 0 && fs::is_directory(e, ec)) {
      jsonsDe(e, niveles - 1, r);
    }
  }
}

// Archivos de <base>/<intermedia>/*/<tipo>/*.json en orden de ruta. Los de sistema (profundo) se
// buscan a cualquier profundidad: una instalación real guarda muchos en subcarpetas de marca
// (filament/Bambu/, filament/base/).
std::vector<std::string> archivosDe(const std::string& base, const char* intermedia,
                                    const std::string& tipo, bool profundo) {
  fs::path raiz(base);
  if (intermedia != nullptr) raiz /= intermedia;
  std::vector<std::string> r;
  for (const fs::path& sub : entradas(raiz)) jsonsDe(sub / tipo, profundo ? kNivelesMax : 0, r);
  std::sort(r.begin(), r.end());
  return r;
}

// Lo que el listado y el índice de nombres necesitan saber de un archivo de perfil.
struct Analisis {
  std::string ruta;
  bool objeto = false;      // se leyó (sin pasar de 2 MiB) y es un objeto
  bool grande = false;      // pasa de 2 MiB: no se listó, el índice lo lee aparte
  std::string nombre;       // "name" o el nombre del archivo
  std::string nombreTexto;  // "name" solo si es un texto no vacío
  bool abstracto = false;   // "instantiation" es "false"
  bool modelo = false;      // "type" "machine_model": describe un modelo, no trae ajustes
  std::string equipos;
};

Analisis analizar(const std::string& ruta) {
  Analisis a;
  a.ruta = ruta;
  struct stat st {};
  if (::stat(ruta.c_str(), &st) == 0 && static_cast<int64_t>(st.st_size) > kPerfilMax) {
    a.grande = true;
    return a;
  }
  std::optional<json> j = leerObjeto(ruta, kPerfilMax);
  if (!j) return a;
  a.objeto = true;
  a.nombreTexto = textoDe(*j, "name");
  a.nombre = a.nombreTexto.empty() ? sinJson(ruta) : a.nombreTexto;
  a.abstracto = textoDe(*j, "instantiation") == "false";
  a.modelo = textoDe(*j, "type") == "machine_model";
  auto cp = j->find("compatible_printers");
  if (cp != j->end() && cp->is_array())
    for (const json& e : *cp) a.equipos += (e.is_string() ? e.get<std::string>() : "") + "|";
  return a;
}

// El listado; si sistema no es nulo, deja ahí el análisis de cada archivo de sistema.
std::vector<Perfil> listar(const std::string& exe, const std::string& tipo,
                           std::vector<Analisis>* sistema) {
  std::vector<Perfil> r;
  std::set<std::string> vistos;
  auto agregar = [&](const Analisis& a, bool tuyo) {
    if (!a.objeto) return;
    if ((!tuyo && a.abstracto) || a.modelo) return;
    if (!vistos.insert(a.nombre).second) return;
    r.push_back(Perfil{a.nombre, a.ruta, tuyo, a.equipos});
  };
  for (const std::string& d : orcaDatos())
    for (const std::string& f : archivosDe(d, "user", tipo, false)) agregar(analizar(f), true);
  for (const std::string& s : orcaSistema(exe))
    for (const std::string& f : archivosDe(s, nullptr, tipo, true)) {
      Analisis a = analizar(f);
      agregar(a, false);
      if (sistema != nullptr) sistema->push_back(std::move(a));
    }
  return r;
}

std::string casa() {
  std::string h = entorno("HOME");
  if (!h.empty()) return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr)
    return res->pw_dir;
  return "";
}

bool contiene(const std::string& s, const std::string& parte) {
  return s.find(parte) != std::string::npos;
}

// El primer compatible cuyo nombre contiene un texto preferido, en orden; si ninguno, el primero.
const Perfil* elegir(const std::vector<Perfil>& lista, const std::string& maquina,
                     std::initializer_list<const char*> preferidos) {
  std::vector<const Perfil*> compatibles;
  for (const Perfil& p : lista)
    if (contiene(p.equipos, maquina + "|") || (p.tuyo && p.equipos.empty()))
      compatibles.push_back(&p);
  for (const char* t : preferidos)
    for (const Perfil* p : compatibles)
      if (contiene(p->nombre, t)) return p;
  return compatibles.empty() ? nullptr : compatibles.front();
}

// La máquina que corresponde al nombre; nullptr si ninguna.
const Perfil* elegirMaquina(const std::vector<Perfil>& maquinas, const std::string& nombre) {
  const Perfil* elegida = nullptr;
  for (const Perfil& p : maquinas) {
    bool casa = p.nombre.rfind(nombre + " 0.4", 0) == 0 || (p.tuyo && contiene(p.nombre, nombre));
    if (!casa) continue;
    elegida = &p;
    // Un perfil propio gana de inmediato; entre los de sistema gana el último.
    if (p.tuyo) break;
  }
  return elegida;
}

JuegoPerfiles sugerirCon(const Perfil& maquina, const std::vector<Perfil>& procesos,
                         const std::vector<Perfil>& filamentos) {
  JuegoPerfiles r;
  r[clave::maquina] = maquina.ruta;
  if (const Perfil* p = elegir(procesos, maquina.nombre, {"0.20mm Standard", "0.20mm"}))
    r[clave::proceso] = p->ruta;
  if (const Perfil* p =
          elegir(filamentos, maquina.nombre, {"Bambu PLA Basic", "Generic PLA", "PLA"}))
    r[clave::filamento] = p->ruta;
  return r;
}

// Índice nombre → ruta de un tipo, como lo arma el aplanado: el listado y después los archivos
// de sistema que el listado esconde (las bases abstractas).
std::map<std::string, std::string> indiceNombres(const std::string& exe, const std::string& tipo) {
  std::vector<Analisis> sistema;
  std::map<std::string, std::string> indice;
  for (const Perfil& p : listar(exe, tipo, &sistema)) indice.emplace(p.nombre, p.ruta);
  for (const Analisis& a : sistema) {
    std::string nombre = a.nombreTexto;
    if (a.grande) {
      if (std::optional<json> j = leerObjeto(a.ruta, -1)) nombre = textoDe(*j, "name");
    }
    if (!nombre.empty()) indice.emplace(nombre, a.ruta);
  }
  return indice;
}

// <sistema>/<fabricante>/<tipo> del archivo, si es un perfil de sistema; vacío si no.
std::string carpetaFabricante(const std::vector<std::string>& sistemas, const std::string& ruta,
                              const std::string& tipo) {
  fs::path archivo = fs::path(ruta).lexically_normal();
  for (const std::string& s : sistemas) {
    fs::path raiz = fs::path(s).lexically_normal();
    fs::path rel = archivo.lexically_relative(raiz);
    std::vector<std::string> partes;
    for (const fs::path& p : rel) partes.push_back(p.string());
    if (partes.size() >= 3 && partes[0] != ".." && partes[0] != "." && partes[1] == tipo)
      return (raiz / partes[0] / tipo).string();
  }
  return "";
}

// Nombre → ruta de todos los perfiles de una carpeta de fabricante y sus subcarpetas.
std::map<std::string, std::string> nombresDeFabricante(const std::string& carpeta) {
  std::vector<std::string> archivos;
  jsonsDe(carpeta, kNivelesMax, archivos);
  std::sort(archivos.begin(), archivos.end());
  std::map<std::string, std::string> r;
  for (const std::string& f : archivos) {
    std::optional<json> j = leerObjeto(f, -1);
    if (!j) continue;
    std::string nombre = textoDe(*j, "name");
    if (!nombre.empty()) r.emplace(nombre, f);
  }
  return r;
}

Error guardarPerfil(const std::string& ruta, const std::string& datos) {
  if (int e = escribirPrivado(ruta, datos, false))
    return Error::fallo("No se pudo escribir " + ruta + ": " + textoErrno(e));
  return Error::bien();
}

}  // namespace

std::string findOrca() {
  const std::string candidatos[] = {
      entorno("ORCA_SLICER"),
      "C:\\Program Files\\OrcaSlicer\\orca-slicer.exe",
      "C:\\Program Files\\OrcaSlicer\\OrcaSlicer.exe",
      "/Applications/OrcaSlicer.app/Contents/MacOS/OrcaSlicer",
      "/usr/bin/orca-slicer",
      "/usr/local/bin/orca-slicer",
  };
  for (const std::string& c : candidatos) {
    if (c.empty()) continue;
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return c;
  }
  return "";
}

std::vector<std::string> orcaDatos() {
  std::string propia = entorno("QUOBEL_ORCA_DATA");
  if (!propia.empty()) return {propia};
  std::string h = casa();
  if (h.empty()) return {};
  return {unir(h, {".config", "OrcaSlicer"}),
          unir(h, {".var", "app", kFlatpak, "config", "OrcaSlicer"})};
}

std::vector<std::string> orcaSistema(const std::string& exe) {
  std::string propia = entorno("QUOBEL_ORCA_SYS");
  if (!propia.empty()) return {propia};
  if (exe.empty()) return {};
  fs::path d = fs::path(exe).parent_path();
  fs::path p = d.parent_path();
  return {(d / "resources" / "profiles").string(), (p / "Resources" / "profiles").string(),
          (p / "share" / "OrcaSlicer" / "profiles").string(),
          (p / "resources" / "profiles").string()};
}

std::string orcaExe(const Contexto& ctx) {
  std::string exe;
  {
    std::lock_guard<std::mutex> l(ctx.cfgMu);
    exe = ctx.cfg.orca.exe;
  }
  return exe.empty() ? findOrca() : exe;
}

std::vector<Perfil> orcaLista(const std::string& exe, const std::string& tipo) {
  return listar(exe, tipo, nullptr);
}

ListasOrca orcaListas(const std::string& exe) {
  return ListasOrca{orcaLista(exe, kMaquina), orcaLista(exe, kProceso), orcaLista(exe, kFilamento)};
}

JuegoPerfiles orcaSugerir(const std::string& exe, const std::string& maquina) {
  if (maquina.empty()) return {};
  std::vector<Perfil> maquinas = orcaLista(exe, kMaquina);
  const Perfil* m = elegirMaquina(maquinas, maquina);
  if (m == nullptr) return {};
  return sugerirCon(*m, orcaLista(exe, kProceso), orcaLista(exe, kFilamento));
}

JuegoPerfiles orcaSugerir(const ListasOrca& listas, const std::string& maquina) {
  if (maquina.empty()) return {};
  const Perfil* m = elegirMaquina(listas.maquinas, maquina);
  if (m == nullptr) return {};
  return sugerirCon(*m, listas.procesos, listas.filamentos);
}

void orcaAutoPerfiles(Contexto& ctx, const Printer& p, const std::string& maquina) {
  std::string exe = orcaExe(ctx);
  if (exe.empty()) return;
  JuegoPerfiles s = orcaSugerir(exe, maquina);
  for (const char* k : {clave::maquina, clave::proceso, clave::filamento}) {
    auto it = s.find(k);
    if (it == s.end() || it->second.empty()) return;
  }
  {
    std::lock_guard<std::mutex> l(ctx.cfgMu);
    Orca& o = ctx.cfg.orca;
    if (o.exe.empty()) o.exe = exe;
    if (!o.perfiles) o.perfiles.emplace();
    auto it = o.perfiles->find(p.id);
    if (it == o.perfiles->end() || it->second[clave::maquina].empty()) (*o.perfiles)[p.id] = s;
  }
  ctx.saveCfg();
  logf(p.nombre + ": perfiles de OrcaSlicer puestos solos");
}

Resultado<std::string> orcaAplanar(const std::string& exe, const std::string& ruta,
                                   const std::string& tipo, const std::string& carpeta) {
  std::optional<json> propio = leerObjeto(ruta, -1);
  if (!propio || textoDe(*propio, "inherits").empty()) return ruta;

  const std::vector<std::string> sistemas = orcaSistema(exe);
  // El índice general solo se arma si algún padre no está en la carpeta de su fabricante.
  std::optional<std::map<std::string, std::string>> indice;
  std::map<std::string, std::map<std::string, std::string>> fabricantes;
  std::string
      biblioteca;  // <sistema>/OrcaFilamentLibrary/<tipo> de la primera carpeta que la tiene
  for (const std::string& s : sistemas) {
    std::error_code ec;
    fs::path b = fs::path(s).lexically_normal() / kBiblioteca / tipo;
    if (fs::is_directory(b, ec)) {
      biblioteca = b.string();
      break;
    }
  }

  struct Eslabon {
    json datos;
    std::string ruta;
  };
  std::vector<Eslabon> cadena;
  cadena.push_back(Eslabon{std::move(*propio), ruta});
  for (int n = 0; n < kAncestrosMax; ++n) {
    const std::string padre = textoDe(cadena.back().datos, "inherits");
    if (padre.empty()) break;
    // Como Orca: el fabricante del que lo nombra, la biblioteca compartida y, al final, el
    // índice general (un perfil propio no tiene fabricante).
    std::string rutaPadre;
    for (const std::string& fab :
         {carpetaFabricante(sistemas, cadena.back().ruta, tipo), biblioteca}) {
      if (fab.empty()) continue;
      auto f = fabricantes.find(fab);
      if (f == fabricantes.end()) f = fabricantes.emplace(fab, nombresDeFabricante(fab)).first;
      auto it = f->second.find(padre);
      if (it == f->second.end()) continue;
      rutaPadre = it->second;
      break;
    }
    if (rutaPadre.empty()) {
      if (!indice) indice = indiceNombres(exe, tipo);
      auto it = indice->find(padre);
      if (it == indice->end())
        return Resultado<std::string>::fallo("Falta el perfil base \"" + padre +
                                             "\" de Orca (¿lo borraste o es de otra versión?)");
      rutaPadre = it->second;
    }
    std::optional<json> datos = leerObjeto(rutaPadre, -1);
    if (!datos)
      return Resultado<std::string>::fallo("El perfil base \"" + padre + "\" está dañado");
    cadena.push_back(Eslabon{std::move(*datos), rutaPadre});
  }

  // Del ancestro más lejano al perfil mismo: la definición más cercana gana.
  json plano = json::object();
  for (auto e = cadena.rbegin(); e != cadena.rend(); ++e)
    for (auto it = e->datos.begin(); it != e->datos.end(); ++it) plano[it.key()] = it.value();
  plano.erase("inherits");
  std::string nombre = textoDe(cadena.front().datos, "name");
  plano["name"] = nombre.empty() ? sinJson(ruta) : nombre;
  plano["from"] = "User";

  std::string salida =
      (fs::path(carpeta) / (tipo + "-" + safeName(fs::path(ruta).filename().string()))).string();
  Error e = guardarPerfil(salida, plano.dump(2, ' ', false, json::error_handler_t::replace));
  if (!e.ok()) return Resultado<std::string>::fallo(e.error());
  return salida;
}
