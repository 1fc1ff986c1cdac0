#include "eject/expulsion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/temporal.h"
#include "core/util.h"
#include "eject/zip_prueba.h"
#include "slicing/metadatos.h"

using nlohmann::json;

namespace {

const std::string kProyectoReal = std::string(QUOBEL_FUENTES) +
                                  "/tests/datos/fixtures/gcode-3mf/"
                                  "bambustudio-01.07.07.89_x1c-4-colour.gcode.3mf";

std::string leerArchivo(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct EnMemoria {
  std::string bytes;  // lo que se mandaría: el archivo nuevo, o el recibido si no hay bloque
  bool added = false;
  std::string error;
  bool ilegible = false;
};

// conExpulsion sobre un archivo con esos bytes; además revisa que en la carpeta temporal no quede
// nada más que la entrada.
EnMemoria expulsar(std::string_view nombre, const std::string& bytes, const Printer& p) {
  const std::string carpeta =
      (std::filesystem::temp_directory_path() / ("quobel-expulsion-" + std::to_string(::getpid())))
          .string();
  EnMemoria r;
  {
    Resultado<ArchivoTemporal> entrada = ArchivoTemporal::crear(carpeta, ".entrada");
    EXPECT_TRUE(entrada.ok());
    std::ofstream(entrada.valor().ruta(), std::ios::binary) << bytes;
    ConExpulsion c = conExpulsion(nombre, entrada.valor(), p, carpeta);
    r.added = c.added;
    r.error = c.error;
    r.ilegible = c.ilegible;
    EXPECT_EQ(c.added, !c.archivo.vacio());
    r.bytes = c.added ? leerArchivo(c.archivo.ruta()) : bytes;
    size_t archivos = 0;
    for (const auto& e : std::filesystem::directory_iterator(carpeta)) {
      (void)e;
      ++archivos;
    }
    EXPECT_EQ(archivos, c.added ? 2u : 1u) << "quedaron temporales en " << carpeta;
  }
  std::filesystem::remove_all(carpeta);
  return r;
}

Printer impresora(const std::string& tipo, int64_t min, const std::string& gcode,
                  bool activo = true) {
  Printer p;
  p.id = "imp-1";
  p.nombre = "Taller 1";
  p.tipo = tipo;
  Expulsa e;
  e.activo = activo;
  e.probado = true;
  e.min = min;
  e.gcode = gcode;
  p.expulsa = e;
  return p;
}

std::string mayus(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Lo que ve un lector independiente (zipfile de Python) de cada entrada, por nombre y en orden.
struct Descripcion {
  std::vector<std::string> orden;
  std::map<std::string, json> entradas;
  bool sana = false;
};

Descripcion describir(const std::string& zipBytes) {
  Descripcion d;
  char plantilla[] = "/tmp/quobel-zip-XXXXXX";
  const char* dir = mkdtemp(plantilla);
  if (dir == nullptr) return d;
  const std::string ruta = std::string(dir) + "/p.3mf";
  std::ofstream(ruta, std::ios::binary) << zipBytes;
  // El python3 del sistema si está: los intermediarios de versiones tardan en arrancar.
  const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const std::string cmd =
      python + " '" + std::string(QUOBEL_FUENTES) + "/tests/eject/leer_zip.py' '" + ruta + "'";
  std::string salida;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) salida.append(buf, n);
    pclose(f);
  }
  std::filesystem::remove_all(dir);
  json j = json::parse(salida, nullptr, false);
  if (!j.is_object()) return d;
  d.sana = j["malas"].is_null();
  for (const json& e : j["entradas"]) {
    d.orden.push_back(e["nombre"]);
    d.entradas[e["nombre"]] = e;
  }
  return d;
}

// Campos de cabecera que una entrada reemplazada conserva (todo menos CRC, tamaños y datos).
const char* const kCabecera[] = {"metodo", "fecha", "comentario", "extra", "atributos", "sistema"};

// Revisa con el lector independiente que las entradas que no son placas ni sumas quedaron con
// los mismos datos comprimidos y cabecera, y que las reemplazadas guardaron su cabecera.
// Devuelve la descripción del nuevo.
Descripcion revisarCopia(const std::string& viejo, const std::string& nuevo,
                         const std::set<std::string>& reemplazadas) {
  const Descripcion a = describir(viejo);
  const Descripcion b = describir(nuevo);
  EXPECT_FALSE(a.orden.empty()) << "python3 no pudo leer el ZIP original";
  EXPECT_TRUE(b.sana) << "el ZIP nuevo tiene entradas con CRC malo";
  if (b.orden.size() < a.orden.size()) {
    ADD_FAILURE() << "faltan entradas";
    return b;
  }
  for (size_t i = 0; i < a.orden.size(); ++i) {
    const std::string& nombre = a.orden[i];
    SCOPED_TRACE(nombre);
    EXPECT_EQ(b.orden[i], nombre) << "cambió el orden";
    const json& x = a.entradas.at(nombre);
    const json& y = b.entradas.at(nombre);
    for (const char* campo : kCabecera) EXPECT_EQ(x[campo], y[campo]) << campo;
    if (reemplazadas.count(nombre) == 0) {
      EXPECT_EQ(x["comprimido"], y["comprimido"]);
      EXPECT_EQ(x["crc"], y["crc"]);
      EXPECT_EQ(x["extraLocal"], y["extraLocal"]);
    }
  }
  return b;
}

TEST(BloqueExpulsa, KlipperLineaPorLinea) {
  EnMemoria r = expulsar("pieza.gcode", "G28\nG1 X5\n", impresora("klipper", 2, "G1 X10"));
  ASSERT_TRUE(r.added);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.bytes,
            "G28\nG1 X5\n"
            "\n"
            "; ==== quobel: enfriar y expulsar ====\n"
            "M140 S0 ; cama apagada\n"
            "M104 S0 ; boquilla apagada\n"
            "M106 S255 ; ventilador al 100\n"
            "G4 S60 ; enfriando (1/2 min)\n"
            "G4 S60 ; enfriando (2/2 min)\n"
            "M107\n"
            "G1 X10\n"
            "; ==== fin quobel ====\n");
}

