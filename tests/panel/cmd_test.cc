// "/api/cmd": acciones del operador sobre una impresora simulada, por HTTP contra el panel.
#include "mesa.h"

namespace {

using mesa::Contestado;
using mesa::json;
using mesa::Mesa;

TEST_F(Mesa, CmdPausaYReanuda) {
  sim::Impresora& s = simulador("klipper");
  const std::string id = agregar(s, "Voron");
  ASSERT_FALSE(id.empty());
  s.imprimir("pieza.gcode");
  tic();
  ASSERT_EQ(entradaDe(id)["estado"], "imprimiendo");

  // Con espacios alrededor vale: los argumentos llegan recortados.
  Contestado r = api("/api/cmd", {{"id", id}, {"accion", " pausar "}});
  EXPECT_EQ(r.status, 200) << r.cuerpo;
  EXPECT_EQ(r.cuerpo, json({{"ok", 1}}));
  EXPECT_EQ(s.fase(), sim::Fase::pausado);
  EXPECT_TRUE(mesa::enRegistro("Voron: pausar"));
  // El refresco que sigue al comando pone el estado nuevo sin esperar al ciclo.
  EXPECT_TRUE(ayuda::esperarQue([&] { return entradaDe(id)["estado"] == "pausado"; }));

  r = api("/api/cmd", {{"id", id}, {"accion", "reanudar"}});
  EXPECT_EQ(r.cuerpo, json({{"ok", 1}}));
  EXPECT_EQ(s.fase(), sim::Fase::imprimiendo);
  EXPECT_TRUE(ayuda::esperarQue([&] { return entradaDe(id)["estado"] == "imprimiendo"; }));
}

TEST_F(Mesa, CmdErrores) {
  sim::Impresora& s = simulador("octoprint");
  const std::string id = agregar(s, "Ender");
  s.imprimir("pieza.gcode");
  ASSERT_TRUE(s.rechazar(true));
  struct Caso {
    const char* que;
    json args;
    const char* error;  // o su comienzo
  };
  const Caso casos[] = {
      {"otra impresora", {{"id", "no-existe"}, {"accion", "pausar"}}, "No encontré esa impresora"},
      {"sin id", {{"accion", "pausar"}}, "No encontré esa impresora"},
      {"mayúsculas", {{"id", id}, {"accion", "PAUSAR"}}, "Acción no válida"},
      {"sin acción", {{"id", id}}, "Acción no válida"},
      {"apagada", {{"id", id}, {"accion", "pausar"}}, "La impresora no respondió: "},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    Contestado r = api("/api/cmd", c.args);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
  EXPECT_EQ(s.fase(), sim::Fase::imprimiendo);
}

TEST_F(Mesa, CmdCamaLista) {
  sim::Impresora& s = simulador("prusalink");
  const std::string id = agregar(s, "MK4");
  {
    std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
    puente->ctx.cfg.camas[id] = "ocupada";
  }
  EXPECT_EQ(entradaDe(id)["cama"], "ocupada");
  EXPECT_EQ(api("/api/cmd", {{"id", id}, {"accion", "cama_lista"}}).cuerpo, json({{"ok", 1}}));
  EXPECT_EQ(entradaDe(id)["cama"], "libre");
  json cfg = json::parse(ayuda::leerArchivo(carpeta / "config.json"));
  EXPECT_EQ(cfg["camas"][id], "libre");
}

}  // namespace
