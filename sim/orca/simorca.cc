#include "sim/orca/simorca.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/util.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Códigos de salida de la línea de comandos de OrcaSlicer (negativos, como los da exit()).
constexpr int kArchivoNoEsta = -3;
constexpr int kParametros = -2;
constexpr int kConfigMala = -5;
constexpr int kExport3mf = -13;
constexpr const char* kVersion = "2.3.1";
constexpr const char* kColorOrca = "#F2754E";  // el color por omisión de Orca

std::string entorno(const char* nombre) {
  const char* v = std::getenv(nombre);
  return v != nullptr ? std::string(v) : std::string();
}

// Una línea del registro de Orca (boost::log), a la salida de error como hace el programa.
void registro(const char* nivel, const std::string& texto) {
  auto ahora = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(ahora);
  int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(ahora.time_since_epoch()).count() %
      1000000;
  struct tm tm {};
  localtime_r(&t, &tm);
  char fecha[64];
  std::strftime(fecha, sizeof fecha, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(stderr, "[%s.%06lld] [0x%016llx] [%s]\t%s\n", fecha, static_cast<long long>(us),
               static_cast<unsigned long long>(getpid()), nivel, texto.c_str());
  std::fflush(stderr);
}

int salirCon(int codigo) {
  registro("error", formato("run found error, return %d, exit...", codigo));
  return codigo;
}

// Primer valor de una opción: el texto, o el primer texto de una lista.
std::string opcion(const json& j, const char* clave, const std::string& omision = "") {
  auto it = j.find(clave);
  if (it == j.end()) return omision;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array() && !it->empty() && (*it)[0].is_string()) return (*it)[0].get<std::string>();
  return omision;
}

// El color en uso: el del perfil, el que el perfil propone, o el de Orca.
std::string colorDe(const json& filamento) {
  std::string c = opcion(filamento, "filament_colour");
  if (c.empty()) c = opcion(filamento, "default_filament_colour");
  return c.empty() ? kColorOrca : c;
}

double numero(const json& j, const char* clave, double omision) {
  double x = 0;
  std::string s = opcion(j, clave);
  if (!s.empty() && s.back() == '%') return omision;
  return leerReal(s, x) ? x : omision;
}

bool esNumero(const std::string& s) {
  double x = 0;
  return leerReal(s, x);
}

// Texto de una lista como lo escribe Orca: entre comillas si está vacío o lleva espacios, ";" o
// comillas.
std::string citar(const std::string& s) {
  if (!s.empty() && s.find_first_of(" ;\"") == std::string::npos) return s;
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r + "\"";
}

// Valor de una opción en el bloque de configuración: listas de números con ",", de textos con
// ";", y los saltos de línea escritos como "\n".
std::string valorConfig(const json& v) {
  auto plano = [](const std::string& s) {
    std::string r;
    for (char c : s) {
      if (c == '\n') {
        r += "\\n";
      } else if (c != '\r') {
        r += c;
      }
    }
    return r;
  };
  if (v.is_string()) return plano(v.get<std::string>());
  if (v.is_array()) {
    bool numeros = true;
    std::vector<std::string> partes;
    for (const json& e : v) {
      std::string s = e.is_string() ? e.get<std::string>() : e.dump();
      numeros = numeros && esNumero(s);
      partes.push_back(plano(s));
    }
    std::string r;
    for (size_t i = 0; i < partes.size(); ++i) {
      if (i > 0) r += numeros ? "," : ";";
      r += numeros ? partes[i] : citar(partes[i]);
    }
    return r;
  }
  return v.dump();
}

// Claves que describen al perfil y que Orca no escribe en el bloque de configuración.
bool esDelPerfil(const std::string& k) {
  static const char* const claves[] = {"name",
                                       "from",
                                       "type",
                                       "inherits",
                                       "instantiation",
                                       "setting_id",
                                       "version",
                                       "is_custom_defined",
                                       "renamed_from",
                                       "description",
                                       "filament_id",
                                       "compatible_printers",
                                       "compatible_printers_condition",
                                       "compatible_prints",
                                       "compatible_prints_condition"};
  for (const char* c : claves)
    if (k == c) return true;
  return false;
}

