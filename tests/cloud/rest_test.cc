#include <future>
#include <nlohmann/json.hpp>

#include "cloud/tablas.h"
#include "core/tarea.h"
#include "escena.h"

using nlohmann::json;

class Rest : public Escena {
 protected:
  void SetUp() override {
    Escena::SetUp();
    entrar();
    nube.insertar("trabajos", json{{"id", "t1"}, {"impresora_id", "p1"}, {"nombre", "Pieza"}},
                  usuario.id);
    nube.olvidarPeticiones();
  }
};

TEST_F(Rest, CabecerasYRespuesta) {
  auto r = cliente->sbRest("GET", tablas::trabajo("t1"));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(tablas::filas(r.valor()).size(), 1u);
  EXPECT_EQ(r.valor()[0]["nombre"], "Pieza");

  auto p = nube.peticiones().at(0);
  EXPECT_EQ(p.objetivo(), "/rest/v1/trabajos?id=eq.t1");
  EXPECT_EQ(p.cabecera("apikey"), nube.apiKey());
  EXPECT_EQ(p.cabecera("Authorization"), "Bearer " + sesion().access_token);
  EXPECT_EQ(p.cabecera("Content-Type"), "application/json");  // también sin cuerpo
  EXPECT_EQ(p.cabecera("Prefer"), "");
  EXPECT_EQ(p.cuerpo, "");

  r = cliente->sbRest("PATCH", tablas::reclamarTrabajo("t1"),
                      json{{"estado", "enviando"}, {"actualizado", nowISO()}},
                      tablas::kPreferDevolver);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(tablas::primera(r.valor()).has_value());
  EXPECT_EQ((*tablas::primera(r.valor()))["estado"], "enviando");
  p = nube.peticiones().at(1);
  EXPECT_EQ(p.cabecera("Prefer"), "return=representation");
  EXPECT_EQ(json::parse(p.cuerpo)["estado"], "enviando");
}

