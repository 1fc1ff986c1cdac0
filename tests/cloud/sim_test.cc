// La nube simulada contra lo que hace el servicio real (aparte de lo que el puente ya prueba).
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "escena.h"

using nlohmann::json;

class NubeSimulada : public Escena {
 protected:
  using Cabeceras = std::vector<std::pair<std::string, std::string>>;

  // Cabeceras de un usuario con su ficha.
  Cabeceras de(const std::string& ficha) const {
    return {{"apikey", nube.apiKey()},
            {"Authorization", "Bearer " + ficha},
            {"Content-Type", "application/json"}};
  }
  std::string fichaDe(const std::string& correo, const std::string& clave) {
    nube.crearUsuario(correo, clave);
    return nube.entrar(correo, clave).at("access_token");
  }
  json cuerpo(const RespuestaHttp& r) const { return json::parse(r.body, nullptr, false); }
};

TEST_F(NubeSimulada, FichasDeRenovacionRotanYSeRevocan) {
  fijarRelojDeLaNube();
  json e = nube.entrar(kCorreo, kClave);
  EXPECT_EQ(e["expires_in"], 3600);
  EXPECT_EQ(e["expires_at"], relojNube / 1000 + 3600);
  EXPECT_EQ(e["token_type"], "bearer");
  EXPECT_EQ(e["user"]["id"], usuario.id);

  auto renovar = [&](const std::string& ficha) {
    return pedir("POST", "/auth/v1/token?grant_type=refresh_token",
                 {{"apikey", nube.apiKey()}, {"Content-Type", "application/json"}},
                 json{{"refresh_token", ficha}}.dump());
  };
  std::string r1 = e["refresh_token"];
  RespuestaHttp a = renovar(r1);
  ASSERT_EQ(a.status, 200) << a.body;
  std::string r2 = cuerpo(a)["refresh_token"];
  EXPECT_NE(r2, r1);
  // Dentro del intervalo de reuso la vieja aún da la vigente.
  a = renovar(r1);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(cuerpo(a)["refresh_token"], r2);
  // Fuera de él, es un reuso: se cierra la sesión entera.
  relojNube += 60'000;
  a = renovar(r1);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(cuerpo(a), (json{{"code", 400},
                             {"error_code", "refresh_token_already_used"},
                             {"msg", "Invalid Refresh Token: Already Used"}}));
  a = renovar(r2);
  EXPECT_EQ(cuerpo(a)["error_code"], "refresh_token_not_found");

  // Revocar cierra las sesiones; la ficha de acceso sigue sirviendo a las tablas hasta vencer.
  json otra = nube.entrar(kCorreo, kClave);
  nube.revocarSesiones(usuario.id);
  EXPECT_EQ(renovar(otra["refresh_token"]).status, 400);
  EXPECT_EQ(pedir("GET", "/rest/v1/trabajos", de(otra["access_token"])).status, 200);
  RespuestaHttp u = pedir("GET", "/auth/v1/user", de(otra["access_token"]));
  EXPECT_EQ(u.status, 403);
  EXPECT_EQ(cuerpo(u)["error_code"], "session_not_found");

  // Al pasar su hora la ficha vence: 401 con el cuerpo y la cabecera de PostgREST.
  relojNube += 3600'000;
  RespuestaHttp v = pedir("GET", "/rest/v1/trabajos", de(otra["access_token"]));
  EXPECT_EQ(v.status, 401);
  EXPECT_EQ(v.body, R"({"code":"PGRST303","details":null,"hint":null,"message":"JWT expired"})");
  EXPECT_NE(v.cabecera("WWW-Authenticate").find("invalid_token"), std::string::npos);
}