// Todas las opciones de los tres perfiles, con los nombres de los perfiles y el color en uso.
json opciones(const json& maquina, const json& proceso, const json& filamento) {
  json todo = json::object();
  for (const json* p : {&maquina, &proceso, &filamento})
    for (auto it = p->begin(); it != p->end(); ++it)
      if (!esDelPerfil(it.key())) todo[it.key()] = it.value();
  todo["printer_settings_id"] = opcion(maquina, "name");
  todo["print_settings_id"] = opcion(proceso, "name");
  todo["filament_settings_id"] = json::array({opcion(filamento, "name")});
  std::string color = colorDe(filamento);
  todo["filament_colour"] = json::array({color});
  if (opcion(filamento, "default_filament_colour").empty())
    todo["default_filament_colour"] = json::array({color});
  return todo;
}

std::string fechaOrca() {
  std::time_t t = std::time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d at %H:%M:%S", &tm);
  return buf;
}

// Final de una placa de Bambu Lab A1: apaga todo, devuelve el filamento al AMS, baja la cama,
// toca la melodía de fin y suelta los motores.
constexpr const char* kFinBambu = R"(M140 S0 ; turn off bed
M106 S0 ; turn off fan
M106 P2 S0 ; turn off remote part cooling fan
M106 P3 S0 ; turn off chamber cooling fan

; pull back filament to AMS
M620 S255
G1 X267 F15000
T255
G1 X-28.5 F18000
G1 X-48.2 F3000
G1 X-28.5 F18000
G1 X-48.2 F3000
M621 S255

M104 S0 ; turn off hotend

M400 ; wait all motion done
M17 S
M17 Z0.4 ; lower z motor current to reduce impact if there is something in the bottom

    G1 Z{Z1} F600
    G1 Z{Z2}

M400 P100
M17 R ; restore z current

G90
G1 X-48 Y180 F3600
M73 P100 R0

M220 S100  ; Reset feedrate magnitude
M201.2 K1.0 ; Reset acc magnitude
M73.2   R1.0 ;Reset left time magnitude
M1002 set_gcode_claim_speed_level : 0

;=====printer finish  sound=========
M17
M400 S1
M1006 S1
M1006 A0 B20 L100 C37 D20 M40 E42 F20 N60
M1006 A0 B10 L100 C44 D10 M60 E44 F10 N60
M1006 A44 B20 L100 C39 D20 M60 E48 F20 N60
M1006 W
;=====printer finish  sound=========

M400
M18 X Y Z

M73 P100 R0
)";

constexpr const char* kFinComun = R"(M106 S0 ; disable fan
;TYPE:Custom
; filament end gcode 
M140 S0 ; turn off heatbed
M104 S0 ; turn off temperature
M107 ; turn off fan
M84 X Y E ; disable motors
M73 P100 R0
)";

std::string reemplazar(std::string s, const std::string& marca, const std::string& valor) {
  for (size_t i = s.find(marca); i != std::string::npos; i = s.find(marca, i + valor.size()))
    s.replace(i, marca.size(), valor);
  return s;
}

// Cuerpo: capas de un cuadrado que crece con el modelo, con el progreso M73 de Orca.
std::string cuerpo(const EstimadoOrca& e, double capa) {
  std::string r;
  const int64_t totalMin = (e.segundos + 59) / 60;
  const double lado = 10 + std::fmod(e.mm, 30.0);
  const double ePorLado = e.mm / std::max(1, e.capas) / 4;
  for (int i = 0; i < e.capas; ++i) {
    double z = capa * (i + 1);
    int pct = static_cast<int>(100.0 * i / e.capas);
    r += formato("M73 P%d R%lld\n", pct, static_cast<long long>(totalMin - totalMin * i / e.capas));
    r += ";LAYER_CHANGE\n";
    r += formato(";Z:%.2f\n;HEIGHT:%.2f\n", z, capa);
    r += formato("G1 Z%.2f F720\n", z);
    r += "; FEATURE: Outer wall\n";
    r += formato("G1 X%.3f Y%.3f E%.5f\n", 100 + lado, 100.0, ePorLado);
    r += formato("G1 X%.3f Y%.3f E%.5f\n", 100 + lado, 100 + lado, ePorLado);
    r += formato("G1 X%.3f Y%.3f E%.5f\n", 100.0, 100 + lado, ePorLado);
    r += formato("G1 X%.3f Y%.3f E%.5f\n", 100.0, 100.0, ePorLado);
  }
  return r;
}

