#include "drivers/moonraker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ayuda.h"

namespace {

const char* kQuery = "/printer/objects/query";

class MoonrakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.start());
    s.duracion(1000s);
  }
  Moonraker driver(LimitesHttp l = limitesPrueba()) { return Moonraker(s.impresora(), l); }
  // Contesta el estado con un result.status armado a mano.
  void estadoFijo(const nlohmann::json& status) {
    s.responder("GET", kQuery, json(nlohmann::json{{"result", {{"status", status}}}}.dump()));
  }

  sim::Moonraker s;
};

TEST_F(MoonrakerTest, CadaEstadoDeKlipper) {
  struct Caso {
    const char* palabra;
    const char* estado;
  };
  const Caso casos[] = {{"standby", "libre"},   {"printing", "imprimiendo"},
                        {"paused", "pausado"},  {"complete", "terminado"},
                        {"cancelled", "libre"}, {"error", "error"},
                        {"startup", "libre"}};
  auto d = driver();
  s.imprimir("a.gcode");
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.palabra);
    s.textoEstado(c.palabra);
    auto r = d.Status();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.valor().Estado, c.estado);
    EXPECT_EQ(r.valor().Fin, c.palabra);  // la palabra propia, sin traducir
  }
}

TEST_F(MoonrakerTest, ImpresionEnCursoDaProgresoRestanteYArchivo) {
  auto d = driver();
  ASSERT_TRUE(s.imprimir("pieza.gcode"));
  s.fijarProgreso(0.5);
  auto r = d.Status();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.valor().Estado, "imprimiendo");
  EXPECT_NEAR(r.valor().Progreso, 0.5, 0.01);
  EXPECT_NEAR(r.valor().Restante, 500, 10);
  EXPECT_EQ(r.valor().Archivo, "pieza.gcode");
  EXPECT_EQ(r.valor().Boquilla, s.estado().boquilla);

  s.terminar(sim::Fase::error, "MCU 'mcu' shutdown");
  r = d.Status();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.valor().Estado, "error");
  EXPECT_EQ(r.valor().Detalle, "MCU 'mcu' shutdown");
}

TEST_F(MoonrakerTest, ReglasDeProgresoYTiempoRestante) {
  struct Caso {
    const char* nombre;
    nlohmann::json status;
    double progreso, restante;
  };
  const Caso casos[] = {
      {"sdcard en 0 usa display_status",
       {{"virtual_sdcard", {{"progress", 0}}}, {"display_status", {{"progress", 0.42}}}},
       0.42,
       0},
      {"progreso como texto", {{"virtual_sdcard", {{"progress", "0.25"}}}}, 0.25, 0},
      {"mitad con 600 s",
       {{"virtual_sdcard", {{"progress", 0.5}}}, {"print_stats", {{"print_duration", 600}}}},
       0.5,
       600},
      {"0.01 no estima",
       {{"virtual_sdcard", {{"progress", 0.01}}}, {"print_stats", {{"print_duration", 600}}}},
       0.01,
       0},
      {"duración como texto",
       {{"virtual_sdcard", {{"progress", 0.8}}}, {"print_stats", {{"print_duration", "80"}}}},
       0.8,
       20},
      {"nada", nlohmann::json::object(), 0, 0},
  };
  auto d = driver();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    estadoFijo(c.status);
    auto r = d.Status();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_DOUBLE_EQ(r.valor().Progreso, c.progreso);
    EXPECT_NEAR(r.valor().Restante, c.restante, 1e-9);
    EXPECT_EQ(r.valor().Estado, "libre");
  }
}

