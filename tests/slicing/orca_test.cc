#include "slicing/orca.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/ajustes.h"
#include "core/claves.h"
#include "slicing/orca_ayuda.h"

using nlohmann::json;
using namespace orcaprueba;

namespace {

std::vector<std::string> nombres(const std::vector<Perfil>& lista) {
  std::vector<std::string> r;
  for (const Perfil& p : lista) r.push_back(p.nombre + (p.tuyo ? " (tuyo)" : ""));
  return r;
}

// Los perfiles reales: los del usuario y los de sistema de los datos de prueba.
struct ConDatosReales {
  Entorno datos{"QUOBEL_ORCA_DATA", kPerfiles};
  Entorno sistema{"QUOBEL_ORCA_SYS", kSistema};
};

std::string sis(const std::string& resto) { return kSistema + "/" + resto; }

}  // namespace

TEST(BuscarOrca, CandidatosYCarpetas) {
  Temporal t;
  escribir(t / "bin/orca-slicer", "#!/bin/sh\n");
  {
    Entorno e("ORCA_SLICER", t / "bin/orca-slicer");
    EXPECT_EQ(findOrca(), t / "bin/orca-slicer");
  }
  for (const std::string& malo : {t / "bin", t / "no-existe"}) {
    SCOPED_TRACE(malo);
    Entorno e("ORCA_SLICER", malo);
    EXPECT_NE(findOrca(), malo);  // una carpeta o algo que no está se salta
  }

  {
    Entorno d("QUOBEL_ORCA_DATA", std::nullopt);
    Entorno h("HOME", "/home/taller");
    EXPECT_EQ(orcaDatos(), (std::vector<std::string>{
                               "/home/taller/.config/OrcaSlicer",
                               "/home/taller/.var/app/io.github.softfever.OrcaSlicer/config/"
                               "OrcaSlicer"}));
    Entorno propia("QUOBEL_ORCA_DATA", "/datos/orca");
    EXPECT_EQ(orcaDatos(), std::vector<std::string>{"/datos/orca"});
  }

  Entorno s("QUOBEL_ORCA_SYS", std::nullopt);
  EXPECT_TRUE(orcaSistema("").empty());
  EXPECT_EQ(orcaSistema("/opt/Orca/bin/orca-slicer"),
            (std::vector<std::string>{
                "/opt/Orca/bin/resources/profiles", "/opt/Orca/Resources/profiles",
                "/opt/Orca/share/OrcaSlicer/profiles", "/opt/Orca/resources/profiles"}));
  Entorno propia("QUOBEL_ORCA_SYS", "/perfiles");
  EXPECT_EQ(orcaSistema(""), std::vector<std::string>{"/perfiles"});
}

TEST(ListaOrca, PerfilesRealesUsuarioPrimeroSinBasesAbstractas) {
  ConDatosReales datos;
  std::vector<Perfil> maquinas = orcaLista("", kMaquina);
  // Las descripciones de modelo ("Bambu Lab A1", "Voron 2.4 350") no son perfiles de máquina.
  EXPECT_EQ(nombres(maquinas),
            (std::vector<std::string>{"Voron 2.4 350 0.4 nozzle - Bay 3 (tuyo)",
                                      "Bambu Lab A1 0.4 nozzle", "Bambu Lab A1 mini 0.4 nozzle",
                                      "Voron 2.4 350 0.4 nozzle"}));
  EXPECT_EQ(maquinas[0].ruta, kUsuario + "/machine/Voron 2.4 350 0.4 nozzle - Bay 3.json");
  EXPECT_EQ(maquinas[1].ruta, sis("BBL/machine/Bambu Lab A1 0.4 nozzle.json"));

  // OrcaFilamentLibrary/filament/base/ solo tiene bases abstractas.
  std::vector<Perfil> filamentos = orcaLista("", kFilamento);
  EXPECT_EQ(nombres(filamentos),
            (std::vector<std::string>{"Bambu PLA Basic @BBL A1 - Workshop Red (tuyo)",
                                      "Bambu PLA Basic @BBL A1", "Bambu PLA Basic @BBL A1M",
                                      "Generic PLA @BBL A1", "Generic PLA @System"}));
  EXPECT_EQ(filamentos[0].equipos, "");
  EXPECT_EQ(filamentos[1].equipos,
            "Bambu Lab A1 0.4 nozzle|Bambu Lab A1 0.6 nozzle|Bambu Lab A1 0.8 nozzle|");

  // Sin programa y sin QUOBEL_ORCA_SYS solo quedan los perfiles propios.
  Entorno sinSistema("QUOBEL_ORCA_SYS", std::nullopt);
  EXPECT_EQ(nombres(orcaLista("", kProceso)),
            std::vector<std::string>{"0.20mm Standard @BBL A1 - 4 walls (tuyo)"});
}