TEST(BloqueExpulsa, MinutosVentiladorYMovimientos) {
  struct Caso {
    const char* nombre;
    Printer p;
    std::string esperado;
  };
  const std::string ini =
      "\n; ==== quobel: enfriar y expulsar ====\nM140 S0 ; cama apagada\nM104 S0 ; boquilla "
      "apagada\n";
  std::string sesenta;
  for (int i = 1; i <= 60; ++i) sesenta += formato("G4 S60 ; enfriando (%d/60 min)\n", i);
  const Caso casos[] = {
      {"min 0: el ventilador se prende y se apaga", impresora("octoprint", 0, "G1 Y0"),
       ini + "M106 S255 ; ventilador al 100\nM107\nG1 Y0\n; ==== fin quobel ====\n"},
      {"Bambu usa el ventilador P1", impresora("bambu", 1, "G1 Y0"),
       ini + "M106 P1 S255 ; ventilador al 100\nG4 S60 ; enfriando (1/1 min)\nM106 P1 S0\nG1 "
             "Y0\n; ==== fin quobel ====\n"},
      {"más de 60 se corta a 60", impresora("prusalink", 500, "G1 Y0"),
       ini + "M106 S255 ; ventilador al 100\n" + sesenta + "M107\nG1 Y0\n; ==== fin quobel ====\n"},
      {"negativo es 0", impresora("klipper", -3, "G1 Y0"),
       ini + "M106 S255 ; ventilador al 100\nM107\nG1 Y0\n; ==== fin quobel ====\n"},
      {"movimientos recortados, saltos internos intactos",
       impresora("klipper", 0, " \n G1 X1\r\nG1 Y2 \n\n"),
       ini + "M106 S255 ; ventilador al 100\nM107\nG1 X1\r\nG1 Y2\n; ==== fin quobel ====\n"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(bloqueExpulsa(c.p), c.esperado);
  }
}

TEST(ConExpulsion, SinBloqueCuandoNoTocaOElArchivoNoEsDeG) {
  Printer sinAjustes = impresora("klipper", 1, "G1 X1");
  sinAjustes.expulsa.reset();
  struct Caso {
    const char* nombre;
    const char* archivo;
    Printer p;
  };
  const Caso casos[] = {
      {"sin ajustes", "a.gcode", sinAjustes},
      {"apagada", "a.gcode", impresora("klipper", 1, "G1 X1", false)},
      {"movimientos vacíos", "a.gcode", impresora("klipper", 1, " \n\t ")},
      {"bgcode", "a.bgcode", impresora("klipper", 1, "G1 X1")},
      {"modelo", "a.stl", impresora("klipper", 1, "G1 X1")},
      {"3mf sin placas", "a.3mf", impresora("bambu", 1, "G1 X1")},
  };
  const std::string sinPlacas = prueba::armarZip({{"3D/3dmodel.model", "<model/>"}});
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const std::string datos = std::string(c.archivo) == "a.3mf" ? sinPlacas : "G1 X0\n";
    EnMemoria r = expulsar(c.archivo, datos, c.p);
    EXPECT_FALSE(r.added);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.bytes, datos);
  }
}

