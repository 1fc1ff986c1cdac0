/*
 * Tests the OctoPrint driver against the server object s. Each test reconfigures s and then
 * inspects the requests s recorded. The fixture starts s, sets a 1000 s job length and the API key
 * "clave-octo", and driver() builds a driver from s's printer settings with the test HTTP limits.
 * Status is checked for state mapping, job numbers, temperatures and broken replies. Upload, Cmd
 * and Gcode are checked for the requests they send and the errors they return, and the last test
 * covers timeouts and refused connections.
 */
#include "drivers/octoprint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ayuda.h"

namespace {

class OctoPrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.start());
    // Sets the job length s uses for its remaining-time figures; the progress test derives its
    // expected seconds from it.
    s.duracion(1000s);
    s.apiKey("clave-octo");
  }
  ::OctoPrint driver(LimitesHttp l = limitesPrueba()) { return ::OctoPrint(s.impresora(), l); }

  sim::OctoPrint s;
};

TEST_F(OctoPrintTest, CadaEstadoDeOctoPrint) {
  struct Caso {
    const char* palabra;
    const char* estado;
    bool temperaturas;  // sin impresora conectada /api/printer da 409
  };
  // Detalle always carries the raw OctoPrint word, while Estado folds several words into one. Both
  // "Printing from SD" and "Printing" become "imprimiendo", the three offline words become
  // "desconectada", and "Cancelling" counts as "libre".
  const Caso casos[] = {{"Printing from SD", "imprimiendo", true},
                        {"Printing", "imprimiendo", true},
                        {"Paused", "pausado", true},
                        {"Pausing", "pausado", true},
                        {"Offline after error", "desconectada", false},
                        {"Offline", "desconectada", false},
                        {"Closed", "desconectada", false},
                        {"Error", "error", true},
                        {"Cancelling", "libre", true},
                        {"Operational", "libre", true}};
  // One driver serves every case, so each Status call must read the state fresh rather than keep
  // the previous word.
  auto d = driver();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.palabra);
    s.textoEstado(c.palabra);
    auto r = d.Status();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.valor().Estado, c.estado);
    EXPECT_EQ(r.valor().Detalle, c.palabra);
    EXPECT_EQ(r.valor().Boquilla.has_value(), c.temperaturas);
    EXPECT_EQ(r.valor().Cama.has_value(), c.temperaturas);
    EXPECT_TRUE(r.valor().Fin.empty());
  }
}

TEST_F(OctoPrintTest, ImpresionEnCursoDesdeElPorcentaje) {
  auto d = driver();
  auto r = d.Status();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.valor().Estado, "libre");
  EXPECT_EQ(r.valor().Progreso, 0);  // completion null
  EXPECT_EQ(r.valor().Archivo, "");

  // Starting a print on s is what gives the job a file name and a non-null completion.
  ASSERT_TRUE(s.imprimir("soporte.gcode"));
  s.fijarProgreso(0.375);
  r = d.Status();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.valor().Estado, "imprimiendo");
  EXPECT_NEAR(r.valor().Progreso, 0.375, 0.01);
  // With the 1000 s length from SetUp and 37.5 % done, 1000 × (1 − 0.375) = 625 s remain, checked
  // with ±10 s slack.
  EXPECT_NEAR(r.valor().Restante, 625, 10);
  EXPECT_EQ(r.valor().Archivo, "soporte.gcode");
  EXPECT_EQ(r.valor().Cama, s.estado().cama);
}

TEST_F(OctoPrintTest, ReglasDeNumerosDelTrabajo) {
  struct Caso {
    const char* cuerpo;
    double progreso, restante;
  };
  // Completion arrives as a percentage, so 37.5 becomes 0.375, and null gives 0 for both numbers.
  // A completion sent as text gives 0, while a printTimeLeft sent as text ("120") is still read as
  // 120. A progress that is not an object gives 0 for both.
  const Caso casos[] = {
      {R"({"progress": {"completion": 37.5, "printTimeLeft": 912}})", 0.375, 912},
      {R"({"progress": {"completion": null, "printTimeLeft": null}})", 0, 0},
      {R"({"progress": {"completion": "37.5", "printTimeLeft": "120"}})", 0, 120},
      {R"({"progress": 9})", 0, 0},
  };
  auto d = driver();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.cuerpo);
    s.responder("GET", "/api/job", json(c.cuerpo));
    auto r = d.Status();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_DOUBLE_EQ(r.valor().Progreso, c.progreso);
    EXPECT_DOUBLE_EQ(r.valor().Restante, c.restante);
  }
}