TEST(ListaOrca, ReglasPorArchivo) {
  Temporal t;
  Entorno datos("QUOBEL_ORCA_DATA", t / "datos");
  Entorno sistema("QUOBEL_ORCA_SYS", kSistema);
  const std::string u1 = t / "datos/user/1/machine/";
  const std::string u2 = t / "datos/user/2/machine/";
  // Mismo nombre que uno de sistema: el propio lo esconde.
  escribir(u1 + "mia.json", R"({"name": "Bambu Lab A1 0.4 nozzle", "inherits": "x"})");
  // "instantiation" "false" solo esconde perfiles de sistema.
  escribir(u1 + "base.json", R"({"name": "Mi base", "instantiation": "false"})");
  escribir(u1 + "sin nombre.json", R"({"name": 7, "compatible_printers": ["A", 3, "B"]})");
  escribir(u1 + "roto.json", R"({"name": "Roto")");
  escribir(u1 + "lista.json", R"(["no", "es", "objeto"])");
  escribir(u1 + "notas.txt", R"({"name": "Notas"})");
  escribir(u1 + "grande.json",
           R"({"name": "Grande", "relleno": ")" + std::string(2 * 1024 * 1024, 'x') + "\"}");
  // El primero de un nombre gana, también entre carpetas de usuario.
  escribir(u2 + "otra.json", R"({"name": "Mi base"})");

  std::vector<Perfil> l = orcaLista("", kMaquina);
  std::vector<std::string> n = nombres(l);
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(n[0], "Mi base (tuyo)");
  EXPECT_EQ(l[0].ruta, u1 + "base.json");
  EXPECT_EQ(n[1], "Bambu Lab A1 0.4 nozzle (tuyo)");
  EXPECT_EQ(n[2], "sin nombre (tuyo)");
  EXPECT_EQ(l[2].equipos, "A||B|");
  EXPECT_EQ(std::count(n.begin(), n.end(), "Bambu Lab A1 0.4 nozzle"), 0);
  EXPECT_EQ(std::count(n.begin(), n.end(), "Mi base (tuyo)"), 1);
  for (const char* fuera : {"Roto (tuyo)", "lista (tuyo)", "Notas (tuyo)", "Grande (tuyo)"})
    EXPECT_EQ(std::count(n.begin(), n.end(), fuera), 0) << fuera;
}

