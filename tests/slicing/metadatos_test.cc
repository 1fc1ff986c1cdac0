/*
 * Checks how G-code and 3MF files are turned into print metadata: hours, grams per filament slot,
 * filament types, colours and cost per kilogram. gcodeInfo parses comment text, headTail keeps
 * only the start and end of large inputs, and fileInfo picks the parser from the file extension
 * and opens 3MF archives. Real slicer headers and projects are read from the fixtures folder.
 * In-memory ZIPs built with prueba::armarZip cover the plate choice, slice_info weights and broken
 * archives.
 */
#include "slicing/metadatos.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "eject/zip_prueba.h"

using nlohmann::json;

namespace {

// QUOBEL_FUENTES is the source root, so fixtures are found no matter which folder the tests run
// from.
const std::string kFixtures = std::string(QUOBEL_FUENTES) + "/tests/datos/fixtures/";

// A missing file gives an empty string rather than an error, which encabezado and the
// ASSERT_FALSE(empty) guards rely on.
std::string leerArchivo(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Un encabezado real: cabeza y cola juntas, o el archivo entero.
std::string encabezado(const std::string& nombre) {
  // Large fixtures are stored either whole or as separate head and tail pieces; the whole file
  // wins when present, otherwise the two pieces are joined.
  const std::string base = kFixtures + "gcode-headers/" + nombre;
  std::string entero = leerArchivo(base + ".full.gcode");
  if (!entero.empty()) return entero;
  return leerArchivo(base + ".head.gcode") + leerArchivo(base + ".tail.gcode");
}

// An empty costo means the result must not contain the cost key at all, which is different from an
// empty list.
struct Esperado {
  double horas;
  std::vector<double> gramos;
  std::vector<std::string> tipos;
  std::vector<std::string> colores;
  std::optional<std::vector<double>> costo;
};

void comparar(const json& j, const Esperado& e) {
  ASSERT_TRUE(j.is_object());
  // Expected hours are written to four decimals, so the tolerance is half of the last digit.
  EXPECT_NEAR(j.at(meta::horas).get<double>(), e.horas, 0.00005);
  EXPECT_EQ(j.at(meta::gramos).get<std::vector<double>>(), e.gramos);
  EXPECT_EQ(j.at(meta::tipos).get<std::vector<std::string>>(), e.tipos);
  EXPECT_EQ(j.at(meta::colores).get<std::vector<std::string>>(), e.colores);
  if (e.costo) {
    ASSERT_TRUE(j.contains(meta::costo_kg));
    EXPECT_EQ(j.at(meta::costo_kg).get<std::vector<double>>(), *e.costo);
  } else {
    EXPECT_FALSE(j.contains(meta::costo_kg));
  }
  // Hours, grams, types and colours are always present even when nothing was found, so exactly
  // four keys, or five with cost, proves no other key leaks out.
  EXPECT_EQ(j.size(), e.costo ? 5u : 4u);
}

TEST(GcodeInfo, FormasDeTiempoGramosTiposYColores) {
  struct Caso {
    const char* nombre;
    std::string texto;
    Esperado e;
  };
  // Worked values: "2h 5m" is 2 + 5/60 = 2.0833 h, "1d 2h 30m 30s" is 24 + 2 + 0.5 + 30/3600 =
  // 26.5083 h, and Cura's ;TIME:5400 seconds is 1.5 h. Colours drop empty and "none" entries, an
  // 8-digit hex keeps its first six digits, empty types are kept as "", and non-numeric costs such
  // as "x" are dropped.
  const Caso casos[] = {
      {"la forma 1 gana si no da 0",
       "; total estimated time: 2h 5m\nG1\n; estimated printing time (normal mode) = 3h\n",
       {2.0833, {}, {}, {}, {}}},
      {"forma 1 en 0 pasa a la forma 2",
       "; total estimated time: ninguno\n; estimated printing time (normal mode) = 1d 2h 30m 30s\n",
       {26.5083, {}, {}, {}, {}}},
      {"segundos de Cura", ";FLAVOR:Marlin\n;TIME:5400\n", {1.5, {}, {}, {}, {}}},
      {"dos ranuras de gramos",
       "; filament used [g] = 12.50, 3.20\n",
       {0, {12.5, 3.2}, {}, {}, {}}},
      {"0 gramos es una lista no vacía: no se mira la forma 2",
       "; filament used [g] = 0\n; total filament weight [g] : 7.5\n",
       {0, {0}, {}, {}, {}}},
      {"la forma 2 de gramos", "; total filament weight [g] : 7.5,1\n", {0, {7.5, 1}, {}, {}, {}}},
      {"los gramos siguen por los saltos de línea",
       "; filament used [g] = 1.5,\n  2.5\n;x = 9\n",
       {0, {1.5, 2.5}, {}, {}, {}}},
      {"colores válidos con # agregado",
       "; filament_colour = FF0000;#00ff00;;none\n",
       {0, {}, {}, {"#FF0000", "#00ff00"}, {}}},
      {"color en inglés americano y de 8 dígitos",
       "; filament_color = #11223344 , abcdef\r\n",
       {0, {}, {}, {"#112233", "#abcdef"}, {}}},
      {"tipos con vacíos", "; filament_type = PLA;;PETG\n", {0, {}, {"PLA", "", "PETG"}, {}, {}}},
      {"costo con ; y ,", "; filament_cost = 24.99;20,x\n", {0, {}, {}, {}, {{24.99, 20}}}},
      {"clave más larga no cuenta",
       "; default_filament_colour = #000000\n; default_filament_type = ABS\n"
       "; filament_colour = #F2754E\n; filament_type = PLA\n",
       {0, {}, {"PLA"}, {"#F2754E"}, {}}},
      {"nada", "G28\nG1 X1\n", {0, {}, {}, {}, {}}},
  };
  for (const Caso& c : casos) {
    // SCOPED_TRACE adds the case name to any failure inside the loop, since every case shares the
    // same assertions.
    SCOPED_TRACE(c.nombre);
    comparar(gcodeInfo(c.texto), c.e);
  }
}

TEST(GcodeInfo, TextoLatin1SaleEnUtf8) {
  // Bytes que no son UTF-8 válido no detienen la búsqueda; cada uno es un carácter Latin-1.
  const std::string texto = std::string("\xff\xfe\x80 basura\n; filament_type = PL\xc1\n") +
                            "; total estimated time: 1h\n";
  // Byte 0xC1 is read as Latin-1 Á and must come out as the UTF-8 pair C3 81; dump() would throw
  // if invalid UTF-8 reached the JSON.
  json j = gcodeInfo(texto);
  EXPECT_EQ(j[meta::tipos], json::array({"PL\xc3\x81"}));
  EXPECT_DOUBLE_EQ(j[meta::horas].get<double>(), 1.0);
  EXPECT_NO_THROW(j.dump());
}

TEST(HeadTail, CabezaSaltoYCola) {
  // Input shorter than the head keeps the whole text as both head and tail, and empty input still
  // yields the separating newline.
  EXPECT_EQ(headTail("abc"), "abc\nabc");
  EXPECT_EQ(headTail(""), "\n");
  std::string grande(1000000, 'm');
  grande.replace(0, 5, "HEAD<");
  grande.replace(grande.size() - 5, 5, ">TAIL");
  // With 1,000,000 bytes the head is the first 200,000 and the tail the last 400,000 (from index
  // 600,000), so the output is 200,000 + 1 + 400,000 = 600,001 bytes.
  grande[199999] = 'X';  // último byte de la cabeza
  grande[600000] = 'Y';  // primer byte de la cola
  grande[599999] = 'Z';  // justo antes de la cola: no entra
  const std::string t = headTail(grande);
  ASSERT_EQ(t.size(), 600001u);
  EXPECT_EQ(t.substr(0, 5), "HEAD<");
  EXPECT_EQ(t[199999], 'X');
  EXPECT_EQ(t[200000], '\n');
  EXPECT_EQ(t[200001], 'Y');
  EXPECT_EQ(t.find('Z'), std::string::npos);
  EXPECT_EQ(t.substr(t.size() - 5), ">TAIL");
}

// The hours and type lines sit at offset 300,000, past the 200,000-byte head and before the tail,
// so only the grams line in the tail is found, and hours stays 0.
TEST(FileInfo, ElMedioDeUnArchivoGrandeNoSeMira) {
  std::string g(300000, '\n');
  g += "; total estimated time: 5h\n; filament_type = PETG\n";
  g += std::string(500000, '\n');
  g += "; filament used [g] = 42\n";
  json j = fileInfo("grande.gcode", g);
  EXPECT_EQ(j[meta::horas], 0.0);
  EXPECT_EQ(j[meta::tipos], json::array());
  EXPECT_EQ(j[meta::gramos], json::array({42.0}));
}

TEST(FileInfo, EncabezadosRealesDeLaminadores) {
  // Twelve filament slots, each with the same 24.99 cost.
  const std::vector<double> costo12(12, 24.99);
  struct Caso {
    const char* archivo;
    Esperado e;
  };
  const Caso casos[] = {
      {"bambustudio-01.07.07.89_x1c-4-colour",
       {3.0975,
        {},
        std::vector<std::string>(12, "PLA"),
        {"#84620D", "#FFFFFF", "#C00D1E", "#000000", "#97999B", "#FF6A13", "#00358E", "#FCE300",
         "#8BD5EE", "#00AE42", "#FF6A13", "#005F61"},
        costo12}},
      {"bambustudio-02.04.00.70_a1-mini", {0.1508, {0.23}, {"TPU"}, {"#00AE42"}, {{20}}}},
      {"orcaslicer-2.3.1_bambu-lab-a1", {2.0903, {}, {"PLA"}, {"#F2754E"}, {{10.11}}}},
      {"orcaslicer-2.3.1-alpha_ender3-generic_lightning",
       {2.5864, {18.08}, {"PLA"}, {"#FF8000"}, {{20}}}},
      {"prusaslicer-2.8.1_mk4s", {0.0614, {0.75}, {"PLA"}, {"#FF8000"}, {{36.29}}}},
      {"prusaslicer-2.6.1_mini", {0.6453, {12.77}, {"PLA"}, {"#29B2B2"}, {{0}}}},
      {"cura-4.13.1_duetrrf-postprocessed", {1.1664, {}, {}, {}, {}}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.archivo);
    const std::string g = encabezado(c.archivo);
    // Fails loudly if a fixture is missing, instead of comparing an empty parse.
    ASSERT_FALSE(g.empty());
    // The upper-case ".GCODE" suffix checks that the extension test ignores case.
    comparar(fileInfo(std::string(c.archivo) + ".GCODE", g), c.e);
  }
}

TEST(FileInfo, ProyectoRealDeBambuStudio) {
  const std::string p =
      leerArchivo(kFixtures + "gcode-3mf/bambustudio-01.07.07.89_x1c-4-colour.gcode.3mf");
  ASSERT_FALSE(p.empty());
  json j = fileInfo("Xmas Pud.gcode.3mf", p);
  EXPECT_NEAR(j[meta::horas].get<double>(), 3.0975, 0.00005);
  EXPECT_EQ(j[meta::tipos].size(), 12u);
  EXPECT_EQ(j[meta::colores][0], "#84620D");
  EXPECT_EQ(j[meta::costo_kg].size(), 12u);
  // Este Bambu Studio no escribe el peso en el G-code: sale de slice_info.config, en la ranura de
  // cada filamento (ids 1, 2, 3 y 10), para que inventario y uso lo cuenten.
  EXPECT_EQ(j[meta::gramos], json({20.64, 28.70, 4.49, 0, 0, 0, 0, 0, 0, 4.58}));
}

// El peso de slice_info.config es el de la placa que se imprime, y solo cuando el G-code no lo
// trae; un slice_info roto o enorme no da pesos ni estropea lo demás.
TEST(FileInfo, PesosDeSliceInfoDeLaPlacaImpresa) {
  // Plate 2 has an id that is not a number ("mucho") and an id far beyond the others (999); the
  // expected {0, 5.25, 2} keeps only ids 2 and 3 in their slots, with slot 1 at 0.
  const std::string dosPlacas = R"(<?xml version="1.0" encoding="UTF-8"?>
<config>
  <plate>
    <metadata key="index" value="1"/>
    <metadata key="weight" value="9.50"/>
    <filament id="1" type="PLA" color="#FFFFFF" used_m="3.1" used_g="9.50" />
  </plate>
  <plate>
    <metadata key="index" value="2"/>
    <metadata key="weight" value="7.25"/>
    <filament type="PETG" id="2" used_g="5.25" used_m="1.7" />
    <filament id="3" used_g="2" />
    <filament id="4" used_g="mucho" />
    <filament id="999" used_g="1" />
  </plate>
</config>)";
  // A plate with a total weight but no filament lines gives that weight as a single slot.
  const std::string soloPeso =
      R"(<config><plate><metadata key="index" value="1"/><metadata key="weight" value="3.5"/>)"
      R"(</plate></config>)";
  // sinPeso has no grams line, so grams come from slice_info; conPeso has its own grams, which
  // win.
  const std::string sinPeso = "; filament_type = PLA;PETG;PLA\n;TIME:3600\n";
  const std::string conPeso = "; filament used [g] = 1.5\n;TIME:3600\n";
  struct Caso {
    const char* nombre;
    std::vector<prueba::Entrada> entradas;
    json gramos;
  };
  const Caso casos[] = {
      {"placa 2",
       {{"Metadata/plate_2.gcode", sinPeso}, {"Metadata/slice_info.config", dosPlacas}},
       {0, 5.25, 2}},
      {"placa 1",
       {{"Metadata/plate_1.gcode", sinPeso}, {"Metadata/slice_info.config", dosPlacas}},
       {9.5}},
      {"el G-code manda",
       {{"Metadata/plate_2.gcode", conPeso}, {"Metadata/slice_info.config", dosPlacas}},
       {1.5}},
      {"solo el peso de la placa",
       {{"Metadata/plate_1.gcode", sinPeso}, {"Metadata/slice_info.config", soloPeso}},
       {3.5}},
      {"placa que no está",
       {{"Metadata/plate_3.gcode", sinPeso}, {"Metadata/slice_info.config", dosPlacas}},
       json::array()},
      {"sin slice_info", {{"Metadata/plate_1.gcode", sinPeso}}, json::array()},
      {"slice_info que no es XML",
       {{"Metadata/plate_1.gcode", sinPeso},
        {"Metadata/slice_info.config", "<plate><filament id=\"1"}},
       json::array()},
      {"slice_info enorme",
       {{"Metadata/plate_1.gcode", sinPeso},
        {"Metadata/slice_info.config", soloPeso + std::string(2 * 1024 * 1024, ' ')}},
       json::array()},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    // The plate number comes from the G-code entry name, such as plate_2.gcode, and selects the
    // matching plate in slice_info.
    json j = fileInfo("p.gcode.3mf", prueba::armarZip(c.entradas));
    EXPECT_EQ(j[meta::gramos], c.gramos);
    // Hours come from ;TIME:3600 in every case, so a missing or broken slice_info still leaves the
    // G-code results intact.
    EXPECT_EQ(j[meta::horas], 1.0);
  }
}

TEST(FileInfo, FormatosYProyectos) {
  const std::string g = "; filament_type = PLA\n;TIME:3600\n";
  const std::string conGcode = prueba::armarZip({{"3D/3dmodel.model", "<model/>"},
                                                 {"Metadata/plate_1.gcode", g},
                                                 {"Metadata/plate_2.gcode", ";TIME:7200\n"}});
  const std::string soloModelo = prueba::armarZip({{"3D/3dmodel.model", "<model/>"}});
  std::string crcMalo = prueba::armarZip({{"Metadata/plate_1.gcode", g, false}});
  // Changing a byte of the entry's data in the raw archive makes it disagree with its stored
  // checksum, which the test expects to give an empty result.
  crcMalo[crcMalo.find("PLA")] = 'X';
  // La primera entrada que termina en .gcode, en cualquier caso.
  const std::string nombres =
      prueba::armarZip({{"notas.txt", ";TIME:1\n"}, {"A/B.GCODE", g}, {"c.gcode", ";TIME:9\n"}});
  struct Caso {
    const char* nombre;
    const char* archivo;
    std::string bytes;
    bool vacio;
  };
  const Caso casos[] = {
      {"G-code .gco", "a.gco", g, false},
      {"G-code .g", "A.G", g, false},
      {"bgcode", "a.bgcode", g, true},
      {"sin extensión conocida", "a.txt", g, true},
      {"3MF de la primera placa", "a.3mf", conGcode, false},
      {"3MF solo con modelo", "a.3mf", soloModelo, true},
      {"3MF que no es ZIP", "a.3mf", g, true},
      {"3MF vacío", "a.3mf", "", true},
      {"3MF con G-code dañado", "a.3mf", crcMalo, true},
      {"3MF con nombres raros", "a.3MF", nombres, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    json j = fileInfo(c.archivo, c.bytes);
    if (c.vacio) {
      // Unsupported formats and unreadable archives give an empty object, unlike a readable G-code
      // with no metadata, which still has its four keys.
      EXPECT_EQ(j, json::object());
    } else {
      EXPECT_EQ(j[meta::horas], 1.0);
      EXPECT_EQ(j[meta::tipos], json::array({"PLA"}));
    }
  }
}

}  // namespace
