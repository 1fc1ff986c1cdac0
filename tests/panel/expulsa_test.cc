#include "panel/expulsa.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/log.h"
#include "loop/puente.h"
#include "panel/servidor.h"

using nlohmann::json;

namespace {

const char* const kMinutos = "El enfriamiento va de 0 a 60 minutos";
const char* const kLargo = "Los movimientos son demasiado largos";
const char* const kProhibido =
    "Ese G-code trae comandos que cambian la configuración de la impresora (M500-M504, M99x). "
    "Quítalos";
const char* const kSinProbar =
    "Antes de prenderla, pruébala con la cama vacía y marca que sí funcionó";
const char* const kNoEsta = "No encontré esa impresora";
const char* const kRevisa = "Revisa los movimientos antes de probar";
const char* const kImprimiendo = "Está imprimiendo: prueba cuando esté libre y con la cama vacía";
const char* const kOcupada =
    "El puente cree que hay una pieza en la cama: retírala y confirma que la cama está vacía antes "
    "de probar";

TEST(ExpulsaDePedido, ReglasEnOrden) {
  struct Caso {
    const char* nombre;
    json pedido;
    const char* error;  // nullptr: se acepta
    Expulsa guardada;
  };
  const std::string largo4000(4000, 'G');
  const Caso casos[] = {
      {"min 60", {{"min", 60}}, nullptr, {false, 60, "", false, false}},
      {"min 61", {{"min", 61}}, kMinutos, {}},
      {"min -1", {{"min", -1}}, kMinutos, {}},
      {"min 59.9 se corta", {{"min", 59.9}}, nullptr, {false, 59, "", false, false}},
      {"min -0.5 se corta a 0", {{"min", -0.5}}, nullptr, {}},
      {"min en texto", {{"min", " 15 "}}, nullptr, {false, 15, "", false, false}},
      {"min en texto ilegible", {{"min", "quince"}}, nullptr, {}},
      {"min de otro tipo", {{"min", true}}, nullptr, {}},
      {"min enorme", {{"min", 1e300}}, kMinutos, {}},
      {"min enorme en texto", {{"min", "1e300"}}, kMinutos, {}},
      {"min primero", {{"min", 61}, {"gcode", "M500"}}, kMinutos, {}},
      {"4000 bytes", {{"gcode", largo4000}}, nullptr, {false, 0, largo4000, false, false}},
      {"4001 bytes, antes que los prohibidos",
       {{"gcode", "M500\n" + std::string(3996, 'G')}},
       kLargo,
       {}},
      {"se recorta antes de medir",
       {{"gcode", "  \n" + largo4000 + "\n\t"}},
       nullptr,
       {false, 0, largo4000, false, false}},
      {"m500 con sangría", {{"gcode", "G28\n   m500\n"}}, kProhibido, {}},
      {"M999", {{"gcode", "G1 X1\nM999"}}, kProhibido, {}},
      {"M504 pegado a un comentario", {{"gcode", "M504;guardar"}}, kProhibido, {}},
      {"M5000 no es M500", {{"gcode", "M5000 S1"}}, nullptr, {false, 0, "M5000 S1", false, false}},
      {"M500 en un comentario",
       {{"gcode", "G1 X1 ; nunca M500"}},
       nullptr,
       {false, 0, "G1 X1 ; nunca M500", false, false}},
      {"prender sin probar", {{"gcode", "G1 X1"}, {"activo", true}}, kSinProbar, {}},
      {"prender sin movimientos", {{"activo", true}, {"probado", true}}, kSinProbar, {}},
      {"prender probado",
       {{"gcode", "G1 X1"}, {"activo", true}, {"probado", true}, {"confiar", true}, {"min", 3}},
       nullptr,
       {true, 3, "G1 X1", true, true}},
      {"apagar no pide prueba", {{"activo", false}}, nullptr, {}},
      {"confiar sin activo",
       {{"gcode", "G1 X1"}, {"confiar", true}, {"probado", true}},
       nullptr,
       {false, 0, "G1 X1", true, false}},
      {"solo true JSON cuenta",
       {{"gcode", "G1"}, {"activo", "true"}, {"probado", 1}},
       nullptr,
       {false, 0, "G1", false, false}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    Resultado<Expulsa> r = expulsaDePedido(c.pedido);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.valor(), c.guardada);
    }
  }
}