TEST(SugerirOrca, JuegoPorNombreDeMaquina) {
  Temporal vacio;
  Temporal extra;
  // Perfiles propios sin lista de equipos que van primero pero no son los preferidos.
  escribir(extra / "user/1/process/Aaa.json", R"({"name": "0.12mm Fine mio"})");
  escribir(extra / "user/1/filament/Aaa.json", R"({"name": "Aaa PETG"})");
  Entorno sistema("QUOBEL_ORCA_SYS", kSistema);
  const std::string workshopRed =
      kUsuario + "/filament/Bambu PLA Basic @BBL A1 - Workshop Red.json";
  const std::string cuatroParedes = kUsuario + "/process/0.20mm Standard @BBL A1 - 4 walls.json";
  struct Caso {
    std::string datos;
    std::string maquina;
    JuegoPerfiles esperado;
  };
  const Caso casos[] = {
      {vacio.ruta(),
       "Bambu Lab A1",
       {{"maquina", sis("BBL/machine/Bambu Lab A1 0.4 nozzle.json")},
        {"proceso", sis("BBL/process/0.20mm Standard @BBL A1.json")},
        {"filamento", sis("BBL/filament/Bambu PLA Basic @BBL A1.json")}}},
      // "Bambu Lab A1" no es el comienzo de "Bambu Lab A1 mini 0.4 nozzle".
      {vacio.ruta(),
       "Bambu Lab A1 mini",
       {{"maquina", sis("BBL/machine/Bambu Lab A1 mini 0.4 nozzle.json")},
        {"proceso", sis("BBL/process/0.20mm Standard @BBL A1M.json")},
        {"filamento", sis("BBL/filament/Bambu PLA Basic @BBL A1M.json")}}},
      // Un perfil de sistema sin "compatible_printers" no sirve para ninguna máquina.
      {vacio.ruta(),
       "Voron 2.4 350",
       {{"maquina", sis("Voron/machine/Voron 2.4 350 0.4 nozzle.json")}}},
      {vacio.ruta(), "Prusa MK4", {}},
      {vacio.ruta(), "", {}},
      // Los propios: la máquina que contiene el nombre gana de inmediato, y un proceso o
      // filamento propio sin lista de equipos sirve para cualquier máquina.
      {kPerfiles,
       "Voron 2.4 350",
       {{"maquina", kUsuario + "/machine/Voron 2.4 350 0.4 nozzle - Bay 3.json"},
        {"proceso", cuatroParedes},
        {"filamento", workshopRed}}},
      {kPerfiles,
       "Bambu Lab A1",
       {{"maquina", sis("BBL/machine/Bambu Lab A1 0.4 nozzle.json")},
        {"proceso", cuatroParedes},
        {"filamento", workshopRed}}},
      // Los textos preferidos mandan sobre el orden de la lista.
      {extra.ruta(),
       "Bambu Lab A1",
       {{"maquina", sis("BBL/machine/Bambu Lab A1 0.4 nozzle.json")},
        {"proceso", sis("BBL/process/0.20mm Standard @BBL A1.json")},
        {"filamento", sis("BBL/filament/Bambu PLA Basic @BBL A1.json")}}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.datos + " / " + c.maquina);
    Entorno datos("QUOBEL_ORCA_DATA", c.datos);
    EXPECT_EQ(orcaSugerir("", c.maquina), c.esperado);
    EXPECT_EQ(orcaSugerir(orcaListas(""), c.maquina), c.esperado);
  }
}

TEST(SugerirOrca, AutoPerfilesSoloParaUnaImpresoraSinJuego) {
  ConDatosReales datos;
  Temporal t;
  escribir(t / "bin/orca-slicer", "");
  Entorno exe("ORCA_SLICER", t / "bin/orca-slicer");
  Contexto ctx(ajustesCon(t / "puente"));
  crearCarpeta(t / "puente");
  Printer nueva;
  nueva.id = "p1";
  nueva.nombre = "Taller 1";

  // Sin máquina que corresponda no se guarda nada.
  orcaAutoPerfiles(ctx, nueva, "Prusa MK4");
  EXPECT_FALSE(ctx.cfg.orca.perfiles.has_value());
  EXPECT_EQ(ctx.cfg.orca.exe, "");

  orcaAutoPerfiles(ctx, nueva, "Bambu Lab A1");
  EXPECT_EQ(ctx.cfg.orca.exe, t / "bin/orca-slicer");
  ASSERT_TRUE(ctx.cfg.orca.perfiles.has_value());
  EXPECT_EQ(ctx.cfg.orca.perfiles->at("p1"), orcaSugerir(t / "bin/orca-slicer", "Bambu Lab A1"));
  EXPECT_EQ(ctx.loadCfg(), ctx.cfg);  // quedó guardado

  // Un juego que ya tiene máquina no se toca.
  JuegoPerfiles elegido = {{"maquina", "/a.json"}, {"proceso", "/b.json"}};
  (*ctx.cfg.orca.perfiles)["p1"] = elegido;
  orcaAutoPerfiles(ctx, nueva, "Bambu Lab A1 mini");
  EXPECT_EQ(ctx.cfg.orca.perfiles->at("p1"), elegido);
}

