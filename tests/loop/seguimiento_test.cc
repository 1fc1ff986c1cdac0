// Seguimiento de un trabajo: avisos de progreso, plazo de gracia, cómo termina y qué se anota.
#include "banco.h"
#include "loop/uso.h"

namespace {

using banco::Banco;
using banco::json;
using namespace std::chrono_literals;

class Seguimiento : public Banco {
 protected:
  void SetUp() override {
    Banco::SetUp();
    imp = &agregarKlipper("imp-1", "Impresora 1");
  }

  int avisos() {
    return nube.contar([](const sim::PeticionNube& p) {
      return p.metodo == "PATCH" && p.ruta == "/rest/v1/trabajos";
    });
  }

  void ponerExpulsa(bool confiar) {
    {
      std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
      Expulsa e;
      e.activo = true;
      e.min = 5;
      e.gcode = "G28";
      e.confiar = confiar;
      puente->ctx.cfg.printers[0].expulsa = e;
    }
    puente->ctx.saveCfg();
  }

  sim::Impresora* imp = nullptr;
};

TEST_F(Seguimiento, PlazoDeGraciaAntesDeDarloPorFallido) {
  enviado();
  adelantar(2min);
  taller().tick();
  EXPECT_TRUE(conTrabajo());
  EXPECT_EQ(filaTrabajo("t1")["estado"], "imprimiendo");

  adelantar(1min);
  taller().tick();
  EXPECT_FALSE(conTrabajo());
  json f = filaTrabajo("t1");
  EXPECT_EQ(f["estado"], "error");
  EXPECT_EQ(f["error"], "La impresora no empezó o marcó error");
  EXPECT_EQ(f["datos"]["horas_reales"], 0);
  EXPECT_TRUE(f["datos"]["fin"].is_string());
  EXPECT_EQ(taller().copiaLive("imp-1").Cama, "libre");  // nunca imprimió: la cama no cambia
  EXPECT_EQ(contarRest("GET", "kit"), 0);
  Uso u = usoDe(puente->ctx, "imp-1");
  EXPECT_EQ(u.trabajos, 1);
  EXPECT_EQ(u.fallidos, 1);
  EXPECT_TRUE(banco::enRegistro("Impresora 1: trabajo \"Pieza t1\" → error"));
}

TEST_F(Seguimiento, UnErrorSinHaberEmpezadoNoEsperaLaGracia) {
  enviado();
  imp->imprimir("pieza.gcode");
  imp->terminar(sim::Fase::error, "");
  taller().tick();
  EXPECT_FALSE(conTrabajo());
  EXPECT_EQ(filaTrabajo("t1")["estado"], "error");
}

// Una Bambu que terminó en FAILED recibe el trabajo siguiente y sigue informando FAILED un rato
// después del pedido: ese error viejo no cierra el trabajo nuevo (ni deja la cama por libre
// mientras la impresora imprime).
TEST_F(Seguimiento, UnErrorQueYaEstabaAlEnviarEsperaLaGracia) {
  imp->imprimir("vieja.gcode");
  imp->terminar(sim::Fase::error, "");
  enviado(json::object(), true);
  for (int i = 0; i < 3; ++i) {
    adelantar(30s);
    taller().tick();
  }
  EXPECT_TRUE(conTrabajo());
  EXPECT_EQ(filaTrabajo("t1")["estado"], "imprimiendo");
  adelantar(2min);  // pasada la gracia, el mismo error ya es del trabajo
  taller().tick();
  EXPECT_FALSE(conTrabajo());
  EXPECT_EQ(filaTrabajo("t1")["estado"], "error");
}

TEST_F(Seguimiento, UnErrorNuevoTrasElViejoCierraEnseguida) {
  imp->imprimir("vieja.gcode");
  imp->terminar(sim::Fase::error, "");
  enviado(json::object(), true);
  taller().tick();
  EXPECT_TRUE(conTrabajo());
  imp->fijarFase(sim::Fase::libre);
  taller().tick();
  imp->fijarFase(sim::Fase::error);  // falla de nuevo sin que el ciclo la viera imprimir
  taller().tick();
  EXPECT_FALSE(conTrabajo());
  EXPECT_EQ(filaTrabajo("t1")["estado"], "error");
}

TEST_F(Seguimiento, AvisosCadaQuinceSegundosOAlCambiarDeEstado) {
  enviado();
  imp->imprimir("pieza.gcode");
  imp->fijarProgreso(0.25);
  int base = avisos();
  struct Paso {
    std::chrono::milliseconds pasa;
    bool pausar;
    int avisos;
  };
  const Paso pasos[] = {
      {0ms, false, 1},                      // el primero sale enseguida
      {10s, false, 0}, {5001ms, false, 1},  // más de 15 s desde el anterior
      {1s, true, 1},                        // de imprimiendo a pausado
      {1s, false, 0},
  };
  for (const Paso& p : pasos) {
    adelantar(p.pasa);
    if (p.pausar) imp->pausar();
    taller().tick();
    EXPECT_EQ(avisos() - base, p.avisos);
    base = avisos();
  }
  json f = filaTrabajo("t1");
  EXPECT_EQ(f["estado"], "pausado");
  EXPECT_TRUE(f["progreso"].is_number());
  EXPECT_NEAR(f["progreso"].get<double>(), 0.25, 0.01);
  EXPECT_TRUE(f["actualizado"].is_string());
}

TEST_F(Seguimiento, DesconectadaDejaElTrabajoAbierto) {
  enviado();
  imp->imprimir("pieza.gcode");
  taller().tick();
  imp->rechazar(true);
  adelantar(1h);
  taller().tick();
  EXPECT_TRUE(conTrabajo());
  imp->rechazar(false);
}

// Una impresora cuya consulta queda colgada no sigue mostrándose "imprimiendo": pasado el silencio
// configurado se la muestra desconectada con una frase, y su trabajo espera.
TEST_F(Seguimiento, LaMudaPasaADesconectadaYElTrabajoEspera) {
  ASSERT_EQ(puente->ctx.aj.silencioMs, 30000);
  taller().limites.estado = std::chrono::hours(1);  // solo cuenta el silencio
  taller().limites.esperaCiclo = std::chrono::milliseconds(50);
  enviado();
  imp->imprimir("pieza.gcode");
  taller().tick();
  ASSERT_TRUE(
      ayuda::esperarQue([&] { return taller().copiaLive("imp-1").St.Estado == "imprimiendo"; }));
  imp->colgar(true);
  adelantar(20s);
  taller().tick();
  EXPECT_EQ(taller().copiaLive("imp-1").St.Estado, "imprimiendo");  // todavía dentro del plazo
  adelantar(11s);
  taller().tick();
  Live l = taller().copiaLive("imp-1");
  EXPECT_EQ(l.St.Estado, "desconectada");
  EXPECT_EQ(l.Err, "Impresora 1 no da su estado desde hace 31 s: no se sabe qué está haciendo");
  EXPECT_TRUE(l.Job.has_value());
  EXPECT_TRUE(banco::enRegistro("Impresora 1 no da su estado desde hace 31 s"));
  imp->colgar(false);
  ASSERT_TRUE(ayuda::esperarQue([&] {
    taller().tick();
    return taller().copiaLive("imp-1").St.Estado == "imprimiendo";
  }));
}

TEST_F(Seguimiento, ComoTerminaUnTrabajoQueSeVioImprimir) {
  struct Caso {
    const char* nombre;
    std::function<void(sim::Impresora&, Taller&)> fin;
    const char* estado;
    json error;
    const char* cama;
  };
  const Caso casos[] = {
      {"vuelve a libre sin decir que terminó",
       [](sim::Impresora& s, Taller&) { s.fijarFase(sim::Fase::libre); }, "error",
       "La impresora volvió a estar libre al 40 %: se reinició o se detuvo", "ocupada"},
      {"termina", [](sim::Impresora& s, Taller&) { s.terminar(sim::Fase::terminado); }, "terminado",
       nullptr, "ocupada"},
      {"error con detalle",
       [](sim::Impresora& s, Taller&) { s.terminar(sim::Fase::error, "Se acabó el filamento"); },
       "error", "Se acabó el filamento", "ocupada"},
      {"cancelado por el puente",
       [](sim::Impresora&, Taller& t) { ASSERT_TRUE(t.cmdLocal("imp-1", "cancelar").ok()); },
       "cancelado", nullptr, "ocupada"},
      {"cancelado por el puente aunque la impresora diga error",
       [](sim::Impresora& s, Taller& t) {
         ASSERT_TRUE(t.cmdLocal("imp-1", "cancelar").ok());
         s.terminar(sim::Fase::error, "Algo");
       },
       "cancelado", nullptr, "ocupada"},
      {"cancelado en la impresora", [](sim::Impresora& s, Taller&) { s.cancelar(); }, "cancelado",
       nullptr, "ocupada"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    nube.tablas().vaciar("trabajos");
    taller().setCama("imp-1", *taller().live("imp-1"), "libre");
    imp->fijarFase(sim::Fase::libre);
    enviado(json{{"gramos", {20}}});
    imp->imprimir("pieza.gcode");
    imp->fijarProgreso(0.4);
    taller().tick();
    ASSERT_TRUE(conTrabajo());
    adelantar(90min);
    c.fin(*imp, taller());
    // El refresco tras el comando va en el fondo y el ciclo no consulta a la vez la misma
    // impresora: se espera a que traiga el estado nuevo (bajo qemu tarda).
    taller().esperarTareas();
    taller().tick();
    EXPECT_FALSE(conTrabajo());
    json f = filaTrabajo("t1");
    EXPECT_EQ(f["estado"], c.estado);
    EXPECT_EQ(f["error"], c.error);
    EXPECT_DOUBLE_EQ(f["datos"]["horas_reales"].get<double>(), 1.5);
    EXPECT_EQ(f["datos"]["gramos"], json({20}));  // los datos del trabajo se conservan
    if (std::string(c.estado) == "terminado") {
      EXPECT_EQ(f["progreso"], 1);
    }
    EXPECT_EQ(taller().copiaLive("imp-1").Cama, c.cama);
    EXPECT_TRUE(banco::enRegistro(std::string("Impresora 1: trabajo \"Pieza t1\" → ") + c.estado));
    taller().esperarTareas();
  }
  // Seis trabajos de hora y media: todos sumaron horas al mantenimiento.
  auto kit = nube.filas("kit");
  ASSERT_EQ(kit.size(), 1u);
  EXPECT_DOUBLE_EQ(kit[0]["data"]["imps"][0]["h"].get<double>(), 9.0);
}

TEST_F(Seguimiento, TrabajoCortoSeCuentaPeroNoVaAlMantenimiento) {
  enviado(json{{"gramos", {5}}});
  imp->imprimir("pieza.gcode");
  taller().tick();
  adelantar(36s);  // 0,01 h: no pasa de minHoras (0,02)
  imp->terminar(sim::Fase::terminado);
  taller().tick();
  EXPECT_FALSE(conTrabajo());
  EXPECT_EQ(contarRest("GET", "kit"), 0);
  EXPECT_EQ(contarRest("GET", "datos"), 0);
  Uso u = usoDe(puente->ctx, "imp-1");
  EXPECT_EQ(u.ok, 1);
  EXPECT_DOUBLE_EQ(u.horas, 0.01);
  EXPECT_DOUBLE_EQ(u.gramos, 5);
}

class Pedido : public Seguimiento {
 protected:
  void SetUp() override {
    Seguimiento::SetUp();
    nube.insertar("pedidos",
                  json{{"id", "P1"}, {"etapa", "imprimiendo"}, {"timeline", json::array()}},
                  usuario.id);
  }

  void terminarImpresion(json datos) {
    enviado(std::move(datos));
    imp->imprimir("pieza.gcode");
    taller().tick();
    adelantar(1h);
    imp->terminar(sim::Fase::terminado);
    taller().tick();
    ASSERT_FALSE(conTrabajo());
  }

  json pedido() { return nube.fila("pedidos", "P1").value_or(json()); }

  std::vector<std::string> camaPed() {
    std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
    auto it = puente->ctx.cfg.camaPed.find("imp-1");
    return it == puente->ctx.cfg.camaPed.end() ? std::vector<std::string>() : it->second;
  }
};

TEST_F(Pedido, ExpulsionDeConfianzaDejaLaCamaLibreYElPedidoListo) {
  ponerExpulsa(true);
  terminarImpresion(json{{"pedido", "P1"}, {"expulsa", 5}});
  EXPECT_EQ(taller().copiaLive("imp-1").Cama, "libre");
  EXPECT_TRUE(camaPed().empty());
  ASSERT_TRUE(ayuda::esperarQue([&] { return pedido()["etapa"] == "listo"; }));
  json tl = pedido()["timeline"];
  ASSERT_EQ(tl.size(), 2u);
  EXPECT_EQ(tl[0]["nota"], "Terminó de imprimir en Impresora 1, se enfrió y se expulsó sola");
  EXPECT_EQ(tl[1]["etapa"], "listo");
  EXPECT_EQ(tl[1]["nota"], "Ya salió de la impresora");
}

TEST_F(Pedido, SinConfiarLaCamaQuedaOcupadaYElPedidoEspera) {
  struct Caso {
    bool expulsa;
    const char* nota;
  };
  const Caso casos[] = {
      {true, "Terminó de imprimir en Impresora 1, se enfrió y se expulsó: confirma que ya salió"},
      {false, "Terminó de imprimir en Impresora 1: confirma que ya salió la pieza"},
  };
  ponerExpulsa(false);
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nota);
    nube.tablas().vaciar("trabajos");
    nube.cambiar("pedidos", "id=eq.P1", json{{"timeline", json::array()}});
    imp->fijarFase(sim::Fase::libre);
    json datos = {{"pedido", "P1"}};
    if (c.expulsa) datos["expulsa"] = 5;
    terminarImpresion(datos);
    EXPECT_EQ(taller().copiaLive("imp-1").Cama, "ocupada");
    EXPECT_EQ(camaPed().back(), "P1");
    taller().esperarTareas();
    EXPECT_EQ(pedido()["etapa"], "imprimiendo");
    ASSERT_EQ(pedido()["timeline"].size(), 1u);
    EXPECT_EQ(pedido()["timeline"][0]["nota"], c.nota);
  }
  EXPECT_EQ(camaPed(), (std::vector<std::string>{"P1", "P1"}));
  // Guardado en el archivo.
  Contexto otro(puente->ctx.aj);
  EXPECT_EQ(otro.cfg.camaPed["imp-1"].size(), 2u);
}

TEST_F(Pedido, UnTrabajoQueNoTerminaNoTocaElPedido) {
  enviado(json{{"pedido", "P1"}});
  imp->imprimir("pieza.gcode");
  taller().tick();
  imp->terminar(sim::Fase::error, "Atasco");
  taller().tick();
  taller().esperarTareas();
  EXPECT_TRUE(pedido()["timeline"].empty());
  EXPECT_TRUE(camaPed().empty());
}

}  // namespace