// Las Bambu no ejecutan lo que sigue a "; EXECUTABLE_BLOCK_END": el bloque va antes de la última.
TEST(ConExpulsion, GcodeConFinEjecutable) {
  const Printer p = impresora("bambu", 0, "G1 Y0");
  const std::string b = bloqueExpulsa(p);
  struct Caso {
    const char* archivo;
    std::string entrada;
    std::string esperado;
  };
  const Caso casos[] = {
      {"a.gcode", "G1\n; EXECUTABLE_BLOCK_END\n\n", "G1\n" + b + "; EXECUTABLE_BLOCK_END\n\n"},
      {"a.GCO", "G1\r\n; EXECUTABLE_BLOCK_END \t\r\nM400\r\n",
       "G1\r\n" + b + "; EXECUTABLE_BLOCK_END \t\r\nM400\r\n"},
      {"a.g", "; EXECUTABLE_BLOCK_END\nG1\n; EXECUTABLE_BLOCK_END",
       "; EXECUTABLE_BLOCK_END\nG1\n" + b + "; EXECUTABLE_BLOCK_END"},
      {"a.gcode", "; EXECUTABLE_BLOCK_END", b + "; EXECUTABLE_BLOCK_END"},
      // Solo cuenta la línea exacta.
      {"a.gcode", "G1\n  ; EXECUTABLE_BLOCK_END\n", "G1\n  ; EXECUTABLE_BLOCK_END\n" + b},
      {"a.gcode", "G1\n; EXECUTABLE_BLOCK_END_2\n", "G1\n; EXECUTABLE_BLOCK_END_2\n" + b},
      {"a.gcode", "G1\n; EXECUTABLE_BLOCK_END x\n", "G1\n; EXECUTABLE_BLOCK_END x\n" + b},
      {"a.gcode", "G1 X1", "G1 X1" + b},
      {"a.gcode", "", b},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.entrada);
    EnMemoria r = expulsar(c.archivo, c.entrada, p);
    EXPECT_TRUE(r.added);
    EXPECT_EQ(r.bytes, c.esperado);
  }
}

// Un G-code real de OrcaSlicer para una Ender-3: su G-code de fin apaga los motores (M84) antes de
// "; EXECUTABLE_BLOCK_END", y después vienen las estadísticas y el bloque de configuración. El
// bloque entra justo antes de esa marca, o sea después del M84: por eso los movimientos de una
// Klipper tienen que empezar con G28 (Klipper no mueve ejes sin referencia).
TEST(ConExpulsion, GcodeRealDeOrcaParaEnder3) {
  const std::string base = std::string(QUOBEL_FUENTES) +
                           "/tests/datos/fixtures/gcode-headers/"
                           "orcaslicer-2.3.1-alpha_ender3-generic_lightning";
  const std::string g = leerArchivo(base + ".head.gcode") + leerArchivo(base + ".tail.gcode");
  const std::string marca = "\n; EXECUTABLE_BLOCK_END\n";
  const size_t corte = g.rfind(marca);
  ASSERT_NE(corte, std::string::npos);
  const std::string antes = g.substr(0, corte + 1);
  ASSERT_TRUE(antes.ends_with("M84 X Y E ; disable motors\nM73 P100 R0\n"));

  for (const char* tipo : {"octoprint", "klipper"}) {
    SCOPED_TRACE(tipo);
    const Printer p = impresora(tipo, 1, "G28 X Y\nG1 Y220 F3000");
    EnMemoria r = expulsar("lightning.gcode", g, p);
    ASSERT_TRUE(r.added);
    // Lo que sigue a la marca (peso, tiempo, configuración) queda igual, al final del archivo.
    EXPECT_EQ(r.bytes, antes + bloqueExpulsa(p) + g.substr(corte + 1));
  }
}