TEST(AplanarOrca, CadenasRealesFundidasConLoMasCercanoGanando) {
  ConDatosReales datos;
  Temporal salida;
  struct Caso {
    std::string ruta;
    const char* tipo;
    std::string archivo;
    std::string nombre;
    json valores;  // claves de distintos niveles de la cadena, comprobadas a mano
  };
  const Caso casos[] = {
      {kUsuario + "/filament/Bambu PLA Basic @BBL A1 - Workshop Red.json",
       kFilamento,
       "filament-Bambu_PLA_Basic_BBL_A1_-_Workshop_Red.json",
       "Bambu PLA Basic @BBL A1 - Workshop Red",
       {{"filament_cost", {"19.99"}},     // propio, tapa a @base (24.99)
        {"nozzle_temperature", {"215"}},  // propio, tapa a fdm_filament_pla (220)
        {"hot_plate_temp", {"65"}},       // @BBL A1, tapa a fdm_filament_pla (55)
        {"filament_density", {"1.26"}},   // @base
        {"cool_plate_temp", {"35"}},      // fdm_filament_pla, tapa a common (60)
        {"counter_coef_2", {"0.008"}},    // fdm_filament_common de BBL
        {"filament_type", {"PLA"}},
        {"setting_id", "GFSA00_04"}}},
      {kUsuario + "/process/0.20mm Standard @BBL A1 - 4 walls.json",
       kProceso,
       "process-0.20mm_Standard_BBL_A1_-_4_walls.json",
       "0.20mm Standard @BBL A1 - 4 walls",
       {{"wall_loops", "4"},
        {"sparse_infill_density", "25%"},
        {"default_acceleration", {"6000"}},  // @BBL A1, tapa a common (10000)
        {"top_shell_layers", "5"},           // fdm_process_single_0.20
        {"outer_wall_speed", {"200"}},
        {"layer_height", "0.2"}}},  // fdm_process_common
      {sis("BBL/machine/Bambu Lab A1 0.4 nozzle.json"),
       kMaquina,
       "machine-Bambu_Lab_A1_0.4_nozzle.json",
       "Bambu Lab A1 0.4 nozzle",
       {{"printer_structure", "i3"},               // propio, tapa a fdm_machine_common
        {"enable_long_retraction_when_cut", "2"},  // propio, tapa a fdm_bbl_3dp_001_common
        {"machine_unload_filament_time", "29"}}},  // fdm_machine_common de BBL
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.ruta);
    Resultado<std::string> r = orcaAplanar("", c.ruta, c.tipo, salida.ruta());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.valor(), salida / c.archivo);
    EXPECT_EQ(permisos(r.valor()), 0600);
    std::string texto = leer(r.valor());
    EXPECT_EQ(texto.rfind("{\n  \"", 0), 0u);  // dos espacios de sangría
    json j = json::parse(texto);
    EXPECT_FALSE(j.contains("inherits"));
    EXPECT_EQ(j["from"], "User");
    EXPECT_EQ(j["name"], c.nombre);
    for (auto it = c.valores.begin(); it != c.valores.end(); ++it)
      EXPECT_EQ(j[it.key()], it.value()) << it.key();
  }
}

