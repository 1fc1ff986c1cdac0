#include <nlohmann/json.hpp>

#include <thread>

#include "escena.h"

using nlohmann::json;

namespace {

// Fija el reloj del puente en un segundo entero conocido.
constexpr int64_t kAhora = 1'700'000'000;

}  // namespace

using Sesion = Escena;

TEST_F(Sesion, VencimientoSegunLaRespuesta) {
  ahoraMs = kAhora * 1000 + 700;  // los milésimos no cuentan
  struct Caso {
    const char* nombre;
    json respuesta;
    double vence;
  };
  const Caso casos[] = {
      {"expires_at manda", {{"expires_at", 1800000000}, {"expires_in", 10}}, 1800000000},
      {"expires_at 0 usa expires_in", {{"expires_at", 0}, {"expires_in", 7200}}, kAhora + 7200},
      {"sin ninguno", json::object(), kAhora + 3600},
      {"expires_in que no es número", {{"expires_in", "7200"}}, kAhora + 3600},
      {"expires_at negativo", {{"expires_at", -5}, {"expires_in", 60}}, kAhora + 60},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    json r = c.respuesta;
    r["access_token"] = "a";
    r["refresh_token"] = "r";
    cliente->setSession(r);
    EXPECT_DOUBLE_EQ(sesion().expires_at, c.vence);
  }
}

TEST_F(Sesion, EntrarGuardaLaSesionEnDiscoYSobreviveUnReinicio) {
  auto u = cliente->sbLogin(kCorreo, kClave);
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u.valor().id, usuario.id);
  EXPECT_EQ(u.valor().email, kCorreo);
  Session antes = sesion();
  EXPECT_FALSE(antes.access_token.empty());
  EXPECT_FALSE(antes.refresh_token.empty());

  armar();  // otro Contexto lee config.json
  EXPECT_EQ(sesion(), antes);
  auto t = cliente->sbToken();
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t.valor(), antes.access_token);
}

TEST_F(Sesion, EntradaRechazada) {
  auto r = cliente->sbLogin(kCorreo, "otra");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid login credentials");
  EXPECT_FALSE(ctx->sesion().has_value());
}

TEST_F(Sesion, OrdenDeLosMiembrosDelError) {
  struct Caso {
    int status;
    std::string cuerpo;
    std::string error;
  };
  const Caso casos[] = {
      {400, R"({"msg":"por msg","message":"por message"})", "por msg"},
      {400, R"({"error_description":"por descripción","msg":"por msg","message":"m"})",
       "por descripción"},
      {400, R"({"error_description":"","msg":"","message":"por message"})", "por message"},
      {422, R"({"error_description":5,"msg":null})", "No se pudo entrar (422)"},
      {500, "<html>caído</html>", "No se pudo entrar (500)"},
      {400, R"(["msg"])", "No se pudo entrar (400)"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.cuerpo);
    nube.agregarFalla({.ruta = "^/auth/v1/token", .status = c.status, .cuerpo = c.cuerpo});
    auto r = cliente->sbAuth("password", json{{"email", kCorreo}, {"password", kClave}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  nube.agregarFalla({.cortar = true});
  auto r = cliente->sbAuth("password", json{{"email", kCorreo}, {"password", kClave}});
  EXPECT_EQ(r.error(), "No hay internet o no se pudo llegar a tu cuenta");
}

TEST_F(Sesion, RenuevaA100SegundosPeroNoA121) {
  entrar();
  Session s = sesion();
  ahoraMs = static_cast<int64_t>(s.expires_at - 121) * 1000;
  auto t = cliente->sbToken();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.valor(), s.access_token);
  EXPECT_EQ(nube.renovaciones(), 0);

  ahoraMs = static_cast<int64_t>(s.expires_at - 100) * 1000;
  t = cliente->sbToken();
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_NE(t.valor(), s.access_token);
  EXPECT_EQ(nube.renovaciones(), 1);
  Session nueva = sesion();
  EXPECT_EQ(nueva.access_token, t.valor());
  EXPECT_NE(nueva.refresh_token, s.refresh_token);  // la nube las rota
  EXPECT_EQ(nueva.user, s.user);
  // Con el reloj de la nube: la nueva vence una hora después de ahora.
  EXPECT_GT(nueva.expires_at, s.expires_at - 1);
}

TEST_F(Sesion, RenovacionSinUsuarioConservaElGuardado) {
  entrar();
  User antes = *sesion().user;
  ponerVencimiento(0);
  nube.agregarFalla({.ruta = "grant_type=refresh_token",
                     .status = 200,
                     .cuerpo = R"({"access_token":"nuevo","refresh_token":"r2","expires_in":60})"});
  auto t = cliente->sbToken();
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t.valor(), "nuevo");
  Session s = sesion();
  EXPECT_EQ(s.refresh_token, "r2");
  EXPECT_DOUBLE_EQ(s.expires_at, ahoraSeg() + 60);
  ASSERT_TRUE(s.user.has_value());
  EXPECT_EQ(*s.user, antes);
}

TEST_F(Sesion, RenovacionRechazadaDejaLaSesionComoEstaba) {
  entrar();
  ponerVencimiento(0);
  Session antes = sesion();
  nube.revocarSesiones(usuario.id);
  for (int i = 0; i < 2; i++) {  // cada ciclo vuelve a intentar y da el mismo mensaje
    auto t = cliente->sbToken();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), "Invalid Refresh Token: Refresh Token Not Found");
    EXPECT_EQ(sesion(), antes);
  }
  EXPECT_EQ(recibidas("POST", "/auth/v1/token"), 3);
}