struct ProyectoDosPlacas {
  const char* nombre;
  const char* md5Viejo1;  // nullptr: sin entrada de suma
  const char* md5Viejo2;
  bool minusculas1;
  bool minusculas2;
};

TEST(ConExpulsion, ProyectoDeDosPlacas) {
  const std::string placa1 = "; HEADER\nG1 X1\n; EXECUTABLE_BLOCK_END\n";
  std::string placa2;
  for (int i = 0; i < 2000; ++i) placa2 += formato("G1 X%d Y%d E0.5\n", i % 250, i % 200);
  const ProyectoDosPlacas casos[] = {
      {"sumas en minúsculas", "0123456789abcdef0123456789abcdef",
       "00000000000000000000000000000000", true, true},
      {"sumas en mayúsculas", "0123456789ABCDEF0123456789ABCDEF",
       "0123456789ABCDEF0123456789ABCDEF", false, false},
      {"placa 2 sin suma", "ffffffffffffffffffffffffffffffff", nullptr, true, false},
  };
  const Printer p = impresora("bambu", 1, "G1 Y256\nG1 Y0");
  const std::string b = bloqueExpulsa(p);
  for (const ProyectoDosPlacas& c : casos) {
    SCOPED_TRACE(c.nombre);
    std::vector<prueba::Entrada> entradas = {
        {"[Content_Types].xml", "<Types/>"},
        {"3D/3dmodel.model", std::string(5000, 'v'), true, "malla", "\x01\x02\x03", 0100644},
        {"Metadata/plate_1.png", std::string(3000, '\x89'), false},
        {"Metadata/plate_1.gcode", placa1, true, "placa uno", "", 0100600, 1500000000},
        {"Metadata/plate_1.gcode.md5", c.md5Viejo1, true},
        {"Metadata/plate_2.gcode", placa2, false, "", "xyz", 0, 1600000000},
    };
    if (c.md5Viejo2) entradas.push_back({"Metadata/plate_2.gcode.md5", c.md5Viejo2, false});
    entradas.push_back({"Metadata/slice_info.config", "<config/>", true});
    const std::string viejo = prueba::armarZip(entradas);
    ASSERT_FALSE(viejo.empty());

    EnMemoria r = expulsar("Pieza.gcode.3MF", viejo, p);
    ASSERT_TRUE(r.added) << r.error;
    EXPECT_EQ(r.error, "");

    std::string g1, g2, s1, s2;
    ASSERT_TRUE(prueba::leerDeZip(r.bytes, "Metadata/plate_1.gcode", g1));
    ASSERT_TRUE(prueba::leerDeZip(r.bytes, "Metadata/plate_2.gcode", g2));
    ASSERT_TRUE(prueba::leerDeZip(r.bytes, "Metadata/plate_1.gcode.md5", s1));
    ASSERT_TRUE(prueba::leerDeZip(r.bytes, "Metadata/plate_2.gcode.md5", s2));
    EXPECT_EQ(g1, "; HEADER\nG1 X1\n" + b + "; EXECUTABLE_BLOCK_END\n");
    EXPECT_EQ(g2, placa2 + b);
    EXPECT_EQ(s1, c.minusculas1 ? md5hex(g1) : mayus(md5hex(g1)));
    EXPECT_EQ(s2, c.minusculas2 ? md5hex(g2) : mayus(md5hex(g2)));

    const Descripcion d = revisarCopia(viejo, r.bytes,
                                       {"Metadata/plate_1.gcode", "Metadata/plate_1.gcode.md5",
                                        "Metadata/plate_2.gcode", "Metadata/plate_2.gcode.md5"});
    if (!c.md5Viejo2) {
      ASSERT_EQ(d.orden.size(), entradas.size() + 1);
      EXPECT_EQ(d.orden.back(), "Metadata/plate_2.gcode.md5");
      EXPECT_EQ(d.entradas.at("Metadata/plate_2.gcode.md5")["metodo"], 8)
          << "se agrega con Deflate";
    }
  }
}

