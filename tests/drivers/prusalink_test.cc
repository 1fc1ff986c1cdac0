/*
 * Tests the PrusaLink driver against a server object s. By default s requires digest login with
 * password "secreta" and no qop, and imp() clears the user so the default name is used. The Status
 * checks cover state mapping, job numbers, temperatures and broken replies. The Cmd checks cover
 * job ids, which are read from status when not yet known and forgotten once no job remains. Upload
 * and the digest tests check the signed path, the header fields, the nonce counter, stale nonces,
 * wrong credentials and concurrent calls. parametro pulls single values out of the Authorization
 * headers that autorizaciones collects.
 */
#include "drivers/prusalink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "ayuda.h"
#include "core/util.h"

namespace {

// Valor de un parámetro de una cabecera digest (con o sin comillas); vacío si no está.
std::string parametro(const std::string& h, const std::string& nombre) {
  size_t i = 0;
  while ((i = h.find(nombre + "=", i)) != std::string::npos) {
    // A match must start the header or follow a space or comma. This way a lookup of "nonce" skips
    // the "nonce=" inside "cnonce=".
    if (i == 0 || h[i - 1] == ' ' || h[i - 1] == ',') break;
    i++;
  }
  if (i == std::string::npos) return "";
  i += nombre.size() + 1;
  // A quoted value ends at the next quote. An unquoted one ends at the next comma or at the end of
  // the header, so nc=00000001, qop=auth yields 00000001.
  if (i < h.size() && h[i] == '"') {
    size_t fin = h.find('"', i + 1);
    return h.substr(i + 1, fin - i - 1);
  }
  size_t fin = h.find(',', i);
  return h.substr(i, fin == std::string::npos ? std::string::npos : fin - i);
}

class PrusaLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.start());
    s.duracion(1000s);
    // Every test starts with digest login and no qop. Tests that need qop or opaque call conDigest
    // again.
    conDigest("");
  }
  void conDigest(const std::string& qop, const std::string& opaque = "") {
    sim::Digest d;
    d.clave = "secreta";
    d.qop = qop;
    d.opaque = opaque;
    s.digest(d);
  }
  Printer imp() const {
    Printer p = s.impresora();
    p.user = "";  // "maker" por omisión
    return p;
  }
  ::PrusaLink driver(LimitesHttp l = limitesPrueba()) { return ::PrusaLink(imp(), l); }
  // Collects only requests that carried Authorization, so the unsigned first request that draws
  // the challenge is not counted.
  std::vector<std::string> autorizaciones() const {
    std::vector<std::string> v;
    for (const sim::Recibida& r : s.recibidas())
      if (r.tiene("Authorization")) v.push_back(r.cabecera("Authorization"));
    return v;
  }

  sim::PrusaLink s;
};

TEST_F(PrusaLinkTest, CadaEstadoDePrusaLink) {
  struct Caso {
    const char* palabra;
    const char* estado;
  };
  // Matching is case-sensitive, so lowercase "printing" falls to "libre", as does the empty word.
  // BUSY counts as printing, STOPPED as free, and ATTENTION as an error.
  const Caso casos[] = {
      {"IDLE", "libre"},           {"READY", "libre"},    {"BUSY", "imprimiendo"},
      {"PRINTING", "imprimiendo"}, {"PAUSED", "pausado"}, {"FINISHED", "terminado"},
      {"STOPPED", "libre"},        {"ERROR", "error"},    {"ATTENTION", "error"},
      {"printing", "libre"},       {"", "libre"}};
  auto d = driver();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.palabra);
    s.textoEstado(c.palabra);
    auto r = d.Status();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.valor().Estado, c.estado);
    // Detalle is only checked when the word is not empty.
    if (*c.palabra) {
      EXPECT_EQ(r.valor().Detalle, c.palabra);
    }
    EXPECT_EQ(r.valor().Archivo, "");
    EXPECT_EQ(r.valor().Fin, "");
  }
}

TEST_F(PrusaLinkTest, ImpresionEnCursoDesdeElPorcentaje) {
  auto d = driver();
  ASSERT_TRUE(s.imprimir("a.gcode"));
  s.fijarProgreso(0.42);
  auto r = d.Status();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.valor().Estado, "imprimiendo");
  EXPECT_NEAR(r.valor().Progreso, 0.42, 0.01);
  // With the 1000 s length from SetUp and 42 % done, 1000 × (1 − 0.42) = 580 s remain, checked
  // within ±10 s.
  EXPECT_NEAR(r.valor().Restante, 580, 10);
  EXPECT_EQ(r.valor().Boquilla, s.estado().boquilla);
}

