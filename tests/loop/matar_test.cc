// El programa de verdad, matado con SIGKILL justo después de que termina un trabajo cuyo cierre no
// llegó a la nube: al volver, la cama sigue ocupada, el cierre se manda y nada se cuenta dos veces.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ayuda/carpeta.h"
#include "ayuda/cliente_http.h"
#include "ayuda/esperar.h"
#include "ayuda/proceso.h"
#include "ayuda/puente_real.h"
#include "cloud/tablas.h"
#include "core/config.h"
#include "core/util.h"
#include "sim/impresoras/impresoras.h"
#include "sim/nube/nube_sim.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Matar : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nube.iniciar());
    usuario = nube.crearUsuario("taller@ejemplo.com", "clave-de-prueba");
    ASSERT_TRUE(klipper.start());
    klipper.duracion(std::chrono::hours(10));
    puerto = ayuda::puertoLibre();
    ASSERT_GT(puerto, 0);

    // La sesión y la impresora, como las deja el panel.
    json s = nube.entrar("taller@ejemplo.com", "clave-de-prueba");
    Config c;
    c.printers.push_back(klipper.impresora("imp-1", "Impresora 1"));
    Session ses;
    ses.access_token = s.value("access_token", "");
    ses.refresh_token = s.value("refresh_token", "");
    ses.expires_at = static_cast<double>(::nowMs() / 1000 + 3600);
    ses.user = User{usuario.id, usuario.email};
    c.session = ses;
    ayuda::escribirArchivo(carpeta / "config.json", configTexto(c), 0600);
  }

  void TearDown() override {
    klipper.stop();
    nube.detener();
  }

  std::unique_ptr<ayuda::Proceso> arrancar() {
    ayuda::Entorno e = ayuda::entornoPuente(carpeta.ruta(), puerto);
    e["QUOBEL_SUPABASE_URL"] = nube.url();
    e["QUOBEL_SUPABASE_KEY"] = nube.apiKey();
    e["QUOBEL_MIN_H"] = "0.0001";
    auto p = std::make_unique<ayuda::Proceso>(ayuda::kBinario, std::vector<std::string>{}, e);
    EXPECT_TRUE(p->arranco());
    return p;
  }

  Config enDisco() { return configDeTexto(ayuda::leerArchivo(carpeta / "config.json")); }

  ayuda::CarpetaTemporal carpeta;
  sim::NubeSim nube;
  sim::Usuario usuario;
  sim::Moonraker klipper;
  int puerto = 0;
};

TEST_F(Matar, UnCierrePendienteSobreviveASigkill) {
  klipper.imprimir("pieza.gcode");
  nube.insertar("trabajos",
                json{{"id", "t1"},
                     {"impresora_id", "imp-1"},
                     {"nombre", "Pieza t1"},
                     {"estado", "imprimiendo"},
                     {"datos", {{"inicio", isoDeMs(::nowMs() - 3600000)}, {"gramos", {12}}}}},
                usuario.id);
  auto p = arrancar();
  ASSERT_TRUE(p->esperarTexto("Retomando seguimiento de Pieza t1", 30s)) << p->salida();

  // La nube deja de aceptar escrituras de trabajos y la impresora termina.
  nube.agregarFalla({.metodo = "PATCH", .ruta = "trabajos", .veces = -1, .status = 503});
  klipper.terminar(sim::Fase::terminado);
  ASSERT_TRUE(p->esperarTexto("Impresora 1: trabajo \"Pieza t1\" → terminado", 30s)) << p->salida();
  ASSERT_TRUE(ayuda::esperarQue([&] { return enDisco().cierres.size() == 1; }, 10s));
  p->matar();

  Config c = enDisco();
  EXPECT_EQ(c.camas["imp-1"], "ocupada");
  ASSERT_TRUE(c.uso);
  EXPECT_EQ((*c.uso)["imp-1"].trabajos, 1);
  EXPECT_EQ(nube.fila("trabajos", "t1").value()["estado"], "imprimiendo");

  // De vuelta, con la nube sana: el cierre se manda, la fila no se retoma ni se cuenta otra vez.
  nube.quitarFallas();
  p = arrancar();
  ASSERT_TRUE(ayuda::esperarQue(
      [&] { return nube.fila("trabajos", "t1").value()["estado"] == "terminado"; }, 30s))
      << p->salida();
  ASSERT_TRUE(ayuda::esperarQue([&] { return nube.filas("kit").size() == 1; }, 30s)) << p->salida();
  EXPECT_TRUE(ayuda::esperarQue([&] { return enDisco().cierres.empty(); }, 10s));
  std::this_thread::sleep_for(4s);  // un ciclo más: nada se repite
  EXPECT_EQ(p->salida().find("Retomando"), std::string::npos) << p->salida();
  p.reset();
  c = enDisco();
  EXPECT_EQ((*c.uso)["imp-1"].trabajos, 1);
  EXPECT_EQ(c.camas["imp-1"], "ocupada");
  json t1 = nube.fila("trabajos", "t1").value();
  EXPECT_NEAR(t1["datos"]["horas_reales"].get<double>(), 1.0, 0.02);
  json h = nube.filas("kit")[0]["data"]["imps"][0]["h"];
  EXPECT_NEAR(h.get<double>(), 1.0, 0.02);
}

}  // namespace