// El proyecto real de BambuStudio: su placa termina en "; EXECUTABLE_BLOCK_END" y su suma está en
// mayúsculas; todo lo demás (miniaturas, ajustes, modelo) debe quedar byte por byte igual.
TEST(ConExpulsion, ProyectoRealDeBambuStudio) {
  const std::string viejo = leerArchivo(kProyectoReal);
  ASSERT_FALSE(viejo.empty());
  std::string placaVieja;
  ASSERT_TRUE(prueba::leerDeZip(viejo, "Metadata/plate_1.gcode", placaVieja));
  const Printer p = impresora("bambu", 3, "G1 Z30 F1200\nG1 Y0 F1500");

  EnMemoria r = expulsar("Xmas Pud.gcode.3mf", viejo, p);
  ASSERT_TRUE(r.added) << r.error;

  const size_t fin = placaVieja.rfind("; EXECUTABLE_BLOCK_END\n");
  ASSERT_NE(fin, std::string::npos);
  std::string esperada = placaVieja;
  esperada.insert(fin, bloqueExpulsa(p));
  std::string placa, suma;
  ASSERT_TRUE(prueba::leerDeZip(r.bytes, "Metadata/plate_1.gcode", placa));
  ASSERT_TRUE(prueba::leerDeZip(r.bytes, "Metadata/plate_1.gcode.md5", suma));
  EXPECT_EQ(placa, esperada);
  EXPECT_EQ(placa.substr(placa.size() - 24), "; EXECUTABLE_BLOCK_END\n\n");
  EXPECT_EQ(suma, mayus(md5hex(esperada)));

  const Descripcion d =
      revisarCopia(viejo, r.bytes, {"Metadata/plate_1.gcode", "Metadata/plate_1.gcode.md5"});
  EXPECT_EQ(d.orden.size(), 15u);
}

TEST(ConExpulsion, ProyectoIlegibleDaSuFraseYSeMarca) {
  const std::string real = leerArchivo(kProyectoReal);
  // Una placa guardada sin comprimir con un byte cambiado: su CRC ya no coincide.
  std::string crcMalo = prueba::armarZip(
      {{"3D/3dmodel.model", "<model/>"}, {"Metadata/plate_1.gcode", "G1 X1\nG1 Y1\n", false}});
  crcMalo[crcMalo.find("G1 Y1")] = 'M';
  struct Caso {
    const char* nombre;
    std::string bytes;
    const char* frase;
  };
  const Caso casos[] = {
      {"no es ZIP", "esto no es un proyecto",
       "No se pudo abrir el proyecto 3MF: no es un archivo ZIP."},
      {"vacío", "", "No se pudo abrir el proyecto 3MF"},
      {"cortado a la mitad", real.substr(0, real.size() / 2), "No se pudo abrir el proyecto 3MF"},
      {"placa dañada", crcMalo,
       "No se pudo leer Metadata/plate_1.gcode del proyecto 3MF: los datos comprimidos están "
       "dañados."},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    EnMemoria r = expulsar("p.3mf", c.bytes, impresora("bambu", 1, "G1 Y0"));
    EXPECT_FALSE(r.added);
    EXPECT_TRUE(r.ilegible);
    EXPECT_EQ(r.error.rfind(c.frase, 0), 0u) << r.error;
  }
}