TEST_F(PrusaLinkTest, LaRespuestaDeLaDocumentacion) {
  s.responder("GET", "/api/v1/status",
              json(fixture("prusalink/api-v1-status.printing.schema-example.json")));
  // The fixture's job has id 420, so the pause must reach that job's path, and the id comes from
  // the status read before it.
  s.responder("PUT", "/api/v1/job/420/pause", sim::Respuesta{204, "", "", {}});
  auto d = driver();
  auto r = d.Status();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.valor().Estado, "imprimiendo");
  EXPECT_DOUBLE_EQ(r.valor().Progreso, 0.42);
  EXPECT_EQ(r.valor().Restante, 520);
  EXPECT_EQ(r.valor().Boquilla, 214.9);
  EXPECT_EQ(r.valor().Cama, 59.5);
  ASSERT_TRUE(d.Cmd("pausar").ok());
  EXPECT_EQ(llegadas(s, "PUT", "/api/v1/job/420/pause").size(), 1u);
}

TEST_F(PrusaLinkTest, TemperaturasSoloComoNumero) {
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

TEST_F(PrusaLinkTest, RespuestasRotasDanValoresVacios) {
  auto d = driver();
  for (const Rota& c : respuestasRotas()) {
    SCOPED_TRACE(c.nombre);
    s.responder("GET", "/api/v1/status", json(c.cuerpo));
    auto r = d.Status();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.valor(), (St{"libre", 0, 0, std::nullopt, std::nullopt, "", "", ""}));
  }
  s.responder(
      "GET", "/api/v1/status",
      json(
          R"({"printer": [], "job": {"id": {"x": 1}, "progress": "abc", "time_remaining": true}})"));
  auto r = d.Status();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.valor(), (St{"libre", 0, 0, std::nullopt, std::nullopt, "", "", ""}));
  EXPECT_EQ(d.Cmd("pausar").error(), "No hay trabajo activo");
}

TEST_F(PrusaLinkTest, IdDelTrabajoComoTexto) {
  struct Caso {
    const char* id;
    const char* camino;
  };
  // The id may arrive as an integer, a float, exponent form or text: 317.0 becomes 317, 1e3
  // becomes 1000, and the string "A7" is used as it is.
  const Caso casos[] = {{"317", "/api/v1/job/317/pause"},
                        {"317.0", "/api/v1/job/317/pause"},
                        {"1e3", "/api/v1/job/1000/pause"},
                        {"\"A7\"", "/api/v1/job/A7/pause"}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.id);
    // A fresh driver for each case ensures no id is known yet.
    auto d = driver();
    s.olvidar();
    s.responder(
        "GET", "/api/v1/status",
        json(std::string(R"({"printer": {"state": "PRINTING"}, "job": {"id": )") + c.id + "}}"));
    s.responder("PUT", c.camino, sim::Respuesta{204, "", "", {}});
    ASSERT_TRUE(d.Cmd("pausar").ok());  // sin estado leído: lo pide primero
    ASSERT_EQ(s.recibidas().size(), 2u);
    EXPECT_EQ(s.recibidas()[0].camino, "/api/v1/status");
    EXPECT_EQ(s.recibidas()[1].camino, c.camino);
  }
}

TEST_F(PrusaLinkTest, OrdenesPorIdDeTrabajo) {
  auto d = driver();
  ASSERT_TRUE(s.imprimir("a.gcode"));
  int64_t id = s.estado().trabajo;
  // This pause reads status first to learn the job id, which is why each later command needs only
  // one request.
  ASSERT_TRUE(d.Cmd("pausar").ok());
  EXPECT_EQ(s.estado().fase, sim::Fase::pausado);
  struct Caso {
    const char* palabra;
    std::string metodo, camino;
    sim::Fase queda;
  };
  const std::string j = "/api/v1/job/" + std::to_string(id);
  const Caso casos[] = {{"reanudar", "PUT", j + "/resume", sim::Fase::imprimiendo},
                        {"pausar", "PUT", j + "/pause", sim::Fase::pausado},
                        {"cancelar", "DELETE", j, sim::Fase::cancelado}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.palabra);
    s.olvidar();
    ASSERT_TRUE(d.Cmd(c.palabra).ok());
    ASSERT_EQ(s.recibidas().size(), 1u);  // id ya conocido, desafío ya aprendido
    EXPECT_EQ(s.recibidas()[0].metodo, c.metodo);
    EXPECT_EQ(s.recibidas()[0].camino, c.camino);
    EXPECT_EQ(s.estado().fase, c.queda);
  }
  // After cancelling, a resume gets 409 and the driver reports only the code.
  EXPECT_EQ(d.Cmd("reanudar").error(), "PrusaLink respondió 409");
}