TEST_F(MoonrakerTest, TemperaturasSoloComoNumero) {
  struct Caso {
    sim::Temperaturas modo;
    bool presentes;
  };
  const Caso casos[] = {{sim::Temperaturas::numeros, true},
                        {sim::Temperaturas::ausentes, false},
                        {sim::Temperaturas::nulas, false},
                        {sim::Temperaturas::texto, false}};
  s.temperaturas(0, 61.5);  // 0 es una temperatura, no una ausencia
  auto d = driver();
  for (const Caso& c : casos) {
    SCOPED_TRACE(static_cast<int>(c.modo));
    s.modoTemperaturas(c.modo);
    auto r = d.Status();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.valor().Boquilla.has_value(), c.presentes);
    EXPECT_EQ(r.valor().Cama.has_value(), c.presentes);
    if (c.presentes) {
      EXPECT_EQ(*r.valor().Boquilla, 0);
      EXPECT_EQ(*r.valor().Cama, 61.5);
    }
  }
}

TEST_F(MoonrakerTest, ClaveSoloCuandoHay) {
  auto sin = driver();
  ASSERT_TRUE(sin.Status().ok());
  EXPECT_FALSE(s.recibidas().back().tiene("X-Api-Key"));

  s.apiKey("llave");
  auto r = sin.Status();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Klipper pide API key");
  s.forzarStatus(403);
  EXPECT_EQ(sin.Status().error(), "Klipper pide API key");
  s.sinFallas();

  Moonraker con(s.impresora(), limitesPrueba());
  ASSERT_TRUE(con.Status().ok());
  EXPECT_EQ(s.recibidas().back().cabecera("X-Api-Key"), "llave");
}

TEST_F(MoonrakerTest, RespuestasRotasSonRarasYNoTumban) {
  auto d = driver();
  for (const Rota& c : respuestasRotas()) {
    SCOPED_TRACE(c.nombre);
    s.responder("GET", kQuery, json(c.cuerpo));
    auto r = d.Status();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Respuesta rara de Moonraker");
  }
  for (const char* cuerpo : {R"({"result": 5})", R"({"result": [{}]})", R"({"error": {}})"}) {
    SCOPED_TRACE(cuerpo);
    s.responder("GET", kQuery, json(cuerpo, 500));
    EXPECT_EQ(d.Status().error(), "Respuesta rara de Moonraker");
  }
  s.sinFallas();
  s.basura(true);
  EXPECT_EQ(d.Status().error(), "Respuesta rara de Moonraker");
}

TEST_F(MoonrakerTest, TiposEquivocadosDanValoresVacios) {
  auto d = driver();
  estadoFijo({{"print_stats", {{"state", 5}, {"filename", {1}}, {"message", nullptr}}},
              {"virtual_sdcard", "mucho"},
              {"extruder", {{"temperature", {{"valor", 200}}}}},
              {"heater_bed", 60}});
  auto r = d.Status();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.valor(), (St{"libre", 0, 0, std::nullopt, std::nullopt, "", "", ""}));
  s.responder("GET", kQuery, json(R"({"result": {"status": 7}})"));
  r = d.Status();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.valor().Estado, "libre");
}

TEST_F(MoonrakerTest, SubidaMultipartQueEmpiezaAImprimir) {
  auto d = driver();
  std::string datos = "; pieza\nG28\nG1 X10 Y10\n";
  ASSERT_TRUE(d.Upload("pieza \"A\".gcode", archivoCon(datos)).ok());
  auto v = llegadas(s, "POST", "/server/files/upload");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].cabecera("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  ASSERT_EQ(v[0].partes.size(), 3u);
  EXPECT_EQ(v[0].partes[0].nombre, "root");
  EXPECT_EQ(v[0].partes[0].contenido, "gcodes");
  EXPECT_EQ(v[0].partes[1].nombre, "print");
  EXPECT_EQ(v[0].partes[1].contenido, "true");
  EXPECT_EQ(v[0].partes[2].nombre, "file");
  EXPECT_EQ(v[0].partes[2].archivo, "pieza A.gcode");
  EXPECT_EQ(v[0].partes[2].tipo, "application/octet-stream");
  EXPECT_EQ(v[0].partes[2].contenido, datos);
  EXPECT_EQ(s.estado().fase, sim::Fase::imprimiendo);
  EXPECT_EQ(s.estado().archivo, "pieza A.gcode");
}

