#include "slicing/laminar.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "ayuda/zip.h"
#include "core/ajustes.h"
#include "core/log.h"
#include "core/util.h"
#include "sim/orca/simorca.h"
#include "slicing/orca.h"
#include "slicing/orca_ayuda.h"

using nlohmann::json;
using namespace orcaprueba;
namespace fs = std::filesystem;

namespace {

const std::string kMaquinaA1 = kSistema + "/BBL/machine/Bambu Lab A1 0.4 nozzle.json";
const std::string kCuatroParedes = kUsuario + "/process/0.20mm Standard @BBL A1 - 4 walls.json";
const std::string kWorkshopRed = kUsuario + "/filament/Bambu PLA Basic @BBL A1 - Workshop Red.json";

// Un puente con el OrcaSlicer de mentira y el juego de perfiles de una A1 para "p1".
class Laminar : public ::testing::Test {
 protected:
  Laminar() : ctx_(ajustesCon(t_ / "puente")) {
    crearCarpeta(ctx_.aj.tmpDir);
    ctx_.cfg.orca.exe = kSimOrca;
    ctx_.cfg.orca.perfiles.emplace();
    (*ctx_.cfg.orca.perfiles)["p1"] = {
        {"maquina", kMaquinaA1}, {"proceso", kCuatroParedes}, {"filamento", kWorkshopRed}};
    impresora_.id = "p1";
    impresora_.nombre = "Taller 1";
    impresora_.tipo = "bambu";
    modelo_ = t_ / "Pieza de prueba.stl";
    escribir(modelo_, "solid pieza\n" + std::string(20000, 'v') + "\nendsolid pieza\n");
  }

  // Carpetas "orca-…" que quedaron en tmpDir.
  std::vector<std::string> trabajos() const {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(ctx_.aj.tmpDir))
      r.push_back(e.path().filename().string());
    return r;
  }

  Temporal t_;
  Entorno datos_{"QUOBEL_ORCA_DATA", kPerfiles};
  Entorno sistema_{"QUOBEL_ORCA_SYS", kSistema};
  Contexto ctx_;
  Printer impresora_;
  std::string modelo_;
};

