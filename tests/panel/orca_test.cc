#include "panel/orca.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "core/ajustes.h"
#include "panel/servidor.h"
#include "slicing/orca.h"
#include "slicing/orca_ayuda.h"

using nlohmann::json;
using namespace orcaprueba;

namespace {

// Un puente con su panel en un puerto libre de 127.0.0.1.
class PanelOrca : public ::testing::Test {
 protected:
  PanelOrca() : puente_(ajustes(t_)), panel_(puente_) {
    registrarRutas(panel_);
    puerto_ = panel_.escuchar();
  }

  static Ajustes ajustes(const Temporal& t) {
    Ajustes a = ajustesCon(t / "puente");
    a.panelPort = 0;
    crearCarpeta(a.dataDir);
    return a;
  }

  json pedir(const std::string& ruta, const json& cuerpo, int* estado = nullptr) {
    httplib::Client c("127.0.0.1", puerto_);
    c.set_read_timeout(30, 0);
    httplib::Headers h = {{"Host", "localhost"}, {"X-Quobel", "1"}};
    auto r = c.Post(ruta.c_str(), h, cuerpo.dump(), "application/json");
    if (!r) return json();
    if (estado != nullptr) *estado = r->status;
    return json::parse(r->body, nullptr, false);
  }

  Temporal t_;
  Entorno datos_{"QUOBEL_ORCA_DATA", kPerfiles};
  Entorno sistema_{"QUOBEL_ORCA_SYS", kSistema};
  Puente puente_;
  Panel panel_;
  int puerto_ = 0;
};

}  // namespace

TEST_F(PanelOrca, GuardarReemplazaTodoElRegistro) {
  ASSERT_GT(puerto_, 0);
  {
    std::lock_guard<std::mutex> l(puente_.ctx.cfgMu);
    puente_.ctx.cfg.orca.exe = "/viejo/orca";
    puente_.ctx.cfg.orca.autoFila = true;
  }
  int estado = 0;
  json r = pedir("/api/orca",
                 {{"exe", "  /opt/orca/orca-slicer \n"},
                  {"perfiles",
                   {{"p1", {{"maquina", 12.5}, {"proceso", "b.json"}, {"filamento", "c.json"}}},
                    {"p2", "no es un objeto"}}},
                  {"autoFila", "true"},  // solo un booleano cuenta
                  {"impresoraDefault", " p1 "}},
                 &estado);
  EXPECT_EQ(estado, 200);
  EXPECT_EQ(r, json({{"ok", 1}}));
  Orca esperado;
  esperado.exe = "/opt/orca/orca-slicer";
  esperado.perfiles = std::map<std::string, JuegoPerfiles>{
      {"p1", {{"maquina", "12.5"}, {"proceso", "b.json"}, {"filamento", "c.json"}}}, {"p2", {}}};
  esperado.impresoraDefault = "p1";
  {
    std::lock_guard<std::mutex> l(puente_.ctx.cfgMu);
    EXPECT_EQ(puente_.ctx.cfg.orca, esperado);
  }
  EXPECT_EQ(puente_.ctx.loadCfg().orca, esperado);  // guardado en config.json

  // Un pedido vacío deja un registro vacío, con perfiles vacíos (ya no null).
  EXPECT_EQ(pedir("/api/orca", json::object()), json({{"ok", 1}}));
  json estadoOrca = orcaEstado(puente_.ctx);
  EXPECT_EQ(estadoOrca["perfiles"], json::object());
  EXPECT_EQ(estadoOrca["autoFila"], false);
  EXPECT_EQ(estadoOrca["impresoraDefault"], "");
}

TEST_F(PanelOrca, ListarPerfilesYSugerenciasSinCambiarNada) {
  ASSERT_GT(puerto_, 0);
  {
    std::lock_guard<std::mutex> l(puente_.ctx.cfgMu);
    puente_.ctx.cfg.orca.exe = kSimOrca;
    Printer a, b;
    a.id = "p1";
    a.nombre = "A1";
    a.equipo = "Bambu Lab A1";
    b.id = "p2";
    b.nombre = "Sin equipo";
    puente_.ctx.cfg.printers = {a, b};
  }
  Config antes = puente_.ctx.cfg;
  json r = pedir("/api/orca_auto", json::object());
  EXPECT_EQ(r["exe"], kSimOrca);
  ASSERT_EQ(r["maquinas"].size(), orcaLista(kSimOrca, kMaquina).size());
  EXPECT_EQ(r["maquinas"][0],
            json({{"nombre", "Voron 2.4 350 0.4 nozzle - Bay 3"},
                  {"ruta", kUsuario + "/machine/Voron 2.4 350 0.4 nozzle - Bay 3.json"},
                  {"tuyo", true},
                  {"para", ""}}));
  EXPECT_EQ(r["filamentos"][1]["para"],
            "Bambu Lab A1 0.4 nozzle|Bambu Lab A1 0.6 nozzle|Bambu Lab A1 0.8 nozzle|");
  EXPECT_EQ(r["procesos"].size(), orcaLista(kSimOrca, kProceso).size());
  EXPECT_EQ(r["sugeridos"]["p1"], json(orcaSugerir(kSimOrca, "Bambu Lab A1")));
  EXPECT_EQ(r["sugeridos"]["p1"]["maquina"],
            kSistema + "/BBL/machine/Bambu Lab A1 0.4 nozzle.json");
  EXPECT_EQ(r["sugeridos"]["p2"], json::object());
  std::lock_guard<std::mutex> l(puente_.ctx.cfgMu);
  EXPECT_EQ(puente_.ctx.cfg, antes);
}

TEST_F(PanelOrca, SinProgramaSoloLosPerfilesPropios) {
  Entorno sinOrca("ORCA_SLICER", std::nullopt);
  Entorno sinSistema("QUOBEL_ORCA_SYS", std::nullopt);
  if (!findOrca().empty()) GTEST_SKIP() << "hay un OrcaSlicer instalado en " << findOrca();
  json r = pedir("/api/orca_auto", json::object());
  EXPECT_EQ(r["exe"], "");
  ASSERT_EQ(r["maquinas"].size(), 1u);
  EXPECT_EQ(r["maquinas"][0]["tuyo"], true);
  EXPECT_EQ(r["filamentos"].size(), 1u);
}

TEST_F(PanelOrca, EstadoConElProgramaEncontrado) {
  Entorno exe("ORCA_SLICER", kSimOrca);
  json e = orcaEstado(puente_.ctx);
  EXPECT_EQ(e, json({{"exe", kSimOrca},
                     {"perfiles", nullptr},
                     {"autoFila", false},
                     {"impresoraDefault", ""}}));
  {
    std::lock_guard<std::mutex> l(puente_.ctx.cfgMu);
    puente_.ctx.cfg.orca.exe = "/otro/orca";
  }
  EXPECT_EQ(orcaEstado(puente_.ctx)["exe"], "/otro/orca");
}
