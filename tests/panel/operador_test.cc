// Un turno de operador de punta a punta, solo por HTTP contra el panel: entra a la cuenta, agrega
// tres impresoras, las ve vivas, pausa y reanuda, pone y quita una foto y quita una impresora.
#include "core/util.h"
#include "mesa.h"

namespace {

using mesa::Contestado;
using mesa::json;
using mesa::Mesa;

TEST_F(Mesa, TurnoDeOperadorDePuntaAPunta) {
  Contestado c = api("/api/login", {{"email", kCorreo}, {"password", kClave}});
  ASSERT_EQ(c.status, 200) << c.cuerpo;
  ASSERT_EQ(estado()["user"]["email"], kCorreo);

  sim::Impresora& klipper = simulador("klipper");
  sim::Impresora& octo = simulador("octoprint");
  octo.apiKey("clave-octo");
  sim::Impresora& prusa = simulador("prusalink");
  {
    sim::Digest d;
    d.clave = "clave-prusa";
    dynamic_cast<sim::PrusaLink&>(prusa).digest(d);
  }
  const std::string k = agregar(klipper, "Voron");
  const std::string o = agregar(octo, "Ender");
  const std::string p = agregar(prusa, "MK4");
  ASSERT_FALSE(k.empty() || o.empty() || p.empty());

  // Un tic del taller: las tres se ven vivas en el panel y publicadas en la nube.
  klipper.imprimir("soporte.gcode");
  tic();
  json e = estado();
  ASSERT_EQ(e["printers"].size(), 3u);
  EXPECT_EQ(e["cloudErr"], "");
  EXPECT_EQ(e["printers"][0]["estado"], "imprimiendo");
  EXPECT_EQ(e["printers"][0]["archivo"], "soporte.gcode");
  EXPECT_EQ(e["printers"][1]["estado"], "libre");
  EXPECT_EQ(e["printers"][2]["estado"], "libre");
  for (const std::string& id : {k, o, p}) EXPECT_TRUE(nube.fila("impresoras", id)) << id;

  // Pausa y reanuda desde el panel.
  ASSERT_EQ(api("/api/cmd", {{"id", k}, {"accion", "pausar"}}).status, 200);
  EXPECT_EQ(klipper.fase(), sim::Fase::pausado);
  tic();
  EXPECT_EQ(entradaDe(k)["estado"], "pausado");
  ASSERT_EQ(api("/api/cmd", {{"id", k}, {"accion", "reanudar"}}).status, 200);
  EXPECT_EQ(klipper.fase(), sim::Fase::imprimiendo);
  tic();
  EXPECT_EQ(entradaDe(k)["estado"], "imprimiendo");

  // La foto de la impresora: se guarda, se ve su versión y se quita (dos veces no falla).
  std::string png("\x89PNG\r\n\x1A\n", 8);
  png.resize(2000, 'p');
  ASSERT_EQ(api("/api/foto", {{"id", p}, {"data", "data:image/png;base64," + base64(png)}}).status,
            200);
  EXPECT_GT(entradaDe(p)["foto"].get<int64_t>(), 0);
  ayuda::RespuestaHttp foto = ayuda::pedir(puerto, "GET", "/foto/" + p);
  EXPECT_EQ(foto.status, 200);
  EXPECT_TRUE(foto.cuerpo == png);
  EXPECT_EQ(api("/api/foto_quitar", {{"id", p}}).cuerpo, json({{"ok", 1}}));
  EXPECT_EQ(api("/api/foto_quitar", {{"id", p}}).cuerpo, json({{"ok", 1}}));
  EXPECT_EQ(entradaDe(p)["foto"], 0);

  // Quita una: desaparece del panel y, con sesión, también su fila de la nube.
  EXPECT_EQ(api("/api/quitar", {{"id", o}}).cuerpo, json({{"ok", 1}}));
  e = estado();
  ASSERT_EQ(e["printers"].size(), 2u);
  EXPECT_EQ(e["printers"][0]["id"], k);
  EXPECT_EQ(e["printers"][1]["id"], p);
  EXPECT_TRUE(ayuda::esperarQue([&] { return !nube.fila("impresoras", o); }));
  EXPECT_TRUE(nube.fila("impresoras", k));
}

}  // namespace