class RutasExpulsa : public ::testing::Test {
 protected:
  void SetUp() override {
    char plantilla[] = "/tmp/quobel-expulsa-XXXXXX";
    ASSERT_NE(mkdtemp(plantilla), nullptr);
    dir_ = plantilla;
    Ajustes aj = ajustesCon(dir_);
    aj.panelPort = 0;
    puente_ = std::make_unique<Puente>(aj);
    Printer a;
    a.id = "imp-1";
    a.nombre = "Taller 1";
    a.tipo = "klipper";
    Printer b = a;
    b.id = "imp-2";
    b.nombre = "Rara";
    b.tipo = "desconocido";  // sin familia: no hay driver
    {
      std::lock_guard<std::mutex> l(puente_->ctx.cfgMu);
      puente_->ctx.cfg.printers = {a, b};
    }
    panel_ = std::make_unique<Panel>(*puente_);
    registrarRutas(*panel_);
    puerto_ = panel_->escuchar();
    ASSERT_GT(puerto_, 0);
  }

  void TearDown() override {
    panel_.reset();
    puente_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Estado HTTP y cuerpo de un POST a la API.
  std::pair<int, json> post(const std::string& ruta, const json& cuerpo) {
    httplib::Client cli("127.0.0.1", puerto_);
    auto r = cli.Post(ruta, httplib::Headers{{"X-Quobel", "1"}}, cuerpo.dump(), "application/json");
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  std::optional<Expulsa> guardada(const std::string& id) {
    for (const Printer& p : puente_->ctx.printers())
      if (p.id == id) return p.expulsa;
    return std::nullopt;
  }

  void estado(const std::string& id, const char* palabra) {
    std::shared_ptr<Live> l = puente_->taller.live(id);
    std::lock_guard<std::mutex> g(puente_->taller.liveMu);
    l->St.Estado = palabra;
  }

  std::string dir_;
  std::unique_ptr<Puente> puente_;
  std::unique_ptr<Panel> panel_;
  int puerto_ = 0;
};

TEST_F(RutasExpulsa, GuardaEnLaConfiguracionYEnElArchivo) {
  auto [st, r] = post("/api/expulsa", {{"id", "imp-1"},
                                       {"gcode", "  G1 Y0\n"},
                                       {"activo", true},
                                       {"probado", true},
                                       {"confiar", true},
                                       {"min", "5"}});
  ASSERT_EQ(st, 200) << r.dump();
  EXPECT_EQ(r, json({{"ok", 1}}));
  const Expulsa esperada{true, 5, "G1 Y0", true, true};
  EXPECT_EQ(guardada("imp-1"), esperada);
  EXPECT_EQ(guardada("imp-2"), std::nullopt);
  Config leida = puente_->ctx.loadCfg();
  ASSERT_EQ(leida.printers.size(), 2u);
  EXPECT_EQ(leida.printers[0].expulsa, esperada);

  // confiar sin activo se guarda apagado y no aparece en el archivo.
  std::tie(st, r) = post("/api/expulsa", {{"id", "imp-1"}, {"gcode", "G1"}, {"confiar", true}});
  ASSERT_EQ(st, 200) << r.dump();
  EXPECT_EQ(guardada("imp-1"), (Expulsa{false, 0, "G1", false, false}));
  EXPECT_EQ(aJson(*puente_->ctx.loadCfg().printers[0].expulsa).dump(),
            R"({"activo":false,"min":0,"gcode":"G1"})");
}

TEST_F(RutasExpulsa, UnPedidoRechazadoNoCambiaNada) {
  ASSERT_EQ(post("/api/expulsa", {{"id", "imp-1"}, {"gcode", "G1 X1"}, {"min", 2}}).first, 200);
  const std::optional<Expulsa> antes = guardada("imp-1");
  struct Caso {
    json pedido;
    const char* error;
  };
  const Caso casos[] = {
      {{{"id", "imp-1"}, {"min", 61}}, kMinutos},
      {{{"id", "imp-1"}, {"gcode", "M502"}}, kProhibido},
      {{{"id", "imp-1"}, {"gcode", "G1"}, {"activo", true}}, kSinProbar},
      {{{"id", "otra"}, {"gcode", "G1"}}, kNoEsta},
      {{{"gcode", "G1"}}, kNoEsta},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.pedido.dump());
    auto [st, r] = post("/api/expulsa", c.pedido);
    EXPECT_EQ(st, 400);
    EXPECT_EQ(r, json({{"error", c.error}}));
    EXPECT_EQ(guardada("imp-1"), antes);
    EXPECT_EQ(puente_->ctx.loadCfg().printers[0].expulsa, antes);
  }
}

// Cuántas líneas del registro dicen que se probó una expulsión.
int pruebasRegistradas() {
  int n = 0;
  for (const std::string& l : logLineas())
    if (l.find("probando la expulsión") != std::string::npos) ++n;
  return n;
}

TEST_F(RutasExpulsa, ProbarSoloConMovimientosSanosYLaImpresoraLibre) {
  const int registradas = pruebasRegistradas();
  estado("imp-1", estado::imprimiendo);
  struct Caso {
    const char* nombre;
    json pedido;
    const char* error;
  };
  const Caso casos[] = {
      {"vacío", {{"id", "imp-1"}, {"gcode", "  "}}, kRevisa},
      {"prohibido", {{"id", "imp-1"}, {"gcode", "G1\nM500"}}, kRevisa},
      {"largo", {{"id", "imp-1"}, {"gcode", std::string(4001, 'G')}}, kRevisa},
      {"sin impresora", {{"id", "nada"}, {"gcode", "G1 X1"}}, kNoEsta},
      {"imprimiendo", {{"id", "imp-1"}, {"gcode", "G1 X1"}}, kImprimiendo},
      {"sin driver", {{"id", "imp-2"}, {"gcode", "G1 X1"}}, "Tipo de impresora no válido"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto [st, r] = post("/api/expulsa_probar", c.pedido);
    EXPECT_EQ(st, 400);
    EXPECT_EQ(r, json({{"error", c.error}}));
  }
  estado("imp-1", estado::pausado);
  EXPECT_EQ(post("/api/expulsa_probar", {{"id", "imp-1"}, {"gcode", "G1"}}).second,
            json({{"error", kImprimiendo}}));
  EXPECT_EQ(pruebasRegistradas(), registradas) << "un fallo no se registra";
}

// Con una pieza en la cama (marcada por el puente, o un "terminado" que nadie retiró) los
// movimientos no salen sin la palabra del operador; "Rara" no tiene driver, así que pasar la
// revisión de la cama se ve en su error.
TEST_F(RutasExpulsa, ProbarConLaCamaOcupadaPideQueElOperadorLaVeaVacia) {
  const char* const kPaso = "Tipo de impresora no válido";
  struct Caso {
    const char* nombre;
    const char* cama;
    const char* estado;
    bool retirada;
    json vacia;  // null: no se manda
    const char* error;
  };
  const Caso casos[] = {
      {"libre", "libre", estado::libre, false, nullptr, kPaso},
      {"marcada ocupada", "ocupada", estado::libre, false, nullptr, kOcupada},
      {"terminado sin retirar", "libre", estado::terminado, false, nullptr, kOcupada},
      {"terminado ya retirado", "libre", estado::terminado, true, nullptr, kPaso},
      {"solo true JSON cuenta", "ocupada", estado::libre, false, "true", kOcupada},
      {"el operador la vio vacía", "ocupada", estado::libre, false, true, kPaso},
      {"desconectada y ocupada", "ocupada", estado::desconectada, false, false, kOcupada},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    {
      std::shared_ptr<Live> l = puente_->taller.live("imp-2");
      std::lock_guard<std::mutex> g(puente_->taller.liveMu);
      l->Cama = c.cama;
      l->St.Estado = c.estado;
      l->Retirada = c.retirada;
    }
    json pedido = {{"id", "imp-2"}, {"gcode", "G1 X1"}};
    if (!c.vacia.is_null()) pedido["camaVacia"] = c.vacia;
    auto [st, r] = post("/api/expulsa_probar", pedido);
    EXPECT_EQ(st, 400);
    EXPECT_EQ(r, json({{"error", c.error}}));
  }
}

TEST(PlantillaSirve, SoloParaElEquipoQueLaTiene) {
  struct Caso {
    const char* tipo;
    const char* equipo;
    bool a1;
    bool a1m;
  };
  const Caso casos[] = {
      {"bambu", "Bambu Lab A1", true, false},
      {"bambu", "Bambu Lab A1 mini", false, true},
      {"bambu", "bambu lab a1 MINI", false, true},
      {"bambu", "Bambu Lab P1S", false, false},
      {"bambu", "Bambu Lab A10", false, false},
      {"bambu", "", false, false},
      {"klipper", "Voron 2.4 350", false, false},
      {"klipper", "Bambu Lab A1", false, false},  // un equipo que dice A1 pero no es Bambu
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.tipo) + " " + c.equipo);
    Printer p;
    p.tipo = c.tipo;
    p.equipo = c.equipo;
    EXPECT_EQ(plantillaSirve(plantillas[0], p), c.a1);
    EXPECT_EQ(plantillaSirve(plantillas[1], p), c.a1m);
  }
}

}  // namespace