// Un G-code de varios MB que se lee en trozos: una marca partida entre dos trozos y, después de la
// última, más de lo que se retiene en memoria (va al disco y vuelve).
// Lo que hace la inserción, dicho sin trozos: el bloque al inicio de la última línea que es la
// marca (con blancos detrás, o sin fin de línea al final del archivo); si no hay, al final.
std::string insertadoEsperado(const std::string& g, const std::string& bloque, size_t& pos) {
  const std::string marca = "; EXECUTABLE_BLOCK_END";
  pos = g.size();
  for (size_t inicio = 0; inicio < g.size();) {
    size_t fin = g.find('\n', inicio);
    const size_t corte = fin == std::string::npos ? g.size() : fin;
    const std::string linea = g.substr(inicio, corte - inicio);
    if (linea.rfind(marca, 0) == 0 &&
        linea.find_first_not_of(" \t\r", marca.size()) == std::string::npos)
      pos = inicio;
    if (fin == std::string::npos) break;
    inicio = fin + 1;
  }
  return g.substr(0, pos) + bloque + g.substr(pos);
}

// La inserción en trozos de cualquier largo da lo mismo que el modelo, y dice dónde puso el
// bloque: marcas partidas entre trozos, ";" en medio de líneas, líneas vacías, una marca sin fin
// de línea al final, casi-marcas.
TEST(Insercion, CualquierCorteDaLoMismoQueElModelo) {
  const std::string bloque = "\n; BLOQUE\nG1 X0\n";
  const std::string casos[] = {
      "",
      "G1 X1\n",
      "; EXECUTABLE_BLOCK_END\n",
      "; EXECUTABLE_BLOCK_END",
      "G1 X1\n; EXECUTABLE_BLOCK_END \t\r\nM400\n",
      ";;\n;\n\n\n; EXECUTABLE_BLOCK_EN\nG1 ; EXECUTABLE_BLOCK_END\n",
      "G1\n; EXECUTABLE_BLOCK_END\nA\n; EXECUTABLE_BLOCK_END\nB;\n; EXECUTABLE_BLOCK_ENDx\nC",
      "x; EXECUTABLE_BLOCK_END\n;EXECUTABLE_BLOCK_END\n; EXECUTABLE_BLOCK_END \n;\n",
      "\n; EXECUTABLE_BLOCK_END\n\n",
      "G1 X1 ; comentario ; otro\n; EXECUTABLE_BLOCK_END\r\n; fin\n",
  };
  for (const std::string& g : casos) {
    size_t pos = 0;
    const std::string esperado = insertadoEsperado(g, bloque, pos);
    for (size_t trozo : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{23}, g.size() + 1}) {
      SCOPED_TRACE("caso \"" + g + "\", trozos de " + std::to_string(trozo));
      std::string salida;
      Insercion ins(
          bloque,
          [&salida](std::string_view d) {
            salida.append(d);
            return true;
          },
          "");
      for (size_t i = 0; i < g.size(); i += trozo)
        ASSERT_TRUE(ins.poner(std::string_view(g).substr(i, trozo)));
      ASSERT_EQ(ins.terminar(), 0);
      EXPECT_EQ(salida, esperado);
      EXPECT_EQ(ins.posicionBloque(), static_cast<int64_t>(pos));
    }
  }

  // Una salida que falla detiene todo y lo dice.
  Insercion rota(
      bloque, [](std::string_view) { return false; }, "");
  EXPECT_FALSE(rota.poner("G1 X1\nG1 X2\n"));
  EXPECT_NE(rota.terminar(), 0);
}