std::string leer(const std::string& ruta, bool& ok) {
  std::ifstream f(ruta, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  ok = static_cast<bool>(f);
  return ss.str();
}

bool escribir(const std::string& ruta, const std::string& datos) {
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f << datos;
  return static_cast<bool>(f);
}

// Las pruebas miran estos avisos mientras el programa corre: nunca tienen que verse a medias.
void avisar(const std::string& ruta, const std::string& datos) {
  const std::string tmp = ruta + ".tmp";
  if (escribir(tmp, datos)) std::rename(tmp.c_str(), ruta.c_str());
}

// Un perfil del puente tiene que venir ya aplanado: Orca no busca padres de un archivo suelto.
int cargarPerfil(const std::string& ruta, const char* tipo, json& salida) {
  bool ok = false;
  std::string texto = leer(ruta, ok);
  if (!ok) {
    registro("error", "can not find config file " + ruta);
    return kArchivoNoEsta;
  }
  json j = json::parse(texto, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    registro("error", "load config file " + ruta + " failed, reason: invalid json");
    return kConfigMala;
  }
  std::string hereda = opcion(j, "inherits");
  if (!hereda.empty()) {
    registro("error", "config file " + ruta + " inherits from \"" + hereda +
                          "\", which is not a system preset loaded here");
    return kConfigMala;
  }
  std::string desde = opcion(j, "from");
  if (desde != "User") {
    registro("error", "config file " + ruta + " has invalid from \"" + desde + "\"");
    return kConfigMala;
  }
  std::string t = opcion(j, "type");
  if (!t.empty() && t != tipo) {
    registro("error", "config file " + ruta + " has type " + t + ", expected " + tipo);
    return kConfigMala;
  }
  salida = std::move(j);
  return 0;
}

int64_t entero(const std::string& s, int64_t omision) {
  char* fin = nullptr;
  long long v = std::strtoll(s.c_str(), &fin, 10);
  return (fin != s.c_str() && *fin == '\0') ? v : omision;
}

bool agregar(zip_t* z, const std::string& nombre, const std::string& datos, bool comprimir) {
  zip_source_t* s = zip_source_buffer(z, datos.data(), datos.size(), 0);
  if (s == nullptr) return false;
  zip_int64_t i = zip_file_add(z, nombre.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (i < 0) {
    zip_source_free(s);
    return false;
  }
  zip_set_file_compression(z, static_cast<zip_uint64_t>(i),
                           comprimir ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  return true;
}

std::string mayusculas(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Proyecto 3MF con la placa laminada, como lo exporta Orca para una Bambu.
bool escribir3mf(const std::string& ruta, const std::string& modelo, const std::string& gcode,
                 const EstimadoOrca& e, const json& ajustes, const std::string& tipo,
                 const std::string& color) {
  int err = 0;
  zip_t* z = zip_open(ruta.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return false;
  // Los buffers tienen que vivir hasta zip_close.
  std::vector<std::pair<std::string, std::string>> entradas = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n <Default "
       "Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n <Default "
       "Extension=\"model\" "
       "ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/>\n <Default "
       "Extension=\"gcode\" ContentType=\"text/x.gcode\"/>\n</Types>\n"},
      {"3D/3dmodel.model",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" xml:lang=\"en-US\" "
       "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">\n <metadata "
       "name=\"Application\">OrcaSlicer-" +
           std::string(kVersion) + "</metadata>\n <metadata name=\"Title\">" +
           fs::path(modelo).stem().string() +
           "</metadata>\n <resources>\n </resources>\n <build/>\n</model>\n"},
      {"Metadata/project_settings.config",
       ajustes.dump(4, ' ', false, json::error_handler_t::replace)},
      {"Metadata/plate_1.gcode.md5", mayusculas(md5hex(gcode))},
      {"Metadata/plate_1.gcode", gcode},
      {"Metadata/slice_info.config",
       formato("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <header>\n    "
               "<header_item key=\"X-BBL-Client-Type\" value=\"slicer\"/>\n    <header_item "
               "key=\"X-BBL-Client-Version\" value=\"%s\"/>\n  </header>\n  <plate>\n    "
               "<metadata key=\"index\" value=\"1\"/>\n    <metadata key=\"prediction\" "
               "value=\"%lld\"/>\n    <metadata key=\"weight\" value=\"%.2f\"/>\n    <filament "
               "id=\"1\" type=\"%s\" color=\"%s\" used_m=\"%.2f\" used_g=\"%.2f\" />\n  "
               "</plate>\n</config>\n",
               kVersion, static_cast<long long>(e.segundos), e.gramos, tipo.c_str(), color.c_str(),
               e.mm / 1000, e.gramos)},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n <Relationship "
       "Target=\"/3D/3dmodel.model\" Id=\"rel-1\" "
       "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/>\n</"
       "Relationships>\n"},
  };
  for (const auto& [nombre, datos] : entradas) {
    if (!agregar(z, nombre, datos, true)) {
      zip_discard(z);
      return false;
    }
  }
  return zip_close(z) == 0;
}

void dormirParaSiempre() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

std::string duracionOrca(int64_t segundos) {
  int64_t d = segundos / 86400, h = segundos / 3600 % 24, m = segundos / 60 % 60, s = segundos % 60;
  auto ll = [](int64_t x) { return static_cast<long long>(x); };
  if (d > 0) return formato("%lldd %lldh %lldm %llds", ll(d), ll(h), ll(m), ll(s));
  if (h > 0) return formato("%lldh %lldm %llds", ll(h), ll(m), ll(s));
  if (m > 0) return formato("%lldm %llds", ll(m), ll(s));
  return formato("%llds", ll(s));
}

EstimadoOrca estimarOrca(int64_t bytesModelo, const json& proceso, const json& filamento) {
  EstimadoOrca e;
  const int64_t kb = std::max<int64_t>(1, bytesModelo / 1024);
  const double capa = numero(proceso, "layer_height", 0.2);
  e.alto = std::min(250.0, 2.0 + static_cast<double>(kb) / 4);
  e.capas = std::max(1, static_cast<int>(std::lround(e.alto / (capa > 0 ? capa : 0.2))));
  e.segundos = 240 + kb * 36;
  const double densidad = numero(filamento, "filament_density", 1.24);
  const double diametro = numero(filamento, "filament_diameter", 1.75);
  e.gramos = redondear(0.5 + static_cast<double>(kb) * 0.12, 2);
  e.cm3 = redondear(densidad > 0 ? e.gramos / densidad : e.gramos, 2);
  const double seccion = std::numbers::pi * diametro * diametro / 4;  // mm²
  e.mm = redondear(e.cm3 * 1000 / seccion, 2);
  e.costo = redondear(e.gramos / 1000 * numero(filamento, "filament_cost", 0), 2);
  return e;
}

std::string gcodeOrca(int64_t bytesModelo, const json& maquina, const json& proceso,
                      const json& filamento, bool bambu) {
  EstimadoOrca e = estimarOrca(bytesModelo, proceso, filamento);
  const double capa = numero(proceso, "layer_height", 0.2);
  const double densidad = numero(filamento, "filament_density", 1.24);
  const double diametro = numero(filamento, "filament_diameter", 1.75);
  const int64_t primera = std::min<int64_t>(e.segundos, 90 + e.segundos / 40);
  const int64_t preparar = bambu ? 384 : 0;  // el inicio de una Bambu (calibración, purga)
  const int64_t total = e.segundos + preparar;

  const json todo = opciones(maquina, proceso, filamento);
  std::string config = "; CONFIG_BLOCK_START\n";
  for (auto it = todo.begin(); it != todo.end(); ++it)
    config += "; " + it.key() + " = " + valorConfig(it.value()) + "\n";
  config += "; CONFIG_BLOCK_END\n";

  std::string g = "; HEADER_BLOCK_START\n";
  g += "; generated by OrcaSlicer " + std::string(kVersion) + " on " + fechaOrca() + "\n";
  if (bambu) {
    g += "; model printing time: " + duracionOrca(e.segundos) +
         "; total estimated time: " + duracionOrca(total) + "\n";
    g += "; estimated first layer printing time (normal mode) = " + duracionOrca(primera) + "\n";
  }
  g += formato("; total layer number: %d\n", e.capas);
  if (bambu) g += "; model label id: 15\n";
  g += "; filament_density: " + numeroTexto(densidad) + "\n";
  g += "; filament_diameter: " + numeroTexto(diametro) + "\n";
  g += formato("; max_z_height: %.2f\n", e.alto);
  g += "; HEADER_BLOCK_END\n\n";
  if (bambu) g += config + "\n";
  const std::string ancho = "0.45mm";
  for (const char* que : {"external perimeters", "perimeters", "infill", "solid infill"})
    g += "; " + std::string(que) + " extrusion width = " + ancho + "\n";
  g += "; top infill extrusion width = 0.40mm\n\n";
  g += "; EXECUTABLE_BLOCK_START\n";
  g += formato("M73 P0 R%lld\n", static_cast<long long>((total + 59) / 60));
  if (bambu) {
    g += "M201 X12000 Y12000 Z1500 E5000\nM203 X500 Y500 Z30 E30\nM204 P12000 R5000 T12000\n";
    g += "; FEATURE: Custom\n;===== machine: A1 =========================\nG392 S0\nM9833.2\n";
  } else {
    g += ";TYPE:Custom\nG90 ; use absolute coordinates\nM83 ; extruder relative mode\n";
    g += "G28 ; home all axis\n";
  }
  g += "; start printing object, unique label id: 15\n";
  g += cuerpo(e, capa > 0 ? capa : 0.2);
  g += "; stop printing object, unique label id: 15\n";
  if (bambu) {
    std::string fin = reemplazar(kFinBambu, "{Z1}", formato("%.1f", e.alto + 100));
    g += reemplazar(fin, "{Z2}", formato("%.1f", e.alto + 98));
  } else {
    g += kFinComun;
  }
  g += "; EXECUTABLE_BLOCK_END\n\n";
  g += formato("; filament used [mm] = %.2f\n", e.mm);
  g += formato("; filament used [cm3] = %.2f\n", e.cm3);
  if (densidad > 0) {
    g += formato("; filament used [g] = %.2f\n", e.gramos);
    g += formato("; filament cost = %.2f\n", e.costo);
    g += formato("; total filament used [g] = %.2f\n", e.gramos);
    g += formato("; total filament cost = %.2f\n", e.costo);
  }
  if (!bambu) {
    g += formato("; total layers count = %d\n", e.capas);
    g += "; estimated printing time (normal mode) = " + duracionOrca(total) + "\n";
    g += "; estimated first layer printing time (normal mode) = " + duracionOrca(primera) + "\n";
    g += "\n" + config;
  }
  return g;
}

int simOrca(const std::vector<std::string>& args) {
  if (std::string ruta = entorno("QUOBEL_SIM_ORCA_ARGS"); !ruta.empty())
    avisar(ruta, json(args).dump());
  std::string pids = std::to_string(getpid()) + "\n";
  if (entorno("QUOBEL_SIM_ORCA_NIETO") == "1") {
    pid_t nieto = fork();
    if (nieto == 0) {
      // Hereda la salida estándar y la de error y no la suelta; con un tope, para que una prueba
      // que falla no deje procesos para siempre.
      std::this_thread::sleep_for(std::chrono::minutes(2));
      _exit(0);
    }
    if (nieto > 0) pids += std::to_string(nieto) + "\n";
  }
  if (std::string ruta = entorno("QUOBEL_SIM_ORCA_PID"); !ruta.empty()) avisar(ruta, pids);
  if (std::string ruta = entorno("QUOBEL_SIM_ORCA_ESPERA"); !ruta.empty()) {
    auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(ruta) && std::chrono::steady_clock::now() < fin)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  registro("info",
           formato("OrcaSlicer %s: command line with %zu arguments", kVersion, args.size()));
  // Ruido fijo (sin hora) para que las pruebas sepan qué líneas esperar, con líneas en blanco
  // entre medio y repartido entre las dos salidas.
  int64_t ruido = entero(entorno("QUOBEL_SIM_ORCA_RUIDO"), 0);
  for (int64_t i = 1; i <= ruido; ++i) {
    std::FILE* f = i % 2 == 1 ? stdout : stderr;
    std::fprintf(f, "ruido %lld/%lld\n   \n", static_cast<long long>(i),
                 static_cast<long long>(ruido));
    std::fflush(f);
  }
  if (entorno("QUOBEL_SIM_ORCA_SENAL") == "1") ::kill(getpid(), SIGKILL);
  if (entorno("QUOBEL_SIM_ORCA_CUELGA") == "1") dormirParaSiempre();
  if (std::string falla = entorno("QUOBEL_SIM_ORCA_FALLA"); !falla.empty()) {
    int64_t c = entero(falla, 1);
    std::fprintf(stderr, "[error] slicing failed: the object is outside of the printable area\n");
    return static_cast<int>(c);
  }

  // Línea de comandos: el modelo (sin guion) y las opciones que usa el puente.
  std::string modelo, ajustes, filamentos, carpeta, tresmf;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto valor = [&](std::string& destino) {
      if (i + 1 >= args.size()) return false;
      destino = args[++i];
      return true;
    };
    std::string descarte;
    bool ok = true;
    if (a == "--load-settings") {
      ok = valor(ajustes);
    } else if (a == "--load-filaments") {
      ok = valor(filamentos);
    } else if (a == "--outputdir") {
      ok = valor(carpeta);
    } else if (a == "--export-3mf") {
      ok = valor(tresmf);
    } else if (a == "--arrange" || a == "--orient" || a == "--slice") {
      ok = valor(descarte);
    } else if (a.rfind("--", 0) == 0) {
      registro("error", "unknown option " + a);
      return salirCon(kParametros);
    } else {
      modelo = a;
    }
    if (!ok) {
      registro("error", "option " + a + " needs a value");
      return salirCon(kParametros);
    }
  }
  if (modelo.empty()) {
    registro("error", "no input file");
    return salirCon(kParametros);
  }
  bool leido = false;
  std::string datosModelo = leer(modelo, leido);
  if (!leido) {
    registro("error", "can not find file " + modelo);
    return salirCon(kArchivoNoEsta);
  }
  size_t pc = ajustes.find(';');
  if (pc == std::string::npos || filamentos.empty()) {
    registro("error", "--load-settings needs a machine and a process file, --load-filaments one");
    return salirCon(kParametros);
  }
  json maquina, proceso, filamento;
  if (int c = cargarPerfil(ajustes.substr(0, pc), "machine", maquina); c != 0) return salirCon(c);
  if (int c = cargarPerfil(ajustes.substr(pc + 1), "process", proceso); c != 0) return salirCon(c);
  if (int c = cargarPerfil(filamentos, "filament", filamento); c != 0) return salirCon(c);
  if (carpeta.empty()) carpeta = ".";

  registro("info", "slicing plate 1 of " + fs::path(modelo).filename().string());
  if (entorno("QUOBEL_SIM_ORCA_VACIO") == "1") {
    registro("warning", "nothing to slice on plate 1");
    return 0;
  }
  const bool bambu = opcion(maquina, "printer_model").rfind("Bambu Lab", 0) == 0;
  const int64_t bytes = static_cast<int64_t>(datosModelo.size());
  std::string gcode = gcodeOrca(bytes, maquina, proceso, filamento, bambu);
  // Como el de verdad, --outputdir va delante de lo que nombre --export-3mf, aunque sea una ruta
  // absoluta: "/tmp/x" y "/tmp/x/p.3mf" dan "/tmp/x//tmp/x/p.3mf", que no existe.
  if (!tresmf.empty()) tresmf = carpeta + "/" + tresmf;
  if (!tresmf.empty() && entorno("QUOBEL_SIM_ORCA_SIN3MF") != "1") {
    const json todo = opciones(maquina, proceso, filamento);
    EstimadoOrca e = estimarOrca(bytes, proceso, filamento);
    if (!escribir3mf(tresmf, modelo, gcode, e, todo, opcion(filamento, "filament_type", "PLA"),
                     colorDe(filamento))) {
      registro("error", "export 3mf " + tresmf + " failed");
      return salirCon(kExport3mf);
    }
    registro("info", "exported " + tresmf);
    return 0;
  }
  std::string salida = (fs::path(carpeta) / (fs::path(modelo).stem().string() + ".gcode")).string();
  if (!escribir(salida, gcode)) {
    registro("error", "export gcode " + salida + " failed");
    return salirCon(kParametros);
  }
  registro("info", "exported " + salida);
  return 0;
}