TEST_F(PrusaLinkTest, PalabraAjenaSinTrabajoYGcode) {
  auto d = driver();
  ASSERT_TRUE(s.imprimir("a.gcode"));
  ASSERT_TRUE(s.pausar());
  // The English "resume" is refused as well: only the Spanish words are commands. Neither these
  // refusals nor the Gcode rejection send any request.
  for (const char* ajena : {"imprimir", "", "resume", "cama"}) {
    SCOPED_TRACE(ajena);
    EXPECT_EQ(d.Cmd(ajena).error(), "Acción no válida");
  }
  EXPECT_EQ(d.Gcode("G28").error(),
            "PrusaLink no deja mandar movimientos sueltos: la expulsión solo va al final de cada "
            "impresión");
  EXPECT_TRUE(s.recibidas().empty());
  EXPECT_EQ(s.estado().fase, sim::Fase::pausado);

  // Sin trabajo: se lee el estado una vez y nada más.
  s.fijarFase(sim::Fase::libre);
  // With the job gone, cancel reads status, finds no job and stops there without sending a DELETE.
  EXPECT_EQ(d.Cmd("cancelar").error(), "No hay trabajo activo");
  for (const sim::Recibida& r : s.recibidas()) EXPECT_EQ(r.camino, "/api/v1/status");
}

TEST_F(PrusaLinkTest, ElIdSeOlvidaCuandoNoHayTrabajo) {
  auto d = driver();
  ASSERT_TRUE(s.imprimir("a.gcode"));
  ASSERT_TRUE(d.Status().ok());
  s.fijarFase(sim::Fase::libre);
  // A Status that sees no job clears the remembered id, so the next pause reads status again
  // instead of targeting job 1.
  ASSERT_TRUE(d.Status().ok());
  s.olvidar();
  EXPECT_EQ(d.Cmd("pausar").error(), "No hay trabajo activo");
  EXPECT_TRUE(llegadas(s, "PUT", "/api/v1/job/1/pause").empty());
}