TEST_F(Sesion, SinSesion) {
  auto t = cliente->sbToken();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "Sin sesión: entra con tu cuenta en el panel del puente");
  EXPECT_TRUE(nube.peticiones().empty());
}

TEST_F(Sesion, VariosALaVezProvocanUnaSolaRenovacion) {
  entrar();
  ponerVencimiento(static_cast<double>(ahoraSeg() + 100));
  // La renovación tarda: los demás llegan mientras está en vuelo.
  nube.agregarFalla({.ruta = "grant_type=refresh_token", .demoraMs = 300});
  constexpr int kHilos = 8;
  std::vector<std::string> fichas(kHilos);
  std::vector<std::thread> hilos;
  for (int i = 0; i < kHilos; i++) {
    hilos.emplace_back([&, i] {
      auto t = cliente->sbToken();
      fichas[i] = t.ok() ? t.valor() : "error: " + t.error();
    });
  }
  for (auto& h : hilos) h.join();
  EXPECT_EQ(nube.renovaciones(), 1);
  EXPECT_EQ(recibidas("POST", "/auth/v1/token"), 2);  // la entrada y una renovación
  for (const std::string& f : fichas) EXPECT_EQ(f, sesion().access_token);
}

TEST_F(Sesion, EntradaConGoogle) {
  // Las fichas que la página de Google de la nube devuelve al panel.
  json entrada = nube.entrar(kCorreo, kClave);
  std::string access = entrada["access_token"], refresh = entrada["refresh_token"];

  ahoraMs = kAhora * 1000;
  auto u = cliente->sbFromTokens(access, refresh);
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u.valor().id, usuario.id);
  EXPECT_EQ(u.valor().email, kCorreo);
  Session s = sesion();
  EXPECT_EQ(s.access_token, access);
  EXPECT_EQ(s.refresh_token, refresh);
  EXPECT_DOUBLE_EQ(s.expires_at, kAhora + 3000);  // no la hora habitual

  auto mala = cliente->sbFromTokens("no.es.ficha", "r");
  ASSERT_FALSE(mala.ok());
  EXPECT_EQ(mala.error(), "La sesión de Google no es válida");
  EXPECT_EQ(sesion(), s);

  nube.agregarFalla({.ruta = "^/auth/v1/user", .cortar = true});
  auto sinRed = cliente->sbFromTokens(access, refresh);
  ASSERT_FALSE(sinRed.ok());
  EXPECT_NE(sinRed.error(), "La sesión de Google no es válida");
  EXPECT_FALSE(sinRed.error().empty());
  EXPECT_EQ(sesion(), s);
}

// Una renovación que salió antes de salir de la cuenta, o de entrar con otra, contesta después:
// su respuesta no trae de vuelta la sesión vieja ni pisa la nueva, en memoria ni en config.json.
TEST_F(Sesion, RenovacionEnVueloNoDeshaceSalirNiEntrarConOtra) {
  for (bool conOtra : {false, true}) {
    SCOPED_TRACE(conOtra ? "entrar con otra" : "salir");
    entrar();
    ponerVencimiento(0);
    nube.olvidarPeticiones();
    nube.agregarFalla({.ruta = "grant_type=refresh_token", .demoraMs = 400});
    Resultado<std::string> t = Resultado<std::string>::fallo("sin hacer");
    std::thread renovar([&] { t = cliente->sbToken(); });
    EXPECT_TRUE(nube.esperarPeticion(
        [](const sim::PeticionNube& p) { return p.consulta == "grant_type=refresh_token"; }, 5000));
    std::optional<Session> despues;
    if (conOtra) {
      cliente->setSession(json{{"access_token", "de-la-otra"},
                               {"refresh_token", "r-otra"},
                               {"expires_in", 3600},
                               {"user", {{"id", "u-otra"}, {"email", "otra@ejemplo.test"}}}});
      despues = ctx->sesion();
    } else {
      {
        std::lock_guard<std::mutex> l(ctx->cfgMu);
        ctx->cfg.session.reset();
      }
      ctx->saveCfg();
    }
    renovar.join();
    nube.quitarFallas();
    EXPECT_EQ(ctx->sesion(), despues);
    armar();  // lo que quedó en disco
    EXPECT_EQ(ctx->sesion(), despues);
    if (conOtra) {
      ASSERT_TRUE(t.ok()) << t.error();
      EXPECT_EQ(t.valor(), "de-la-otra");
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error(), "Sin sesión: entra con tu cuenta en el panel del puente");
    }
    EXPECT_EQ(nube.renovaciones(), conOtra ? 2 : 1);
  }
}