// Los nombres solo son únicos dentro de un fabricante: fdm_filament_pla está en BBL/filament y en
// OrcaFilamentLibrary/filament/base, y fdm_machine_common en BBL y en Voron. Un padre se busca
// primero en la carpeta del fabricante del perfil que lo nombra, subcarpetas incluidas.
TEST(AplanarOrca, PadreDelMismoFabricante) {
  ConDatosReales datos;
  Temporal salida;
  Resultado<std::string> f = orcaAplanar(
      "", sis("OrcaFilamentLibrary/filament/Generic PLA @System.json"), kFilamento, salida.ruta());
  ASSERT_TRUE(f.ok()) << f.error();
  json j = json::parse(leer(f.valor()));
  EXPECT_EQ(j["filament_id"], "OGFL99");              // base/fdm_filament_pla de la biblioteca
  EXPECT_EQ(j["slow_down_min_speed"], json({"10"}));  // BBL diría 20
  EXPECT_EQ(j["nozzle_temperature_range_high"], json({"240"}));
  EXPECT_FALSE(j.contains("filament_adhesiveness_category"));  // solo en el de BBL
  EXPECT_FALSE(j.contains("hole_coef_1"));                     // solo en el common de BBL
  EXPECT_EQ(j["name"], "Generic PLA @System");

  // Un perfil propio busca su padre en el índice general, y desde ahí sigue en Voron.
  Resultado<std::string> m = orcaAplanar(
      "", kUsuario + "/machine/Voron 2.4 350 0.4 nozzle - Bay 3.json", kMaquina, salida.ruta());
  ASSERT_TRUE(m.ok()) << m.error();
  j = json::parse(leer(m.valor()));
  EXPECT_EQ(j["retraction_length"], json({"0.5"}));  // propio
  EXPECT_EQ(j["print_host"], "192.168.10.23:7125");
  EXPECT_EQ(j["gcode_flavor"], "klipper");  // fdm_klipper_common
  EXPECT_EQ(j["extruder_clearance_height_to_rod"], "36");
  EXPECT_EQ(j["printable_area"], json({"0x0", "350x0", "350x350", "0x350"}));
  EXPECT_FALSE(j.contains("printer_structure"));  // solo en el fdm_machine_common de BBL
}

TEST(AplanarOrca, SinNadaQueAplanarDevuelveLaMismaRuta) {
  ConDatosReales datos;
  Temporal t;
  escribir(t / "roto.json", "{\"inherits\": ");
  escribir(t / "vacio.json", R"({"name": "X", "inherits": ""})");
  escribir(t / "lista.json", R"(["inherits"])");
  escribir(t / "numero.json", R"({"name": "X", "inherits": 5})");
  for (const std::string& ruta :
       {sis("BBL/machine/fdm_machine_common.json"), t / "roto.json", t / "vacio.json",
        t / "lista.json", t / "numero.json", t / "no-existe.json"}) {
    SCOPED_TRACE(ruta);
    Resultado<std::string> r = orcaAplanar("", ruta, kMaquina, t / "salida");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.valor(), ruta);
  }
  EXPECT_FALSE(std::filesystem::exists(t / "salida"));
}

TEST(AplanarOrca, ErroresDePadreYDeEscritura) {
  Temporal t;
  Entorno datos("QUOBEL_ORCA_DATA", t / "datos");
  Entorno sistema("QUOBEL_ORCA_SYS", kSistema);
  escribir(t / "datos/user/1/process/huerfano.json",
           R"({"name": "Huérfano", "inherits": "0.28mm Draft @BBL A1"})");
  Resultado<std::string> r =
      orcaAplanar("", t / "datos/user/1/process/huerfano.json", kProceso, t.ruta());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Falta el perfil base \"0.28mm Draft @BBL A1\" de Orca (¿lo borraste o es de otra "
            "versión?)");

  // Un padre de otro tipo no cuenta: el índice es por tipo.
  escribir(t / "datos/user/1/process/cruzado.json",
           R"({"name": "Cruzado", "inherits": "Bambu Lab A1 0.4 nozzle"})");
  r = orcaAplanar("", t / "datos/user/1/process/cruzado.json", kProceso, t.ruta());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("\"Bambu Lab A1 0.4 nozzle\""), std::string::npos);

  r = orcaAplanar("", sis("BBL/process/0.20mm Standard @BBL A1.json"), kProceso, t / "no/existe");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("No se pudo escribir " + t.ruta() + "/no/existe/process-", 0), 0u)
      << r.error();
}