// Con el bloque puesto al bajar, los metadatos salen de los bytes sin él: los mismos que da hoy el
// archivo recibido, en los G-code reales, chicos (todo cabe en la cabeza y la cola) y grandes (el
// bloque cae en la ventana de la cola o en ninguna).
TEST(Insercion, MetadatosComoSinElBloque) {
  const std::string dir = std::string(QUOBEL_FUENTES) + "/tests/datos/fixtures/gcode-headers/";
  const Printer p = impresora("klipper", 2, "G1 X0");
  const std::string bloque = bloqueExpulsa(p);
  const std::string carpeta =
      (std::filesystem::temp_directory_path() / ("quobel-insercion-" + std::to_string(::getpid())))
          .string();
  int revisados = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string nombre = e.path().filename().string();
    if (!nombre.ends_with(".head.gcode")) continue;
    const std::string base = nombre.substr(0, nombre.size() - std::string(".head.gcode").size());
    const std::string cabeza = leerArchivo(dir + nombre);
    const std::string cola = leerArchivo(dir + base + ".tail.gcode");
    for (const size_t relleno : {size_t{0}, size_t{300000}, size_t{900000}}) {
      SCOPED_TRACE(base + " con " + std::to_string(relleno) + " bytes en el medio");
      std::string original = cabeza;
      while (original.size() < cabeza.size() + relleno) original += "G1 X12.5 Y7 E0.01\n";
      original += cola;
      Resultado<ArchivoTemporal> a = ArchivoTemporal::crear(carpeta, ".gcode");
      ASSERT_TRUE(a.ok());
      Escritor w(a.valor().ruta());
      Insercion ins(
          bloque, [&w](std::string_view d) { return w.escribir(d); }, carpeta);
      for (size_t i = 0; i < original.size(); i += 65536)
        ASSERT_TRUE(ins.poner(std::string_view(original).substr(i, 65536)));
      ASSERT_EQ(ins.terminar(), 0);
      ASSERT_EQ(w.cerrar(), 0);
      const json hoy = fileInfo("pieza.gcode", original);
      EXPECT_NE(hoy, json(fileInfo("pieza.gcode", "")));
      EXPECT_EQ(gcodeInfoSinInsercion(a.valor().ruta(), ins.posicionBloque(),
                                      static_cast<int64_t>(bloque.size())),
                hoy);
      ++revisados;
    }
  }
  EXPECT_GE(revisados, 18);

  // Una clave justo donde empieza la ventana de la cola: leer la cola del archivo con el bloque,
  // sin descontarlo, la cortaría.
  const std::string clave = "; total estimated time: 2h 3m 4s\n";
  std::string original;
  while (original.size() < 600000) original += "G1 X1\n";
  original += clave;
  original.append(1000000 - original.size(), '\n');
  ASSERT_EQ(original.find(clave), original.size() - static_cast<size_t>(kBytesCola));
  Resultado<ArchivoTemporal> a = ArchivoTemporal::crear(carpeta, ".gcode");
  ASSERT_TRUE(a.ok());
  size_t pos = 0;
  std::ofstream(a.valor().ruta(), std::ios::binary) << insertadoEsperado(original, bloque, pos);
  const json hoy = fileInfo("pieza.gcode", original);
  EXPECT_GT(hoy["horas"].get<double>(), 2);
  EXPECT_EQ(gcodeInfoSinInsercion(a.valor().ruta(), static_cast<int64_t>(pos),
                                  static_cast<int64_t>(bloque.size())),
            hoy);
  std::filesystem::remove_all(carpeta);
}

TEST(ConExpulsion, MarcaEntreTrozosYRestoLargo) {
  const Printer p = impresora("klipper", 1, "G1 X0");
  std::string g(65536 - 7, 'a');
  g += "\n; EXECUTABLE_BLOCK_END\nG1 X1\n";
  for (int i = 0; g.size() < (size_t{2} << 20); ++i) g += "G1 X" + std::to_string(i) + " Y2\n";
  g += "; EXECUTABLE_BLOCK_END \t\r\n";
  const size_t ultima = g.size() - std::string("; EXECUTABLE_BLOCK_END \t\r\n").size();
  for (int i = 0; g.size() < (size_t{7} << 20); ++i) g += "M117 resto " + std::to_string(i) + "\n";
  g += "; EXECUTABLE_BLOCK_ENDx\n";  // no es una marca

  EnMemoria r = expulsar("largo.gcode", g, p);
  ASSERT_TRUE(r.added) << r.error;
  std::string esperado = g;
  esperado.insert(ultima, bloqueExpulsa(p));
  EXPECT_TRUE(r.bytes == esperado);
}

}  // namespace