TEST_F(MoonrakerTest, SubidaRechazadaCortaElCuerpoA160Bytes) {
  // 159 bytes de ASCII y después una "ñ": el corte cae entre sus dos bytes.
  std::string cuerpo = std::string(159, 'x') + "ñ y más texto que no se muestra";
  s.responder("POST", "/server/files/upload", sim::Respuesta{409, cuerpo, "text/plain", {}});
  auto r = driver().Upload("a.gcode", archivoCon("G28\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Klipper no aceptó el archivo (409): " + cuerpo.substr(0, 160));
}

TEST_F(MoonrakerTest, OrdenesConocidasYPalabrasAjenas) {
  auto d = driver();
  ASSERT_TRUE(s.imprimir("a.gcode"));
  struct Caso {
    const char* palabra;
    const char* camino;
    sim::Fase queda;
  };
  const Caso casos[] = {{"pausar", "/printer/print/pause", sim::Fase::pausado},
                        {"reanudar", "/printer/print/resume", sim::Fase::imprimiendo},
                        {"cancelar", "/printer/print/cancel", sim::Fase::cancelado}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.palabra);
    ASSERT_TRUE(d.Cmd(c.palabra).ok());
    EXPECT_EQ(llegadas(s, "POST", c.camino).size(), 1u);
    EXPECT_EQ(s.estado().fase, c.queda);
  }
  s.olvidar();
  for (const char* ajena : {"imprimir", "", "Pausar", "pausar ", "resume"}) {
    SCOPED_TRACE(ajena);
    EXPECT_EQ(d.Cmd(ajena).error(), "Acción no válida");
  }
  EXPECT_TRUE(s.recibidas().empty());

  s.forzarStatus(503);
  EXPECT_EQ(d.Cmd("pausar").error(), "Klipper respondió 503");
}

TEST_F(MoonrakerTest, GcodeVaEnteroEnUnaSolaPeticion) {
  auto d = driver();
  std::string script = "G28\nM117 Listo & frío\nG1 X+10";
  ASSERT_TRUE(d.Gcode(script).ok());
  EXPECT_EQ(s.gcodes(), std::vector<std::string>{script});
  auto v = llegadas(s, "POST", "/printer/gcode/script");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].ruta, "/printer/gcode/script?script=G28%0AM117+Listo+%26+fr%C3%ADo%0AG1+X%2B10");
  s.forzarStatus(400);
  EXPECT_EQ(d.Gcode("G28").error(), "Klipper respondió 400");
}

TEST_F(MoonrakerTest, FallasDeTransporte) {
  const std::string host = "127.0.0.1:" + std::to_string(s.port());
  auto d = driver(limitesCortos());
  s.colgar(true);
  EXPECT_EQ(d.Cmd("pausar").error(), "La impresora no respondió (" + host + ")");
  EXPECT_EQ(d.Upload("a.gcode", archivoCon("G28")).error(),
            "La impresora no respondió (" + host + ")");
  s.colgar(false);
  s.rechazar(true);
  const std::string rechazo =
      "No se pudo conectar a " + host + ": revisa la IP y que esté prendida";
  EXPECT_EQ(d.Status().error(), rechazo);
  EXPECT_EQ(d.Gcode("G28").error(), rechazo);
}

// Con los límites de producción: la consulta de estado se abandona a los 6 s, no a los 15 del
// transporte.
TEST_F(MoonrakerTest, EstadoSeAbandonaConSuPropioLimite) {
  Moonraker d(s.impresora());
  s.colgar(true);
  auto t0 = std::chrono::steady_clock::now();
  auto r = d.Status();
  auto pasado = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "La impresora no respondió (127.0.0.1:" + std::to_string(s.port()) + ")");
  EXPECT_GE(pasado, 5500ms);
  EXPECT_LT(pasado, 12s);
}

}  // namespace