// Un proceso sigue en pie (ni terminado ni zombi esperando que lo recojan).
bool vivo(pid_t pid) {
  std::string stat = leer("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

bool existeProceso(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

std::vector<pid_t> pids(const std::string& archivo) {
  std::vector<pid_t> r;
  std::istringstream in(leer(archivo));
  for (long long p = 0; in >> p;) r.push_back(static_cast<pid_t>(p));
  return r;
}

template <typename F>
bool esperar(F condicion, std::chrono::milliseconds limite = std::chrono::seconds(10)) {
  auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    if (condicion()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condicion();
}

}  // namespace

TEST_F(Laminar, ArgumentosEnOrdenYSalidaSegunLaImpresora) {
  Entorno args("QUOBEL_SIM_ORCA_ARGS", t_ / "args.json");
  Entorno pid("QUOBEL_SIM_ORCA_PID", t_ / "pid");
  for (const char* tipo : {"bambu", "klipper"}) {
    SCOPED_TRACE(tipo);
    impresora_.tipo = tipo;
    const bool bambu = impresora_.tipo == "bambu";
    Resultado<Laminado> r = slice(ctx_, impresora_, modelo_);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string trabajo = fs::path(r.valor().ruta).parent_path().string();
    EXPECT_EQ(fs::path(trabajo).parent_path(), fs::path(ctx_.aj.tmpDir));
    EXPECT_EQ(fs::path(trabajo).filename().string().rfind("orca-", 0), 0u);

    std::vector<std::string> esperados = {
        modelo_,
        "--load-settings",
        trabajo + "/machine-Bambu_Lab_A1_0.4_nozzle.json;" + trabajo +
            "/process-0.20mm_Standard_BBL_A1_-_4_walls.json",
        "--load-filaments",
        trabajo + "/filament-Bambu_PLA_Basic_BBL_A1_-_Workshop_Red.json",
        "--arrange",
        "1",
        "--orient",
        "1",
        "--slice",
        "0",
        "--outputdir",
        trabajo};
    if (bambu) {
      esperados.push_back("--export-3mf");
      // El nombre solo: Orca lo une a --outputdir (una ruta entera quedaría repetida).
      esperados.push_back("pieza.gcode.3mf");
    }
    EXPECT_EQ(json::parse(leer(t_ / "args.json")), json(esperados));

    std::string gcode;
    if (bambu) {
      EXPECT_EQ(r.valor().nombre, "pieza.gcode.3mf");
      EXPECT_EQ(r.valor().ruta, trabajo + "/pieza.gcode.3mf");
      gcode = ayuda::leerDeZip(r.valor().ruta, "Metadata/plate_1.gcode");
      std::string md5 = ayuda::leerDeZip(r.valor().ruta, "Metadata/plate_1.gcode.md5");
      std::string mayus = md5hex(gcode);
      for (char& c : mayus) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(md5, mayus);
    } else {
      EXPECT_EQ(r.valor().nombre, "Pieza de prueba.gcode");
      gcode = leer(r.valor().ruta);
    }
    // La cabecera lleva lo que da el perfil aplanado (costo y densidad del propio y de @base).
    json filamento =
        json::parse(leer(trabajo + "/filament-Bambu_PLA_Basic_BBL_A1_-_Workshop_Red.json"));
    json proceso = json::parse(leer(trabajo + "/process-0.20mm_Standard_BBL_A1_-_4_walls.json"));
    EstimadoOrca e = estimarOrca(static_cast<int64_t>(fs::file_size(modelo_)), proceso, filamento);
    EXPECT_NE(gcode.find("; model printing time: " + duracionOrca(e.segundos)), std::string::npos);
    EXPECT_NE(gcode.find(formato("; filament used [g] = %.2f\n", e.gramos)), std::string::npos);
    EXPECT_NE(gcode.find("; filament_type = PLA\n"), std::string::npos);
    EXPECT_NE(gcode.find("; filament_cost = 19.99\n"), std::string::npos);
    EXPECT_NE(gcode.find("; filament_colour = #C12E1F\n"), std::string::npos);
    EXPECT_NE(gcode.find("M1006 W\n"), std::string::npos);  // el final de una placa Bambu

    // El programa terminó y fue recogido: no queda ni como zombi.
    std::vector<pid_t> p = pids(t_ / "pid");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_FALSE(existeProceso(p[0]));
  }
  bool registrado = false;
  for (const std::string& l : logLineas())
    if (l.find("  Laminando con Orca: Pieza de prueba.stl") != std::string::npos) registrado = true;
  EXPECT_TRUE(registrado);
}

TEST_F(Laminar, BambuSinProyectoDevuelveElGcodeSuelto) {
  Entorno sin3mf("QUOBEL_SIM_ORCA_SIN3MF", "1");
  Resultado<Laminado> r = slice(ctx_, impresora_, modelo_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.valor().nombre, "Pieza de prueba.gcode");
  EXPECT_TRUE(fs::exists(r.valor().ruta));
}

TEST_F(Laminar, FallasAntesDeCorrerAOrca) {
  {
    // Sin programa no se crea la carpeta de trabajo.
    Entorno sinOrca("ORCA_SLICER", std::nullopt);
    if (!findOrca().empty()) GTEST_SKIP() << "hay un OrcaSlicer instalado en " << findOrca();
    ctx_.cfg.orca.exe = "";
    Resultado<Laminado> r = slice(ctx_, impresora_, modelo_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "No encontré OrcaSlicer en esta compu. Ponlo en el panel del puente (Orca)");
    EXPECT_TRUE(trabajos().empty());
    ctx_.cfg.orca.exe = kSimOrca;
  }
  const std::string falta =
      "Falta elegir los perfiles de Orca para Taller 1 (panel del puente > Orca)";
  (*ctx_.cfg.orca.perfiles)["p1"].erase("filamento");
  Resultado<Laminado> r = slice(ctx_, impresora_, modelo_);
  EXPECT_EQ(r.error(), falta);
  (*ctx_.cfg.orca.perfiles)["p1"]["filamento"] = "";
  EXPECT_EQ(slice(ctx_, impresora_, modelo_).error(), falta);
  impresora_.id = "otra";
  EXPECT_EQ(slice(ctx_, impresora_, modelo_).error(), falta);
  EXPECT_TRUE(trabajos().empty());

  // El error del aplanado se devuelve tal cual, sin correr a Orca.
  impresora_.id = "p1";
  escribir(t_ / "huerfano.json", R"({"name": "H", "inherits": "No existe"})");
  (*ctx_.cfg.orca.perfiles)["p1"]["filamento"] = t_ / "huerfano.json";
  Entorno pid("QUOBEL_SIM_ORCA_PID", t_ / "pid");
  r = slice(ctx_, impresora_, modelo_);
  EXPECT_EQ(r.error(),
            "Falta el perfil base \"No existe\" de Orca (¿lo borraste o es de otra versión?)");
  EXPECT_FALSE(fs::exists(t_ / "pid"));
  EXPECT_TRUE(trabajos().empty());  // la carpeta de una corrida fallida no queda
}

TEST_F(Laminar, FallasDeOrca) {
  escribir(t_ / "no-ejecutable", "");
  ::chmod((t_ / "no-ejecutable").c_str(), 0600);
  struct Caso {
    std::vector<std::pair<const char*, const char*>> entorno;
    std::string exe;
    std::string esperado;  // prefijo del error, o el error entero si termina en "\n"
  };
  const Caso casos[] = {
      // Cinco líneas no vacías (con líneas en blanco entre medio): solo las tres últimas.
      {{{"QUOBEL_SIM_ORCA_RUIDO", "4"}, {"QUOBEL_SIM_ORCA_FALLA", "1"}},
       kSimOrca,
       "Orca no pudo laminar (código 1): ruido 3/4 ruido 4/4 [error] slicing failed: the object "
       "is outside of the printable area\n"},
      {{{"QUOBEL_SIM_ORCA_FALLA", "254"}}, kSimOrca, "Orca no pudo laminar (código 254): "},
      {{{"QUOBEL_SIM_ORCA_SENAL", "1"}}, kSimOrca, "Orca no pudo laminar (código -1): "},
      {{}, t_ / "no-existe", "No se pudo abrir Orca: no existe\n"},
      {{}, t_ / "no-ejecutable", "No se pudo abrir Orca: no hay permiso\n"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.esperado);
    std::vector<std::unique_ptr<Entorno>> e;
    for (const auto& [k, v] : c.entorno) e.push_back(std::make_unique<Entorno>(k, v));
    ctx_.cfg.orca.exe = c.exe;
    Resultado<Laminado> r = slice(ctx_, impresora_, modelo_);
    ASSERT_FALSE(r.ok());
    if (c.esperado.back() == '\n') {
      EXPECT_EQ(r.error() + "\n", c.esperado);
    } else {
      EXPECT_EQ(r.error().rfind(c.esperado, 0), 0u) << r.error();
    }
  }
  EXPECT_TRUE(trabajos().empty());
}

TEST_F(Laminar, SinGcodeDaLaColaDeLaSalida) {
  Entorno vacio("QUOBEL_SIM_ORCA_VACIO", "1");
  Entorno ruido("QUOBEL_SIM_ORCA_RUIDO", "40");
  Resultado<Laminado> r = slice(ctx_, impresora_, modelo_);
  ASSERT_FALSE(r.ok());
  const std::string prefijo = "Orca no generó el G-code. ";
  ASSERT_EQ(r.error().rfind(prefijo, 0), 0u) << r.error();
  EXPECT_EQ(r.error().size(), prefijo.size() + 200);
  const std::string fin = "[warning]\tnothing to slice on plate 1\n";
  EXPECT_EQ(r.error().substr(r.error().size() - fin.size()), fin);
}

// Orca escribe mucho (avisos por capa, por objeto); más de lo que cabe en la tubería (64 KiB). Si
// el puente dejara de vaciarla, Orca quedaría trabado escribiendo y solo se vería al vencer el
// límite, con un "tardó más de 15 minutos" engañoso.
TEST_F(Laminar, SalidaMasGrandeQueLaTuberia) {
  Entorno ruido("QUOBEL_SIM_ORCA_RUIDO", "50000");  // unos 1,1 MB entre stdout y stderr
  const std::chrono::minutes limite(2);
  Resultado<Laminado> r = slice(ctx_, impresora_, modelo_, limite);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.valor().nombre, kSalidaBambu);

  // Al fallar, las últimas líneas son las del final de toda esa salida.
  Entorno falla("QUOBEL_SIM_ORCA_FALLA", "1");
  r = slice(ctx_, impresora_, modelo_, limite);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Orca no pudo laminar (código 1): ruido 49999/50000 ruido 50000/50000 [error] slicing "
            "failed: the object is outside of the printable area");
}

// Un perfil de sistema sin padre va a Orca tal cual; el programa lo rechaza como el de verdad.
TEST_F(Laminar, OrcaRechazaUnPerfilQueNoEsDelUsuario) {
  (*ctx_.cfg.orca.perfiles)["p1"]["maquina"] = kSistema + "/BBL/machine/fdm_machine_common.json";
  Resultado<Laminado> r = slice(ctx_, impresora_, modelo_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Orca no pudo laminar (código 251): ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("run found error, return -5, exit..."), std::string::npos);
}

TEST_F(Laminar, TiempoVencidoMataAlProgramaYASusHijos) {
  Entorno cuelga("QUOBEL_SIM_ORCA_CUELGA", "1");
  Entorno nieto("QUOBEL_SIM_ORCA_NIETO", "1");
  Entorno pid("QUOBEL_SIM_ORCA_PID", t_ / "pid");
  Resultado<Laminado> r = slice(ctx_, impresora_, modelo_, std::chrono::milliseconds(500));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Orca tardó más de 15 minutos");
  std::vector<pid_t> p = pids(t_ / "pid");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_FALSE(existeProceso(p[0]));  // muerto y recogido
  EXPECT_TRUE(esperar([&] { return !vivo(p[1]); }));
  if (vivo(p[1])) ::kill(p[1], SIGKILL);  // por si la prueba falló
}

// Un nieto que hereda la salida no hace esperar hasta el límite a un Orca que ya terminó.
TEST_F(Laminar, NietoConLaSalidaAbiertaNoTraba) {
  Entorno nieto("QUOBEL_SIM_ORCA_NIETO", "1");
  Entorno pid("QUOBEL_SIM_ORCA_PID", t_ / "pid");
  Resultado<Laminado> r = slice(ctx_, impresora_, modelo_, std::chrono::seconds(20));
  std::vector<pid_t> p = pids(t_ / "pid");
  ASSERT_EQ(p.size(), 2u);
  ::kill(p[1], SIGKILL);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(existeProceso(p[0]));
}