TEST_F(PrusaLinkTest, SubidaConCabecerasYRutaEscapadaFirmada) {
  conDigest("auth");
  auto d = driver();
  // Six bytes including a NUL and 0xff. The explicit length keeps all six, and the body must
  // arrive unchanged.
  std::string datos("G28\n\0\xff", 6);
  ASSERT_TRUE(d.Upload("mi pieza/v2 #1.gcode", archivoCon(datos)).ok());
  auto v = s.recibidas();
  ASSERT_EQ(v.size(), 2u);  // el primero sin login recibe el desafío
  const sim::Recibida& r = v[1];
  EXPECT_EQ(r.metodo, "PUT");
  // The filename is escaped as a single path segment: space becomes %20, slash %2F and # %23.
  EXPECT_EQ(r.ruta, "/api/v1/files/usb/mi%20pieza%2Fv2%20%231.gcode");
  EXPECT_EQ(r.cabecera("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.cabecera("Print-After-Upload"), "?1");
  EXPECT_EQ(r.cabecera("Overwrite"), "?1");
  EXPECT_EQ(r.cuerpo, datos);
  // El simulador firma con la ruta tal como llegó: aceptarla prueba que el digest la usó.
  EXPECT_EQ(s.archivos().at("mi pieza/v2 #1.gcode"), datos);
  EXPECT_EQ(s.estado().fase, sim::Fase::imprimiendo);

  auto otra = d.Upload("otra.gcode", archivoCon("G28\n"));
  ASSERT_FALSE(otra.ok());
  // A second upload while the first job prints is refused with 409, and the message carries only
  // the code.
  EXPECT_EQ(otra.error(), "PrusaLink no aceptó el archivo (409)");
}

TEST_F(PrusaLinkTest, SubidaAOtroAlmacenamiento) {
  Printer p = imp();
  p.storage = "local";
  // The storage setting replaces the default usb segment in the upload path.
  ASSERT_TRUE(::PrusaLink(p, limitesPrueba()).Upload("a.gcode", archivoCon("G28")).ok());
  EXPECT_EQ(s.recibidas().back().ruta, "/api/v1/files/local/a.gcode");
}

TEST_F(PrusaLinkTest, DigestComoElFirmware) {
  nlohmann::json vectores =
      nlohmann::json::parse(fixture("prusalink/digest-auth-test-vectors.buddy-firmware.json"));
  const nlohmann::json& v = vectores["vectors"][0];
  std::string http = fixture("prusalink/http-401-digest-challenge.buddy-firmware.http");
  size_t i = http.find("WWW-Authenticate: ");
  ASSERT_NE(i, std::string::npos);
  // 18 is the length of "WWW-Authenticate: ", so the substring is the challenge value up to the
  // end of that line.
  std::string desafio = http.substr(i + 18, http.find("\r\n", i) - i - 18);
  sim::Respuesta no{401, "401: Unauthorized", "text/plain", {{"WWW-Authenticate", desafio}}};
  s.responder("GET", "/secret.html", no);

  Printer p = imp();
  p.pass = v["password"];
  ::PrusaLink d(p, limitesPrueba());
  // req is called directly, so only signing is under test. s always answers 401 here, so after one
  // signed retry the driver gives up with the credentials message.
  auto r = d.req("GET", "/secret.html", {}, std::nullopt, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "PrusaLink: usuario o contraseña incorrectos");
  auto a = autorizaciones();
  ASSERT_EQ(a.size(), 1u);  // un solo reintento
  // The header the driver built must match the expected header from the vectors byte for byte.
  EXPECT_EQ("Authorization: " + a[0], v["authorization_header"].get<std::string>());
}

TEST_F(PrusaLinkTest, DesafiosDistintos) {
  struct Caso {
    const char* desafio;
    const char* realm;
    const char* nonce;
    bool qop;
    const char* opaque;
  };
  // Three challenge shapes: no qop with an extra stale field; a qop list from which auth is
  // chosen, plus an opaque that contains a space; and uppercase names with unquoted values.
  const Caso casos[] = {
      {R"(Digest realm="Printer API", nonce="0123456789abcdef", stale=false)", "Printer API",
       "0123456789abcdef", false, ""},
      {R"(Digest realm="Administrator", qop="auth,auth-int", nonce="n2", opaque="op 1")",
       "Administrator", "n2", true, "op 1"},
      {R"(DIGEST REALM=R3, NONCE=abc, QOP=auth)", "R3", "abc", true, ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.desafio);
    s.olvidar();
    s.responder("GET", "/api/v1/status",
                sim::Respuesta{401, "", "text/plain", {{"WWW-Authenticate", c.desafio}}});
    auto d = driver();
    EXPECT_FALSE(d.Status().ok());
    auto a = autorizaciones();
    ASSERT_EQ(a.size(), 1u);
    const std::string& h = a[0];
    EXPECT_EQ(h.rfind("Digest username=\"maker\", ", 0), 0u);
    EXPECT_EQ(parametro(h, "realm"), c.realm);
    EXPECT_EQ(parametro(h, "nonce"), c.nonce);
    EXPECT_EQ(parametro(h, "uri"), "/api/v1/status");
    // HA1 is the MD5 of user:realm:password and HA2 the MD5 of method:uri. The response is the MD5
    // of HA1:nonce:nc:cnonce:qop:HA2 when qop is present, or of HA1:nonce:HA2 when it is not.
    std::string ha1 = md5hex(std::string("maker:") + c.realm + ":secreta");
    std::string ha2 = md5hex("GET:/api/v1/status");
    if (c.qop) {
      EXPECT_EQ(parametro(h, "qop"), "auth");
      EXPECT_EQ(parametro(h, "nc"), "00000001");
      std::string cnonce = parametro(h, "cnonce");
      EXPECT_EQ(cnonce.size(), 16u);
      EXPECT_EQ(parametro(h, "response"),
                md5hex(ha1 + ":" + c.nonce + ":00000001:" + cnonce + ":auth:" + ha2));
    } else {
      EXPECT_EQ(h.find("qop"), std::string::npos);
      EXPECT_EQ(h.find("nc="), std::string::npos);
      EXPECT_EQ(h.find("cnonce"), std::string::npos);
      EXPECT_EQ(parametro(h, "response"), md5hex(ha1 + ":" + c.nonce + ":" + ha2));
    }
    if (*c.opaque) {
      EXPECT_NE(h.find(std::string(", opaque=\"") + c.opaque + "\""), std::string::npos);
      // opaque is written last, so the header ends with its closing quote.
      EXPECT_EQ(h.substr(h.size() - 1), "\"");
    } else {
      EXPECT_EQ(h.find("opaque"), std::string::npos);
    }
  }
}

TEST_F(PrusaLinkTest, ContadorDeNonceYNonceVencido) {
  conDigest("auth", "opaco");
  auto d = driver();
  // The first Status draws the challenge, so the three calls make four requests but only three
  // signed ones. These are counted 00000001 to 00000003, each with a new cnonce.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(d.Status().ok()) << i;
  auto a = autorizaciones();
  ASSERT_EQ(a.size(), 3u);
  std::set<std::string> cnonces;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(parametro(a[i], "nc"), formato("%08x", i + 1));
    EXPECT_EQ(parametro(a[i], "opaque"), "opaco");
    cnonces.insert(parametro(a[i], "cnonce"));
  }
  EXPECT_EQ(cnonces.size(), 3u);
  std::string viejo = parametro(a[0], "nonce");

  s.vencerNonce();
  s.olvidar();
  // Once the nonce expires, the request signed with the old nonce fails and the driver retries
  // once with the new challenge.
  ASSERT_TRUE(d.Status().ok());
  auto v = s.recibidas();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(parametro(v[0].cabecera("Authorization"), "nonce"), viejo);
  std::string nuevo = v[1].cabecera("Authorization");
  EXPECT_NE(parametro(nuevo, "nonce"), viejo);
  EXPECT_EQ(parametro(nuevo, "nc"), "00000001");  // desafío nuevo, cuenta nueva
}

TEST_F(PrusaLinkTest, ContraseñaMalaOSinDesafio) {
  Printer p = imp();
  p.pass = "otra";
  auto r = ::PrusaLink(p, limitesPrueba()).Status();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "PrusaLink: usuario o contraseña incorrectos");
  // Two requests: the unsigned one that draws the challenge and a single signed retry, after which
  // the driver stops.
  EXPECT_EQ(s.recibidas().size(), 2u);

  // Solo con clave: el 401 no trae desafío y no se repite.
  s.digest(sim::Digest{});
  s.apiKey("k");
  s.olvidar();
  Printer sinClave = s.impresora();
  sinClave.key = "";
  EXPECT_EQ(::PrusaLink(sinClave, limitesPrueba()).Status().error(),
            "PrusaLink: usuario o contraseña incorrectos");
  EXPECT_EQ(s.recibidas().size(), 1u);
}