TEST_F(NubeSimulada, FormasDeLosErroresDeCuentas) {
  const std::string malo = json{{"email", kCorreo}, {"password", "x"}}.dump();
  Cabeceras c = {{"apikey", nube.apiKey()}};
  EXPECT_EQ(cuerpo(pedir("POST", "/auth/v1/token?grant_type=password", c, malo)),
            (json{{"code", 400},
                  {"error_code", "invalid_credentials"},
                  {"msg", "Invalid login credentials"}}));
  c.emplace_back("X-Supabase-Api-Version", "2024-01-01");
  EXPECT_EQ(cuerpo(pedir("POST", "/auth/v1/token?grant_type=password", c, malo)),
            (json{{"code", "invalid_credentials"}, {"message", "Invalid login credentials"}}));

  sim::NubeSim vieja(sim::NubeSim::Opciones{.erroresViejos = true});
  ASSERT_TRUE(vieja.iniciar());
  vieja.crearUsuario(kCorreo, kClave);
  PeticionHttp p;
  p.metodo = "POST";
  p.url = vieja.url() + "/auth/v1/token?grant_type=password";
  p.cabeceras = {{"apikey", vieja.apiKey()}};
  p.cuerpo = malo;
  EXPECT_EQ(cuerpo(http.hacer(p)),
            (json{{"error", "invalid_grant"}, {"error_description", "Invalid login credentials"}}));

  // Entradas rotas.
  RespuestaHttp r =
      pedir("POST", "/auth/v1/token?grant_type=password", {{"apikey", nube.apiKey()}}, "{no");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(cuerpo(r)["error_code"], "bad_json");
  r = pedir("POST", "/auth/v1/token?grant_type=magia", {{"apikey", nube.apiKey()}}, "{}");
  EXPECT_EQ(r.status, 400);
  r = pedir("GET", "/auth/v1/user", {{"apikey", nube.apiKey()}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(cuerpo(r)["error_code"], "no_authorization");
  r = pedir("GET", "/auth/v1/user", de("a.b"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(cuerpo(r)["error_code"], "bad_jwt");
  EXPECT_EQ(pedir("POST", "/auth/v1/logout", {{"apikey", nube.apiKey()}}, "").status, 401);

  // Salir cierra la sesión de esa ficha.
  json e = nube.entrar(kCorreo, kClave);
  EXPECT_EQ(pedir("POST", "/auth/v1/logout", de(e["access_token"]), "").status, 204);
  r = pedir("POST", "/auth/v1/token?grant_type=refresh_token", {{"apikey", nube.apiKey()}},
            json{{"refresh_token", e["refresh_token"]}}.dump());
  EXPECT_EQ(cuerpo(r)["error_code"], "refresh_token_not_found");
}

TEST_F(NubeSimulada, ClaveDelProyecto) {
  RespuestaHttp r = pedir("GET", "/rest/v1/trabajos");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(cuerpo(r)["message"], "No API key found in request");
  r = pedir("GET", "/rest/v1/trabajos", {{"apikey", "otra"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(cuerpo(r)["message"], "Invalid API key");
  // Solo con la clave (anon): ninguna fila es suya.
  nube.insertar("trabajos", json{{"id", "t1"}}, usuario.id);
  r = pedir("GET", "/rest/v1/trabajos", {{"apikey", nube.apiKey()}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  r = pedir("POST", "/rest/v1/trabajos", {{"apikey", nube.apiKey()}}, R"({"id":"x"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(cuerpo(r)["code"], "42501");
  // Con la de servicio se ve todo.
  r = pedir("GET", "/rest/v1/trabajos", de(nube.claveServicio()));
  EXPECT_EQ(cuerpo(r).size(), 1u);
  // Una firma falsa.
  std::string f = fichaDe("b@ejemplo.test", "b");
  char& c = f[f.size() - 5];  // el último carácter solo lleva bits de relleno
  c = c == 'A' ? 'B' : 'A';
  r = pedir("GET", "/rest/v1/trabajos", de(f));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(cuerpo(r)["code"], "PGRST301");
}

TEST_F(NubeSimulada, CadaUsuarioVeSoloSusFilas) {
  std::string a = fichaDe(kCorreo, kClave);
  std::string b = fichaDe("otro@ejemplo.test", "otra");
  nube.insertar("trabajos", json{{"id", "de-a"}, {"estado", "pendiente"}}, usuario.id);
  nube.insertar("impresoras", json{{"id", "p1"}, {"nombre", "De A"}}, usuario.id);

  EXPECT_EQ(pedir("GET", "/rest/v1/trabajos", de(b)).body, "[]");
  RespuestaHttp r =
      pedir("PATCH", "/rest/v1/trabajos?id=eq.de-a", de(b), R"({"estado":"enviando"})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(nube.fila("trabajos", "de-a")->at("estado"), "pendiente");
  r = pedir("POST", "/rest/v1/trabajos", de(b), json{{"id", "x"}, {"user_id", usuario.id}}.dump());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(cuerpo(r)["message"],
            "new row violates row-level security policy for table \"trabajos\"");
  // Un upsert sobre la fila de otro usuario tampoco pasa.
  Cabeceras cb = de(b);
  cb.emplace_back("Prefer", "resolution=merge-duplicates");
  r = pedir("POST", "/rest/v1/impresoras?on_conflict=id", cb, R"([{"id":"p1","nombre":"Mía"}])");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(nube.fila("impresoras", "p1")->at("nombre"), "De A");
  // Sin user_id, la fila es de quien la inserta.
  r = pedir("POST", "/rest/v1/trabajos", de(a), R"({"id":"nuevo"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(nube.fila("trabajos", "nuevo")->at("user_id"), usuario.id);
  EXPECT_EQ(nube.fila("trabajos", "nuevo")->at("estado"), "pendiente");
  EXPECT_TRUE(nube.fila("trabajos", "nuevo")->at("creado").is_string());
}

TEST_F(NubeSimulada, ConsultasRotasDanElErrorDelServicio) {
  std::string a = fichaDe(kCorreo, kClave);
  struct Caso {
    std::string metodo, objetivo, cuerpo;
    int status;
    std::string code;
  };
  const Caso casos[] = {
      {"GET", "/rest/v1/trabajos?estado=zz.pendiente", "", 400, "PGRST100"},
      {"GET", "/rest/v1/trabajos?estado=pendiente", "", 400, "PGRST100"},
      {"GET", "/rest/v1/trabajos?id=in.(a,b", "", 400, "PGRST100"},
      {"GET", "/rest/v1/trabajos?id=in.(%22a,b)", "", 400, "PGRST100"},
      {"GET", "/rest/v1/trabajos?id=is.quizas", "", 400, "PGRST100"},
      {"GET", "/rest/v1/trabajos?nada=eq.1", "", 400, "42703"},
      {"GET", "/rest/v1/trabajos?select=nada", "", 400, "42703"},
      {"GET", "/rest/v1/trabajos?order=creado.arriba", "", 400, "PGRST100"},
      {"GET", "/rest/v1/trabajos?limit=x", "", 400, "PGRST100"},
      {"GET", "/rest/v1/comandos?hecho=eq.quizas", "", 400, "22P02"},
      {"GET", "/rest/v1/trabajos?estado->>x=eq.1", "", 404, "42883"},
      {"GET", "/rest/v1/nada", "", 404, "PGRST205"},
      {"POST", "/rest/v1/trabajos", "{no", 400, "PGRST102"},
      {"POST", "/rest/v1/trabajos", "", 400, "PGRST102"},
      {"POST", "/rest/v1/trabajos", R"([{"id":"a"},{"nombre":"b"}])", 400, "PGRST102"},
      {"POST", "/rest/v1/trabajos", R"({"columna":"x"})", 400, "PGRST204"},
      {"POST", "/rest/v1/trabajos", R"({"id":"t1"})", 409, "23505"},
      {"POST", "/rest/v1/trabajos?on_conflict=nombre", R"({"id":"z"})", 400, "42P10"},
      {"POST", "/rest/v1/comandos", R"({"impresora_id":"p"})", 400, "23502"},
      {"POST", "/rest/v1/comandos", R"({"accion":"foto","hecho":"tal vez"})", 400, "22P02"},
      {"POST", "/rest/v1/trabajos", R"({"actualizado":"ayer"})", 400, "22007"},
      {"PATCH", "/rest/v1/trabajos", R"({"estado":"x"})", 400, "21000"},
      {"PATCH", "/rest/v1/trabajos?id=eq.t1", "[1]", 400, "PGRST102"},
      {"DELETE", "/rest/v1/trabajos", "", 400, "21000"},
  };
  nube.insertar("trabajos", json{{"id", "t1"}}, usuario.id);
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.metodo + " " + c.objetivo + " " + c.cuerpo);
    RespuestaHttp r =
        pedir(c.metodo, c.objetivo, de(a),
              c.metodo == "GET" || c.metodo == "DELETE" ? std::nullopt : std::optional(c.cuerpo));
    EXPECT_EQ(r.status, c.status) << r.body;
    json j = cuerpo(r);
    EXPECT_EQ(j.value("code", ""), c.code);
    EXPECT_TRUE(j.contains("details") && j.contains("hint") && j.contains("message")) << r.body;
  }
  EXPECT_EQ(nube.filas("trabajos").size(), 1u);  // nada se aplicó a medias
  EXPECT_EQ(nube.filas("comandos").size(), 0u);
}

TEST_F(NubeSimulada, ConsultasDeLectura) {
  std::string a = fichaDe(kCorreo, kClave);
  fijarRelojDeLaNube();
  for (int i = 0; i < 5; i++) {
    relojNube += 1000;
    nube.insertar("trabajos",
                  json{{"id", "t" + std::to_string(i)},
                       {"impresora_id", i % 2 ? "par" : "impar"},
                       {"progreso", i},
                       {"datos", i == 3 ? json{{"pedido", 7}} : json::object()}},
                  usuario.id);
  }
  auto ids = [&](const std::string& objetivo) {
    RespuestaHttp r = pedir("GET", objetivo, de(a));
    EXPECT_EQ(r.status, 200) << objetivo << " " << r.body;
    std::string s;
    for (const json& f : cuerpo(r)) s += f.value("id", "?") + " ";
    return s;
  };
  EXPECT_EQ(ids("/rest/v1/trabajos?order=creado.desc&limit=2"), "t4 t3 ");
  EXPECT_EQ(ids("/rest/v1/trabajos?impresora_id=eq.par&order=progreso.desc"), "t3 t1 ");
  EXPECT_EQ(ids("/rest/v1/trabajos?progreso=gte.2&impresora_id=in.(impar)"), "t2 t4 ");
  EXPECT_EQ(ids("/rest/v1/trabajos?impresora_id=not.in.(par)&progreso=lt.3"), "t0 t2 ");
  EXPECT_EQ(ids("/rest/v1/trabajos?datos->>pedido=eq.7"), "t3 ");  // ->> da el número como texto
  EXPECT_EQ(ids("/rest/v1/trabajos?datos->pedido=eq.7"), "t3 ");
  EXPECT_EQ(ids("/rest/v1/trabajos?error=is.null&limit=1&offset=1"), "t1 ");
  EXPECT_EQ(ids("/rest/v1/trabajos?id=like.t*&id=neq.t0&limit=1"), "t1 ");
  RespuestaHttp r =
      pedir("GET", "/rest/v1/trabajos?select=estado,pid:impresora_id&id=eq.t1", de(a));
  EXPECT_EQ(r.body, R"([{"estado":"pendiente","pid":"par"}])");
  Cabeceras uno = de(a);
  uno.emplace_back("Accept", "application/vnd.pgrst.object+json");
  EXPECT_EQ(cuerpo(pedir("GET", "/rest/v1/trabajos?id=eq.t2&select=id", uno)),
            (json{{"id", "t2"}}));
  EXPECT_EQ(pedir("GET", "/rest/v1/trabajos", uno).status, 406);
}

TEST_F(NubeSimulada, EscriturasConPrefer) {
  std::string a = fichaDe(kCorreo, kClave);
  Cabeceras rep = de(a);
  rep.emplace_back("Prefer", "return=representation");
  RespuestaHttp r =
      pedir("POST", "/rest/v1/comandos", rep,
            R"([{"impresora_id":"p1","accion":"foto"},{"impresora_id":"p1","accion":"pausar"}])");
  EXPECT_EQ(r.status, 201);
  json c = cuerpo(r);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0]["id"], 1);
  EXPECT_EQ(c[1]["id"], 2);
  EXPECT_EQ(c[1]["hecho"], false);

  r = pedir("PATCH", "/rest/v1/comandos?id=eq.2", rep, R"({"hecho":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(cuerpo(r)[0]["hecho"], true);
  r = pedir("PATCH", "/rest/v1/comandos?id=eq.99", rep, R"({"hecho":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  r = pedir("DELETE", "/rest/v1/comandos?id=eq.1", rep);
  EXPECT_EQ(cuerpo(r)[0]["accion"], "foto");

  // Upsert: la fila existente se actualiza con las columnas enviadas y conserva las demás.
  Cabeceras up = rep;
  up.emplace_back("Prefer", "resolution=merge-duplicates");
  r = pedir("POST", "/rest/v1/kit?on_conflict=user_id", up,
            json{{"user_id", usuario.id}, {"data", {{"a", 1}}}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  std::string creado = cuerpo(r)[0]["creado"];
  r = pedir("POST", "/rest/v1/kit?on_conflict=user_id", up,
            json{{"user_id", usuario.id}, {"updated_at", "2024-05-01T10:00:00.5-03:00"}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  json k = cuerpo(r)[0];
  EXPECT_EQ(k["data"], (json{{"a", 1}}));
  EXPECT_EQ(k["creado"], creado);
  EXPECT_EQ(k["updated_at"], "2024-05-01T13:00:00.5+00:00");
  EXPECT_EQ(nube.filas("kit").size(), 1u);
}

TEST_F(NubeSimulada, Almacenamiento) {
  std::string a = fichaDe(kCorreo, kClave);
  const std::string base = "/storage/v1/object/rovuzo/" + usuario.id;
  Cabeceras c = de(a);
  RespuestaHttp r = pedir("POST", base + "/x.gcode", c, "uno");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(cuerpo(r)["Key"], "rovuzo/" + usuario.id + "/x.gcode");
  r = pedir("POST", base + "/x.gcode", c, "dos");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(cuerpo(r), (json{{"statusCode", "409"},
                             {"error", "Duplicate"},
                             {"message", "The resource already exists"}}));
  r = pedir("POST", base + "/Base%232.gcode", c, "x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(cuerpo(r)["error"], "InvalidKey");
  r = pedir("GET", "/storage/v1/object/nada/x", c);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(cuerpo(r)["error"], "Bucket not found");
  nube.ponerArchivo("rovuzo", "otro/secreto.gcode", "no");
  r = pedir("GET", "/storage/v1/object/rovuzo/otro/secreto.gcode", c);
  EXPECT_EQ(r.status, 404);
  nube.vencerFichas(usuario.id);
  r = pedir("GET", base + "/x.gcode", c);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(cuerpo(r)["message"], "jwt expired");
}

TEST_F(NubeSimulada, Fallas) {
  std::string a = fichaDe(kCorreo, kClave);
  nube.insertar("trabajos", json{{"id", "t1"}}, usuario.id);
  // Cortar después de atender: el cambio queda hecho pero la respuesta no llega.
  nube.agregarFalla({.metodo = "PATCH", .cortarDespues = true});
  RespuestaHttp r = pedir("PATCH", "/rest/v1/trabajos?id=eq.t1", de(a), R"({"estado":"enviando"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(nube.fila("trabajos", "t1")->at("estado"), "enviando");
  // Un estado para las peticiones que calzan, las veces pedidas.
  nube.agregarFalla({.ruta = "^/rest/v1/comandos", .veces = 2, .status = 503, .cuerpo = "{}"});
  EXPECT_EQ(pedir("GET", "/rest/v1/trabajos", de(a)).status, 200);
  EXPECT_EQ(pedir("GET", "/rest/v1/comandos", de(a)).status, 503);
  EXPECT_EQ(pedir("GET", "/rest/v1/comandos", de(a)).status, 503);
  EXPECT_EQ(pedir("GET", "/rest/v1/comandos", de(a)).status, 200);
  // Y para siempre, hasta quitarla.
  nube.agregarFalla({.veces = -1, .status = 500});
  for (int i = 0; i < 3; i++) EXPECT_EQ(pedir("GET", "/rest/v1/trabajos", de(a)).status, 500);
  nube.quitarFallas();
  EXPECT_EQ(pedir("GET", "/rest/v1/trabajos", de(a)).status, 200);
  auto p = nube.esperarPeticion([](const sim::PeticionNube& x) { return x.status == 503; }, 1000);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ruta, "/rest/v1/comandos");
}

TEST_F(NubeSimulada, InicioConGoogleVuelveAlPanelConLasFichas) {
  httplib::Client c("127.0.0.1", nube.puerto());
  auto r = c.Get("/auth/v1/authorize?provider=google&redirect_to=" +
                 escaparConsulta("http://127.0.0.1:7317/auth"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 302);
  std::string destino = r->get_header_value("Location");
  ASSERT_EQ(destino.rfind("http://127.0.0.1:7317/auth#access_token=", 0), 0u) << destino;
  // Las fichas del fragmento, como las lee la página /auth del panel.
  std::map<std::string, std::string> f;
  for (const auto& [k, v] : sim::partirConsulta(destino.substr(destino.find('#') + 1))) f[k] = v;
  EXPECT_EQ(f["token_type"], "bearer");
  auto u = cliente->sbFromTokens(f["access_token"], f["refresh_token"]);
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u.valor().id, usuario.id);
  // Y se puede renovar con la ficha de renovación que trajo.
  ponerVencimiento(0);
  EXPECT_TRUE(cliente->sbToken().ok());

  // Solo vuelve a direcciones locales.
  r = c.Get("/auth/v1/authorize?provider=google&redirect_to=" +
            escaparConsulta("http://ejemplo.com/auth"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST_F(NubeSimulada, APIDePruebaPorHTTP) {
  Cabeceras s = {{"apikey", nube.apiKey()}, {"Authorization", "Bearer " + nube.claveServicio()}};
  RespuestaHttp r =
      pedir("POST", "/_sim/usuarios", s, R"({"email":"nuevo@ejemplo.test","password":"x"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(nube.usuario("nuevo@ejemplo.test").has_value());
  EXPECT_EQ(pedir("POST", "/_sim/usuarios", {{"apikey", nube.apiKey()}}, "{}").status, 401);
  EXPECT_EQ(pedir("POST", "/_sim/fallas", s, R"({"ruta":"comandos","status":418})").status, 200);
  EXPECT_EQ(pedir("GET", "/rest/v1/comandos", s).status, 418);
  r = pedir("GET", "/_sim/peticiones", s);
  json l = cuerpo(r);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["status"], 418);
  EXPECT_EQ(pedir("POST", "/_sim/fallas", s, "[]").status, 400);
}

TEST_F(NubeSimulada, ConCarpetaSobreviveUnReinicio) {
  std::string carpeta = dir + "/nube";
  std::string clave;
  {
    sim::NubeSim n(sim::NubeSim::Opciones{.carpeta = carpeta});
    n.crearUsuario("a@ejemplo.test", "clave-a");
    n.insertar("trabajos", json{{"id", "t1"}, {"user_id", "u"}});
    n.ponerArchivo("rovuzo", "u/t1/pieza.gcode", "G28");
    clave = n.apiKey();
  }
  sim::NubeSim n(sim::NubeSim::Opciones{.carpeta = carpeta});
  EXPECT_EQ(n.apiKey(), clave);
  EXPECT_TRUE(n.entrar("a@ejemplo.test", "clave-a").contains("access_token"));
  EXPECT_EQ(n.filas("trabajos").size(), 1u);
  EXPECT_EQ(n.archivo("rovuzo", "u/t1/pieza.gcode")->bytes, "G28");
  // La clave no queda en claro en el disco.
  std::ifstream f(carpeta + "/estado.json");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str().find("clave-a"), std::string::npos);
  // Un estado.json roto no impide arrancar.
  std::ofstream(carpeta + "/estado.json") << "{roto";
  sim::NubeSim vacia(sim::NubeSim::Opciones{.carpeta = carpeta});
  EXPECT_TRUE(vacia.filas("trabajos").empty());
}