TEST(AplanarOrca, CadenaQueSeMuerdeLaColaOLargaSeCortaEnDoceAncestros) {
  Temporal t;
  Entorno datos("QUOBEL_ORCA_DATA", t / "datos");
  Entorno sistema("QUOBEL_ORCA_SYS", t / "sistema");
  const std::string u = t / "datos/user/1/filament/";
  escribir(u + "a.json", R"({"name": "A", "inherits": "B", "a": "1", "comun": "A"})");
  escribir(u + "b.json", R"({"name": "B", "inherits": "A", "b": "2", "comun": "B"})");
  Resultado<std::string> r = orcaAplanar("", u + "a.json", kFilamento, t.ruta());
  ASSERT_TRUE(r.ok()) << r.error();
  json j = json::parse(leer(r.valor()));
  EXPECT_EQ(j, json({{"name", "A"}, {"from", "User"}, {"a", "1"}, {"b", "2"}, {"comun", "A"}}));

  // P0 → P1 → … → P13: se funden P0 y sus doce ancestros, P13 queda fuera.
  const std::string s = t / "sistema/Marca/filament/";
  for (int i = 0; i <= 13; ++i) {
    json p = {{"name", "P" + std::to_string(i)}, {"k" + std::to_string(i), i}};
    if (i < 13) p["inherits"] = "P" + std::to_string(i + 1);
    escribir(s + "p" + std::to_string(i) + ".json", p.dump());
  }
  r = orcaAplanar("", s + "p0.json", kFilamento, t.ruta());
  ASSERT_TRUE(r.ok()) << r.error();
  j = json::parse(leer(r.valor()));
  EXPECT_TRUE(j.contains("k12"));
  EXPECT_FALSE(j.contains("k13"));
  EXPECT_EQ(j["name"], "P0");

  // Sin "name" propio, el nombre es el del archivo.
  escribir(u + "sin nombre.json", R"({"inherits": "P12"})");
  r = orcaAplanar("", u + "sin nombre.json", kFilamento, t.ruta());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::parse(leer(r.valor()))["name"], "sin nombre");
}

// Una instalación real guarda presets en subcarpetas de marca; cada familia del demo se lista, se
// sugiere y se aplana desde ahí, sin las descripciones de modelo.
TEST(InstalacionReal, SubcarpetasListadasSugeridasYAplanadas) {
  Entorno datos("QUOBEL_ORCA_DATA", kInstalacion + "/no-hay");
  Entorno sistema("QUOBEL_ORCA_SYS", kInstalacion + "/profiles");
  const std::string p = kInstalacion + "/profiles/";
  std::vector<std::string> maquinas = nombres(orcaLista("", kMaquina));
  for (const char* modelo : {"Bambu Lab A1", "Voron 2.4 350", "Creality Ender-3", "Prusa MINI"})
    EXPECT_EQ(std::count(maquinas.begin(), maquinas.end(), modelo), 0) << modelo;
  std::vector<std::string> f = nombres(orcaLista("", kFilamento));
  for (const char* sub : {"Overture PLA @BBL A1", "Bambu PLA Basic @System", "PolyLite PLA @Voron",
                          "Creality Generic PLA", "Prusament PLA @MINI"})
    EXPECT_EQ(std::count(f.begin(), f.end(), sub), 1) << sub;
  for (const char* base : {"Overture PLA @base", "Bambu PLA Basic @base", "fdm_filament_pla"})
    EXPECT_EQ(std::count(f.begin(), f.end(), base), 0) << base;

  struct Caso {
    std::string maquina;
    JuegoPerfiles esperado;
  };
  const Caso casos[] = {
      {"Bambu Lab A1",
       {{"maquina", p + "BBL/machine/Bambu Lab A1 0.4 nozzle.json"},
        {"proceso", p + "BBL/process/0.20mm Standard @BBL A1.json"},
        {"filamento", p + "BBL/filament/Bambu PLA Basic @BBL A1.json"}}},
      {"Creality Ender-3",
       {{"maquina", p + "Creality/machine/Creality Ender-3 0.4 nozzle.json"},
        {"proceso", p + "Creality/process/0.20mm Standard @Creality Ender3.json"},
        {"filamento", p + "Creality/filament/Creality/Creality Generic PLA.json"}}},
      {"Prusa MINI",
       {{"maquina", p + "Prusa/machine/Prusa MINI 0.4 nozzle.json"},
        {"proceso", p + "Prusa/process/0.20mm Standard @MINI.json"},
        {"filamento", p + "Prusa/filament/Prusament/Prusament PLA @MINI.json"}}},
      // Los procesos de Voron no traen "compatible_printers": no hay uno que sugerir.
      {"Voron 2.4 350",
       {{"maquina", p + "Voron/machine/Voron 2.4 350 0.4 nozzle.json"},
        {"filamento", p + "Voron/filament/Polymaker/PolyLite PLA @Voron.json"}}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.maquina);
    EXPECT_EQ(orcaSugerir("", c.maquina), c.esperado);
    for (const auto& [clave, ruta] : c.esperado) {
      Temporal salida;
      const char* tipo = clave == "maquina" ? kMaquina : clave == "proceso" ? kProceso : kFilamento;
      Resultado<std::string> r = orcaAplanar("", ruta, tipo, salida.ruta());
      ASSERT_TRUE(r.ok()) << ruta << ": " << r.error();
      EXPECT_NE(r.valor(), ruta);
      EXPECT_FALSE(json::parse(leer(r.valor())).contains("inherits"));
    }
  }
}