TEST_F(OctoPrintTest, LaRespuestaDeLaDocumentacion) {
  s.responder("GET", "/api/job",
              json(fixture("octoprint/api-job.GET.response.api-2.0.0.doc-example.json")));
  s.responder("GET", "/api/printer",
              json(fixture("octoprint/api-printer.GET.response.doc-example-1.json")));
  auto r = driver().Status();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.valor().Estado, "imprimiendo");
  // The documented completion is a percentage, so dividing it by 100 gives the 0..1 value Progreso
  // holds.
  EXPECT_DOUBLE_EQ(r.valor().Progreso, 0.2298468264184775 / 100);
  EXPECT_EQ(r.valor().Restante, 912);
  EXPECT_EQ(r.valor().Boquilla, 214.8821);
  EXPECT_EQ(r.valor().Cama, 50.221);
  EXPECT_EQ(r.valor().Archivo, "whistle_v2.gcode");
}

TEST_F(OctoPrintTest, TemperaturasSoloComoNumero) {
  struct Caso {
    sim::Temperaturas modo;
    bool presentes;
  };
  const Caso casos[] = {{sim::Temperaturas::numeros, true},
                        {sim::Temperaturas::ausentes, false},
                        {sim::Temperaturas::nulas, false},
                        {sim::Temperaturas::texto, false}};
  auto d = driver();
  for (const Caso& c : casos) {
    SCOPED_TRACE(static_cast<int>(c.modo));
    s.modoTemperaturas(c.modo);
    auto r = d.Status();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.valor().Boquilla.has_value(), c.presentes);
    EXPECT_EQ(r.valor().Cama.has_value(), c.presentes);
  }
}

TEST_F(OctoPrintTest, ClaveSiempreVaAunqueEsteVacia) {
  ASSERT_TRUE(driver().Status().ok());
  // Every request made by a successful Status must carry the configured key.
  for (const sim::Recibida& r : s.recibidas()) EXPECT_EQ(r.cabecera("X-Api-Key"), "clave-octo");

  // Escucha answers with one canned 403 and keeps what it read, so the raw request head can be
  // searched for the header even when the key is empty.
  Escucha e("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  Printer p = s.impresora();
  p.port = e.puerto;
  p.key = "";
  auto r = ::OctoPrint(p, limitesPrueba()).Status();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "OctoPrint: API key incorrecta");
  std::string cabeza = e.leida();
  EXPECT_NE(cabeza.find("\r\nX-Api-Key:"), std::string::npos) << cabeza;

  // A 401 yields the same key message as the 403 above.
  s.forzarStatus(401);
  EXPECT_EQ(driver().Status().error(), "OctoPrint: API key incorrecta");
}

TEST_F(OctoPrintTest, RespuestasRotasDanValoresVacios) {
  auto d = driver();
  // Each broken body is served on both endpoints; Status still succeeds and every field falls back
  // to its empty value.
  for (const Rota& c : respuestasRotas()) {
    SCOPED_TRACE(c.nombre);
    s.responder("GET", "/api/job", json(c.cuerpo));
    s.responder("GET", "/api/printer", json(c.cuerpo));
    auto r = d.Status();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.valor(), (St{"libre", 0, 0, std::nullopt, std::nullopt, "", "", ""}));
  }
  // Each field of the wrong JSON type is ignored on its own: a numeric state and file name, an
  // array progress, a bare number for tool0 and an array bed.
  s.responder("GET", "/api/job",
              json(R"({"state": 3, "job": {"file": {"name": 5}}, "progress": []})"));
  s.responder("GET", "/api/printer", json(R"({"temperature": {"tool0": 210, "bed": []}})"));
  auto r = d.Status();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.valor(), (St{"libre", 0, 0, std::nullopt, std::nullopt, "", "", ""}));
}

TEST_F(OctoPrintTest, SinImpresoraUsableIgualHayEstado) {
  auto d = driver();
  ASSERT_TRUE(s.imprimir("a.gcode"));
  // The printer endpoint fails in three ways (server error, 404, HTML with 200). The job state is
  // still reported and only the temperatures are dropped.
  const sim::Respuesta casos[] = {{500, "boom", "text/plain", {}},
                                  {404, "{}", "application/json", {}},
                                  {200, "<html>", "text/html", {}}};
  for (const sim::Respuesta& c : casos) {
    SCOPED_TRACE(c.status);
    s.responder("GET", "/api/printer", c);
    auto r = d.Status();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.valor().Estado, "imprimiendo");
    EXPECT_FALSE(r.valor().Boquilla.has_value());
    EXPECT_FALSE(r.valor().Cama.has_value());
  }
}

