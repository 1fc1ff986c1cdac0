// Qué contesta en una dirección (simuladores en 127.0.0.1) y el flujo de llaves de OctoPrint.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "discovery/escaneo.h"
#include "discovery/octo.h"
#include "sim/impresoras/impresoras.h"

namespace {

using nlohmann::json;

// Una respuesta fija del simulador, en JSON.
struct Contesta {
  int status;
  std::string cuerpo;
  sim::Respuesta sim() const { return sim::Respuesta{status, cuerpo, "application/json", {}}; }
};

// Creates and starts the simulator for the given type. A failed start is recorded with EXPECT, not
// ASSERT, because gtest's ASSERT cannot be used in a function that returns a value, so the test
// goes on with the returned simulator.
std::unique_ptr<sim::Impresora> arrancar(const std::string& tipo) {
  auto s = sim::crear(tipo);
  EXPECT_TRUE(s->start());
  return s;
}

TEST(Probar, CadaFamiliaEnSuDireccion) {
  auto klipper = arrancar("klipper");
  auto octo = arrancar("octoprint");
  auto prusa = arrancar("prusalink");
  sim::Digest dig;
  dig.clave = "secreto";
  // The cast expects sim::crear("prusalink") to return a sim::PrusaLink. Enabling digest with a
  // password is what lets this instance be recognised, with "password" as what it asks for.
  static_cast<sim::PrusaLink&>(*prusa).digest(dig);
  // Sin digest PrusaLink pide la clave con 401 sin desafío: no es una PrusaLink que se reconozca.
  auto prusaClave = arrancar("prusalink");
  prusaClave->apiKey("k");

  // Encontrada's fields, in order, are tipo, host, serial, nombre, modelo, equipo and pide, as the
  // aJson test in ssdp_test shows. The serial stays empty for these HTTP types, and the klipper
  // one asks for nothing.
  EXPECT_EQ(probar(klipper->direccion()),
            (Encontrada{"klipper", klipper->direccion(), "", "quobel-sim", "caja", "Klipper", ""}));
  EXPECT_EQ(probar(octo->direccion()), (Encontrada{"octoprint", octo->direccion(), "", "OctoPrint",
                                                   "cama", "OctoPrint", "permitir"}));
  EXPECT_EQ(probar(prusa->direccion()), (Encontrada{"prusalink", prusa->direccion(), "", "Prusa",
                                                    "cama", "Prusa (PrusaLink)", "password"}));
  EXPECT_FALSE(probar(prusaClave->direccion()));

  // Una dirección con puerto es el único candidato: Klipper primero, después OctoPrint.
  auto pedidas = octo->recibidas();
  // Exactly two requests reached the octoprint simulator. The /server/info probe comes first and
  // does not match, then the app-keys probe. Any added probe path would change this count.
  ASSERT_EQ(pedidas.size(), 2u);
  EXPECT_EQ(pedidas[0].camino, "/server/info");
  EXPECT_EQ(pedidas[1].camino, "/plugin/appkeys/probe");

  // Nadie escuchando: nada, sin pedidos.
  std::string cerrado = octo->direccion();
  // Once stopped, the port refuses connections, so probar has to give up and return empty.
  octo->stop();
  EXPECT_FALSE(probar(cerrado));
}

// Feeds unusual /server/info answers to one klipper simulator. Each case sets the canned answer on
// the same path before probing it again.
TEST(Probar, RespuestasRarasDeKlipper) {
  auto s = arrancar("klipper");
  struct Caso {
    const char* que;
    Contesta r;
    std::optional<std::string> nombre;  // nada: no es Klipper
  };
  // A 50-character hostname comes back cut to 40. A missing hostname falls back to the name
  // "Klipper". An empty or non-string klippy_state, a non-JSON body and a 500 status all mean the
  // address is not a klipper.
  const Caso casos[] = {
      {"sin hostname", {200, R"({"result":{"klippy_state":"startup"}})"}, "Klipper"},
      {"hostname largo",
       {200,
        json({{"result", {{"klippy_state", "ready"}, {"hostname", std::string(50, 'h')}}}}).dump()},
       std::string(40, 'h')},
      {"klippy_state vacío",
       {200, R"({"result":{"klippy_state":"","hostname":"x"}})"},
       std::nullopt},
      {"klippy_state no es texto", {200, R"({"result":{"klippy_state":1}})"}, std::nullopt},
      {"no es JSON", {200, "<html>"}, std::nullopt},
      {"status 500", {500, R"({"result":{"klippy_state":"ready"}})"}, std::nullopt},
      // Un cuerpo enorme (que además viaja comprimido) se corta en el tope: el JSON queda roto y
      // la dirección no cuenta. Sin tope se leería entero y sería un Klipper.
      {"cuerpo enorme",
       {200, json({{"result", {{"klippy_state", "ready"}}}, {"relleno", std::string(8 << 20, '0')}})
                 .dump()},
       std::nullopt},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    s->responder("GET", "/server/info", c.r.sim());
    auto e = probar(s->direccion());
    // When a name is expected, both the name and tipo are checked. Otherwise probar must return
    // empty.
    if (c.nombre) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->nombre, *c.nombre);
      EXPECT_EQ(e->tipo, "klipper");
    } else {
      EXPECT_FALSE(e);
    }
  }
}

// Each test gets its own started octoprint simulator. SetUp fails the test if it cannot start.
class Llaves : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(octo.start()); }
  sim::OctoPrint octo;
};

