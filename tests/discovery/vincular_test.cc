// Rutas de la pantalla de vincular que no escanean: el tiempo de escucha pedido y el permiso de
// OctoPrint por el panel (simulador en 127.0.0.1). El escaneo corre en tests/discovery/red.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ayuda/panel_prueba.h"
#include "panel/buscar.h"
#include "sim/impresoras/impresoras.h"

namespace {

using nlohmann::json;

TEST(Vincular, SegundosDeEscucha) {
  struct Caso {
    json args;
    int64_t ms;
  };
  const Caso casos[] = {
      {json::object(), 7000},     {{{"seg", 1}}, 7000},       {{{"seg", 25}}, 7000},
      {{{"seg", "abc"}}, 7000},   {{{"seg", "12"}}, 12000},   {{{"seg", 2}}, 2000},
      {{{"seg", 20}}, 20000},     {{{"seg", " 3.5 "}}, 3500}, {{{"seg", true}}, 7000},
      {{{"seg", nullptr}}, 7000}, {{{"seg", "nan"}}, 7000},   {{{"seg", "1e1"}}, 10000},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(segBusqueda(c.args).count(), c.ms);
  }
}

TEST(Vincular, PermisoDeOctoPrint) {
  sim::OctoPrint octo;
  ASSERT_TRUE(octo.start());
  ayuda::PanelDePrueba panel;
  const std::string host = octo.direccion();

  auto r = panel.api("/api/octo_pedir", json({{"host", host}}).dump());
  ASSERT_EQ(r.status, 200) << r.cuerpo;
  std::string token = json::parse(r.cuerpo).value("token", "");
  ASSERT_FALSE(token.empty());
  const std::string ver = json({{"host", host}, {"token", token}}).dump();
  r = panel.api("/api/octo_ver", ver);
  EXPECT_EQ(json::parse(r.cuerpo), json({{"key", ""}, {"listo", false}}));

  // El operador lo permite en la página de OctoPrint.
  httplib::Client c(octo.url());
  auto d = c.Post("/plugin/appkeys/decision/" + token, R"({"decision": true})", "application/json");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 204);
  r = panel.api("/api/octo_ver", ver);
  EXPECT_EQ(json::parse(r.cuerpo), json({{"key", octo.impresora().key}, {"listo", true}}));

  octo.olvidar();
  r = panel.api("/api/octo_ver", json({{"host", host}, {"token", "abcdefg"}}).dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.cuerpo), json({{"error", "Permiso no válido"}}));
  EXPECT_TRUE(octo.recibidas().empty());

  octo.responder("POST", "/plugin/appkeys/request",
                 sim::Respuesta{404, "Not Found", "text/plain", {}});
  r = panel.api("/api/octo_pedir", json({{"host", host}}).dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.cuerpo),
            json({{"error", "Ese OctoPrint no deja pedir permiso (actívale 'Application Keys')"}}));
}

}  // namespace