// Dónde se busca un padre: el fabricante del que lo nombra, la biblioteca compartida y después
// todos. Un fabricante sin la base fdm_filament_pla (o un preset propio) toma la de la
// biblioteca, no la de BBL, que viene antes en el orden de carpetas y trae claves solo de BBL.
TEST(InstalacionReal, PadreEnSubcarpetaYBaseDeLaBiblioteca) {
  Temporal t;
  Entorno datos("QUOBEL_ORCA_DATA", t / "datos");
  Entorno sistema("QUOBEL_ORCA_SYS", kInstalacion + "/profiles");
  const std::string p = kInstalacion + "/profiles/";
  const std::string u = t / "datos/user/default/filament/";
  escribir(u + "taller.json",
           leer(kInstalacion + "/user/2938475610/filament/Bambu PLA Basic @System - Taller.json"));
  escribir(u + "base.json", R"({"name": "Mi PLA", "inherits": "fdm_filament_pla"})");
  escribir(u + "bbl.json", R"({"name": "Mi Overture", "inherits": "Overture PLA @BBL A1"})");
  struct Caso {
    std::string ruta;
    json valores;
    bool deBiblioteca;  // la base es la de OrcaFilamentLibrary/filament/base/
  };
  const Caso casos[] = {
      {u + "taller.json",
       {{"nozzle_temperature", {"210"}},  // propio
        {"filament_cost", {"24.99"}},     // Bambu/Bambu PLA Basic @base de la biblioteca
        {"filament_id", "GFA00"}},
       true},
      {u + "base.json", {{"filament_id", "OGFL99"}}, true},
      {p + "Voron/filament/Polymaker/PolyLite PLA @Voron.json",
       {{"filament_cost", {"22.99"}}},
       true},
      {p + "Creality/filament/Creality/Creality Generic PLA.json",
       {{"filament_id", "OGFL99"}},
       true},
      // Desde un preset propio se llega a BBL, y desde ahí la base es la de BBL.
      {u + "bbl.json",
       {{"hot_plate_temp", {"60"}}, {"filament_cost", {"19.99"}}, {"filament_id", "GFL99"}},
       false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.ruta);
    Resultado<std::string> r = orcaAplanar("", c.ruta, kFilamento, t.ruta());
    ASSERT_TRUE(r.ok()) << r.error();
    json j = json::parse(leer(r.valor()));
    for (auto it = c.valores.begin(); it != c.valores.end(); ++it)
      EXPECT_EQ(j[it.key()], it.value()) << it.key();
    EXPECT_EQ(j["slow_down_min_speed"], json({c.deBiblioteca ? "10" : "20"}));
    EXPECT_EQ(j.contains("filament_adhesiveness_category"), !c.deBiblioteca);  // solo en BBL
  }
}