// octoPedir posts the request and returns a token, and octoVer polls with it. Before the simulator
// decides, the poll is ok with an empty key. After decidir(true) it carries the key. A denied or
// expired request gives the same error.
TEST_F(Llaves, PermitidoNegadoYVencido) {
  auto token = octoPedir(octo.direccion());
  ASSERT_TRUE(token.ok()) << token.error();
  // Waits up to one second for the simulator to log the POST to /plugin/appkeys/request, then
  // checks its exact JSON body and content type.
  auto pedido =
      octo.waitFor([](const sim::Recibida& r) { return r.camino == "/plugin/appkeys/request"; },
                   std::chrono::seconds(1));
  ASSERT_TRUE(pedido);
  EXPECT_EQ(pedido->cuerpo, R"({"app":"quobel Rovuzo"})");
  EXPECT_EQ(pedido->cabecera("Content-Type"), "application/json");
  // The simulator handed out exactly one token, and octoPedir returned that same token.
  EXPECT_EQ(octo.pedidosLlave(), std::vector<std::string>{token.valor()});

  auto v = octoVer(octo.direccion(), token.valor());
  ASSERT_TRUE(v.ok()) << v.error();
  // An undecided request is not an error: the empty key means the user has not answered yet.
  EXPECT_EQ(v.valor(), "");
  octo.decidir(true);
  v = octoVer(octo.direccion(), token.valor());
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_FALSE(v.valor().empty());
  // La llave entregada es la que el OctoPrint pide desde entonces.
  EXPECT_EQ(octo.impresora().key, v.valor());

  const std::string negado =
      "En OctoPrint le diste 'No permitir' (o ya expiró). Inténtalo otra vez";
  auto otro = octoPedir(octo.direccion());
  ASSERT_TRUE(otro.ok());
  octo.decidir(false);
  EXPECT_EQ(octoVer(octo.direccion(), otro.valor()).error(), negado);
  auto tercero = octoPedir(octo.direccion());
  ASSERT_TRUE(tercero.ok());
  // vencerPedidos expires the pending request, and the next poll gives the same message as a
  // denial.
  octo.vencerPedidos();
  EXPECT_EQ(octoVer(octo.direccion(), tercero.valor()).error(), negado);
}

TEST_F(Llaves, TokenMalFormadoNoSeManda) {
  // The shape check runs before any request. "abcdefg" fails for being 7 characters, the others
  // for '.', '/', '?' or being empty.
  for (const char* t : {"abcdefg", "abcdefgh.", "abc/defgh", "", "abcdefgh?x=1"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(octoVer(octo.direccion(), t).error(), "Permiso no válido");
  }
  // An empty log proves that none of the rejected tokens reached the network.
  EXPECT_TRUE(octo.recibidas().empty());
  // 8 y 200 caracteres con - y _ pasan (el simulador no los conoce: negado).
  for (const std::string& t : {std::string("ab-_CD09"), std::string(200, 'z')}) {
    auto v = octoVer(octo.direccion(), t);
    EXPECT_NE(v.error(), "Permiso no válido");
  }
}

// POST cases go through octoPedir and GET cases through octoVer with a fixed token. Each checks
// only the resulting error message.
TEST_F(Llaves, RespuestasInesperadas) {
  const std::string sinLlaves = "Ese OctoPrint no deja pedir permiso (actívale 'Application Keys')";
  struct Caso {
    const char* que;
    const char* metodo;
    const char* camino;
    Contesta r;
    std::string error;
  };
  // Contains '-' and '_' and is long enough to pass the shape check, so the poll path is built
  // from it.
  const std::string token = "TOKEN-de_prueba";
  const std::string poll = "/plugin/appkeys/request/" + token;
  // On the request step, a 200 counts as the missing plugin even with an app_token, as do a 201
  // without a token, a non-JSON 201 and a 404. On the poll, a 200 without a non-empty api_key and
  // any other status each get their own message, the latter quoting the status.
  const Caso casos[] = {
      {"200 al pedir",
       "POST",
       "/plugin/appkeys/request",
       {200, R"({"app_token":"abcdefgh"})"},
       sinLlaves},
      {"201 sin token", "POST", "/plugin/appkeys/request", {201, "{}"}, sinLlaves},
      {"201 que no es JSON", "POST", "/plugin/appkeys/request", {201, "ok"}, sinLlaves},
      {"sin el plugin", "POST", "/plugin/appkeys/request", {404, "Not Found"}, sinLlaves},
      {"200 sin api_key", "GET", poll.c_str(), {200, "{}"}, "OctoPrint no mandó la llave"},
      {"200 con api_key vacía",
       "GET",
       poll.c_str(),
       {200, R"({"api_key":""})"},
       "OctoPrint no mandó la llave"},
      {"otro status", "GET", poll.c_str(), {500, "error"}, "OctoPrint contestó 500"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    octo.responder(c.metodo, c.camino, c.r.sim());
    Error e = std::string(c.metodo) == "POST" ? Error::de(octoPedir(octo.direccion()))
                                              : Error::de(octoVer(octo.direccion(), token));
    EXPECT_EQ(e.error(), c.error);
  }
  const std::string dir = octo.direccion();
  // With the simulator stopped, connecting fails and the message quotes the address exactly as
  // given.
  octo.stop();
  EXPECT_EQ(octoPedir(dir).error(),
            "No se pudo conectar a " + dir + ": revisa la IP y que esté prendida");
}

}  // namespace