TEST_F(PrusaLinkTest, ConClaveNuncaVaAuthorization) {
  s.apiKey("k1");
  Printer p = imp();
  p.key = "k1";
  ::PrusaLink bien(p, limitesPrueba());
  ASSERT_TRUE(bien.Status().ok());
  // A correct key needs only one request.
  EXPECT_EQ(s.recibidas().size(), 1u);

  p.key = "k2";
  s.olvidar();
  auto r = ::PrusaLink(p, limitesPrueba()).Status();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "PrusaLink: usuario o contraseña incorrectos");
  auto v = s.recibidas();
  ASSERT_EQ(v.size(), 2u);  // el 401 traía desafío: una repetición, otra vez con la clave
  for (const sim::Recibida& x : v) {
    // With a key configured, the driver never switches to digest, even when the 401 brings a
    // challenge.
    EXPECT_FALSE(x.tiene("Authorization"));
    EXPECT_EQ(x.cabecera("X-Api-Key"), "k2");
  }
}

TEST_F(PrusaLinkTest, LlamadasAParaleloConSuPropioContador) {
  conDigest("auth");
  auto d = driver();
  ASSERT_TRUE(d.Status().ok());  // aprende el desafío
  std::vector<std::thread> hilos;
  std::atomic<int> fallas{0};
  // Six threads make five calls each, so 30 signed requests follow the learning one.
  for (int h = 0; h < 6; h++)
    hilos.emplace_back([&] {
      for (int i = 0; i < 5; i++)
        if (!d.Status().ok()) fallas++;
    });
  for (auto& h : hilos) h.join();
  EXPECT_EQ(fallas, 0);  // el simulador rechaza un contador repetido
  std::set<std::string> ncs;
  for (const std::string& a : autorizaciones()) ncs.insert(parametro(a, "nc"));
  // 1 + 6 × 5 = 31 distinct counter values, so no two requests, even concurrent ones, shared a
  // counter.
  EXPECT_EQ(ncs.size(), 31u);
}

TEST_F(PrusaLinkTest, FallasDeTransporte) {
  const std::string host = "127.0.0.1:" + std::to_string(s.port());
  auto d = driver(limitesCortos());
  // colgar keeps s from answering, so the short limits end Status with the timeout message naming
  // host and port.
  s.colgar(true);
  EXPECT_EQ(d.Status().error(), "La impresora no respondió (" + host + ")");
  s.colgar(false);
  s.rechazar(true);
  EXPECT_EQ(d.Upload("a.gcode", archivoCon("x")).error(),
            "No se pudo conectar a " + host + ": revisa la IP y que esté prendida");
}

}  // namespace