TEST_F(Rest, EscrituraSinRepresentacionNoDaValorNiError) {
  auto r = cliente->sbRest("PATCH", tablas::trabajo("t1"), json{{"progreso", 0.5}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.valor().is_null());
  EXPECT_EQ(nube.peticiones().at(0).status, 204);
  EXPECT_DOUBLE_EQ(nube.fila("trabajos", "t1")->at("progreso").get<double>(), 0.5);

  // Un 2xx con un cuerpo que no es JSON tampoco es un error.
  nube.agregarFalla({.status = 200, .cuerpo = "hola"});
  r = cliente->sbRest("GET", tablas::trabajo("t1"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.valor().is_null());
}

TEST_F(Rest, UnCorteDeRedSeRepiteUnaVezTrasUnaPausa) {
  nube.agregarFalla({.metodo = "GET", .cortar = true});
  auto r = cliente->sbRest("GET", tablas::trabajo("t1"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(tablas::filas(r.valor()).size(), 1u);
  EXPECT_EQ(pausasHechas(), std::vector<int64_t>{700});
  EXPECT_EQ(recibidas("GET", "/rest/v1/trabajos"), 2);

  // Dos cortes seguidos: no hay internet, y no se insiste más.
  nube.agregarFalla({.veces = 2, .cortar = true});
  r = cliente->sbRest("PATCH", tablas::trabajo("t1"), json{{"progreso", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No hay internet o no se pudo llegar a tu cuenta");
  EXPECT_EQ(recibidas("PATCH", "/rest/v1/trabajos"), 2);
  // El cuerpo se manda entero también en la repetición.
  for (const auto& p : nube.peticiones()) {
    if (p.metodo == "PATCH") {
      EXPECT_EQ(json::parse(p.cuerpo), (json{{"progreso", 1}}));
    }
  }
}

TEST_F(Rest, UnaFichaVencidaSeRenuevaYSeRepite) {
  Session antes = sesion();
  nube.vencerFichas(usuario.id);  // la nube la da por vencida aunque el puente no lo sepa
  auto r = cliente->sbRest("GET", tablas::trabajo("t1"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(tablas::filas(r.valor()).size(), 1u);
  EXPECT_EQ(nube.renovaciones(), 1);
  auto ps = nube.peticiones();
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0].status, 401);
  EXPECT_EQ(ps[1].objetivo(), "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(ps[2].status, 200);

  Session s = sesion();
  EXPECT_NE(s.access_token, antes.access_token);
  EXPECT_NE(s.refresh_token, antes.refresh_token);
  EXPECT_GT(s.expires_at, ahoraSeg() + 120);
  EXPECT_EQ(ps[2].cabecera("Authorization"), "Bearer " + s.access_token);
  armar();  // también en disco
  EXPECT_EQ(sesion(), s);
}

TEST_F(Rest, RenovacionFallidaTrasUn401) {
  nube.vencerFichas(usuario.id);
  nube.revocarSesiones(usuario.id);
  auto r = cliente->sbRest("GET", tablas::trabajo("t1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid Refresh Token: Refresh Token Not Found");
  EXPECT_DOUBLE_EQ(sesion().expires_at, 0);  // la próxima llamada vuelve a renovar
  EXPECT_EQ(recibidas("GET", "/rest/v1/"), 1);
}

TEST_F(Rest, UnSegundo401EsUnRechazoComoCualquierOtro) {
  nube.agregarFalla(
      {.metodo = "GET",
       .veces = 2,
       .status = 401,
       .cuerpo = R"({"code":"PGRST303","details":null,"hint":null,"message":"JWT expired"})"});
  auto r = cliente->sbRest("GET", tablas::trabajo("t1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "JWT expired");
  EXPECT_EQ(nube.renovaciones(), 1);
  EXPECT_EQ(recibidas("GET", "/rest/v1/"), 2);
}

TEST_F(Rest, EnLaSegundaPasadaSoloSeRepiteLoQueNoTieneCuerpo) {
  // Tras el 401, una lectura que se corta se repite...
  nube.agregarFalla({.metodo = "GET", .status = 401});
  nube.agregarFalla({.metodo = "GET", .cortar = true});
  auto r = cliente->sbRest("GET", tablas::trabajo("t1"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(recibidas("GET", "/rest/v1/"), 3);
  EXPECT_EQ(pausasHechas().size(), 1u);

  // ...pero una escritura no: pudo haberse aplicado.
  nube.agregarFalla({.metodo = "PATCH", .status = 401});
  nube.agregarFalla({.metodo = "PATCH", .cortar = true});
  r = cliente->sbRest("PATCH", tablas::trabajo("t1"), json{{"progreso", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No hay internet o no se pudo llegar a tu cuenta");
  EXPECT_EQ(recibidas("PATCH", "/rest/v1/"), 2);
  EXPECT_EQ(pausasHechas().size(), 1u);
}

TEST_F(Rest, TextosDeError) {
  struct Caso {
    int status;
    std::string cuerpo;
    std::string error;
  };
  const Caso casos[] = {
      {400, R"({"message":"","msg":"por msg"})", "por msg"},
      {400, R"({"message":"por message","msg":"por msg"})", "por message"},
      {409, R"({"code":"23505","message":null})", "Error de la cuenta (409)"},
      {502, "<html>Bad gateway</html>", "Error de la cuenta (502)"},
      {400, R"(["message"])", "Error de la cuenta (400)"},
      {503, "", "Error de la cuenta (503)"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.cuerpo);
    nube.agregarFalla({.status = c.status, .cuerpo = c.cuerpo});
    auto r = cliente->sbRest("GET", tablas::trabajo("t1"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Un rechazo de verdad de la nube llega con su mensaje.
  auto r = cliente->sbRest("GET", "comandos?id=eq.abc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid input syntax for type bigint: \"abc\"");
}

TEST_F(Rest, UnaFilaAnidadaSinFinSeRechazaEnUnaTareaDePilaChica) {
  // 30 000 niveles: copiar algo así agotaba la pila de 1 MiB de una tarea y tumbaba el proceso.
  const std::string hondo =
      "[{\"id\":\"t1\",\"datos\":" + std::string(30000, '[') + std::string(30000, ']') + "}]";
  nube.agregarFalla({.status = 200, .cuerpo = hondo});
  std::promise<Resultado<nlohmann::json>> p;
  lanzar([&] { p.set_value(cliente->sbRest("GET", tablas::trabajo("t1"))); });
  Resultado<nlohmann::json> r = p.get_future().get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "La nube mandó datos con más de 64 niveles anidados: no se usan");
}

TEST_F(Rest, SinSesionNoSeHaceNingunaPeticion) {
  {
    std::lock_guard<std::mutex> l(ctx->cfgMu);
    ctx->cfg.session.reset();
  }
  auto r = cliente->sbRest("GET", tablas::trabajo("t1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Sin sesión: entra con tu cuenta en el panel del puente");
  EXPECT_TRUE(nube.peticiones().empty());
}

TEST_F(Rest, SinRespuestaDentroDelLimite) {
  cliente->limiteMs = 200;
  nube.agregarFalla({.veces = 2, .demoraMs = 2000});
  auto r = cliente->sbRest("GET", tablas::trabajo("t1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No hay internet o no se pudo llegar a tu cuenta");
  EXPECT_EQ(pausasHechas(), std::vector<int64_t>{700});
}

// Una escritura cuya respuesta se perdió y que la repetición ya no puede hacer: se relee la fila.
TEST_F(Rest, UnaEscrituraUnaVezSeConfirmaReleyendo) {
  struct Caso {
    const char* nombre;
    std::string metodo;
    bool cortar;
    bool queda;  // la relectura la encuentra como la dejó esta escritura
    bool filas;
  };
  const Caso casos[] = {
      {"reclamo sin cortes", "PATCH", false, true, true},
      {"reclamo aplicado y respuesta perdida", "PATCH", true, true, true},
      {"reclamo perdido y tomado por otro", "PATCH", true, false, false},
      {"insert aplicado y respuesta perdida", "POST", true, true, true},
  };
  int n = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const std::string id = "u" + std::to_string(++n);
    const std::string ts = nowISO();
    if (c.metodo == "PATCH")
      nube.insertar("trabajos", json{{"id", id}, {"estado", "pendiente"}}, usuario.id);
    if (c.cortar) nube.agregarFalla({.metodo = c.metodo, .cortarDespues = true});
    // Otro puente la toma entre la primera escritura y la relectura.
    if (!c.queda)
      nube.agregarFalla(
          {.metodo = "GET", .ruta = "^/rest/v1/trabajos", .status = 200, .cuerpo = "[]"});
    Resultado<json> r =
        c.metodo == "PATCH"
            ? cliente->sbUnaVez("PATCH", tablas::reclamarTrabajo(id),
                                json{{"estado", "enviando"}, {"actualizado", ts}},
                                tablas::kPreferDevolver, tablas::trabajoComo(id, "enviando", ts))
            : cliente->sbUnaVez("POST", tablas::nuevoTrabajo(),
                                json{{"id", id}, {"archivo", "a/b.gcode"}, {"user_id", usuario.id}},
                                "", tablas::trabajoConArchivo(id, "a/b.gcode"));
    nube.quitarFallas();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(!tablas::filas(r.valor()).empty(), c.filas);
  }
  // Sin cortes no se relee nada.
  EXPECT_EQ(recibidas("GET", "/rest/v1/trabajos"), 3);
}