TEST_F(OctoPrintTest, SubidaMultipartQueEmpiezaAImprimir) {
  auto d = driver();
  ASSERT_TRUE(d.Upload("caja.gcode", archivoCon("G28\n")).ok());
  auto v = llegadas(s, "POST", "/api/files/local");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].cabecera("X-Api-Key"), "clave-octo");
  // The form fields must arrive as select, then print, then the file part with the uploaded name
  // and bytes.
  ASSERT_EQ(v[0].partes.size(), 3u);
  EXPECT_EQ(v[0].partes[0].nombre, "select");
  EXPECT_EQ(v[0].partes[0].contenido, "true");
  EXPECT_EQ(v[0].partes[1].nombre, "print");
  EXPECT_EQ(v[0].partes[1].contenido, "true");
  EXPECT_EQ(v[0].partes[2].nombre, "file");
  EXPECT_EQ(v[0].partes[2].archivo, "caja.gcode");
  EXPECT_EQ(v[0].partes[2].contenido, "G28\n");
  EXPECT_EQ(s.estado().fase, sim::Fase::imprimiendo);

  // Imprimiendo ya, OctoPrint la rechaza con 409.
  auto r = d.Upload("otra.gcode", archivoCon("G28\n"));
  ASSERT_FALSE(r.ok());
  // The server's 409 text is appended to the driver's message.
  EXPECT_EQ(r.error(),
            "OctoPrint no aceptó el archivo (409): Printer is already printing, cannot print");
}

TEST_F(OctoPrintTest, OrdenesConSuCuerpoYPalabrasAjenas) {
  auto d = driver();
  ASSERT_TRUE(s.imprimir("a.gcode"));
  struct Caso {
    const char* palabra;
    nlohmann::json cuerpo;
    sim::Fase queda;
  };
  // Pause and resume both send the "pause" command and differ only in action, while cancel has no
  // action. Each case starts from the phase the previous one left, so the order pausar, reanudar,
  // cancelar matters.
  const Caso casos[] = {
      {"pausar", {{"command", "pause"}, {"action", "pause"}}, sim::Fase::pausado},
      {"reanudar", {{"command", "pause"}, {"action", "resume"}}, sim::Fase::imprimiendo},
      {"cancelar", {{"command", "cancel"}}, sim::Fase::cancelado}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.palabra);
    s.olvidar();
    ASSERT_TRUE(d.Cmd(c.palabra).ok());
    auto v = llegadas(s, "POST", "/api/job");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].cabecera("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(v[0].cuerpo), c.cuerpo);
    EXPECT_EQ(s.estado().fase, c.queda);
  }
  // Una palabra ajena antes llegaba como "resume": reanudaba lo que el operador pausó.
  ASSERT_TRUE(s.imprimir("b.gcode"));
  ASSERT_TRUE(s.pausar());
  s.olvidar();
  // Only the exact Spanish words are commands. Uppercase, empty and unrelated words are refused
  // before any request is sent, and the paused job stays paused.
  for (const char* ajena : {"imprimir", "", "REANUDAR", "foto"}) {
    SCOPED_TRACE(ajena);
    EXPECT_EQ(d.Cmd(ajena).error(), "Acción no válida");
  }
  EXPECT_TRUE(s.recibidas().empty());
  EXPECT_EQ(s.estado().fase, sim::Fase::pausado);

  ASSERT_TRUE(d.Cmd("cancelar").ok());
  // After cancelling, a pause gets 409 and the driver reports only the status code.
  EXPECT_EQ(d.Cmd("pausar").error(), "OctoPrint respondió 409");
}

TEST_F(OctoPrintTest, GcodeSinComentariosNiLineasVacias) {
  auto d = driver();
  struct Caso {
    std::string script;
    nlohmann::json comandos;
  };
  // Text after ';' is dropped, and surrounding spaces, tabs and '\r' are trimmed. Blank or
  // comment-only lines disappear, and a script with nothing left still sends one request with an
  // empty commands array.
  const Caso casos[] = {{"G28 ; a casa\n\nM400\r\n", {"G28", "M400"}},
                        {"  M104 S0\t\n;solo comentario\nM140 S0", {"M104 S0", "M140 S0"}},
                        {"; nada\n\n", nlohmann::json::array()}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.script);
    s.olvidar();
    ASSERT_TRUE(d.Gcode(c.script).ok());
    auto v = llegadas(s, "POST", "/api/printer/command");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(v[0].cuerpo), nlohmann::json({{"commands", c.comandos}}));
  }
  // With the printer offline, the command is refused with 409.
  s.textoEstado("Offline");
  EXPECT_EQ(d.Gcode("G28").error(), "OctoPrint respondió 409");
}

TEST_F(OctoPrintTest, FallasDeTransporte) {
  const std::string host = "127.0.0.1:" + std::to_string(s.port());
  // limitesCortos keeps the wait below the 1500 ms delay, so Status and Cmd both time out with a
  // message naming host and port.
  auto d = driver(limitesCortos());
  s.lento(1500ms);
  EXPECT_EQ(d.Status().error(), "La impresora no respondió (" + host + ")");
  EXPECT_EQ(d.Cmd("cancelar").error(), "La impresora no respondió (" + host + ")");
  s.lento(0ms);
  s.rechazar(true);
  EXPECT_EQ(d.Upload("a.gcode", archivoCon("x")).error(),
            "No se pudo conectar a " + host + ": revisa la IP y que esté prendida");
}

}  // namespace
