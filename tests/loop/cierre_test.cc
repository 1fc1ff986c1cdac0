// El final de un trabajo con la nube que falla: nada se pierde ni se cuenta dos veces.
#include "banco.h"
#include "loop/uso.h"

namespace {

using banco::Banco;
using banco::json;
using namespace std::chrono_literals;

class FinDeTrabajo : public Banco {
 protected:
  void SetUp() override {
    Banco::SetUp();
    imp = &agregarKlipper("imp-1", "Impresora 1");
    nube.insertar("pedidos",
                  json{{"id", "P1"}, {"etapa", "imprimiendo"}, {"timeline", json::array()}},
                  usuario.id);
  }

  // La configuración tal como quedó en el disco.
  Config enDisco() { return Contexto(puente->ctx.aj).cfg; }

  sim::Impresora* imp = nullptr;
};

// La actualización final falla (la nube contesta 503 a toda escritura de trabajos): la cama, el
// pedido que espera y el cierre quedan guardados antes; tras un reinicio el cierre se manda y las
// cuentas corren una sola vez.
TEST_F(FinDeTrabajo, UnFinQueNoLlegaSeGuardaYSeReintentaTrasReiniciar) {
  enviado(json{{"pedido", "P1"}, {"gramos", {20}}});
  imp->imprimir("pieza.gcode");
  taller().tick();
  adelantar(1h);
  imp->terminar(sim::Fase::terminado);
  nube.agregarFalla({.metodo = "PATCH", .ruta = "trabajos", .veces = -1, .status = 503});
  taller().tick();
  adelantar(6s);
  taller().tick();
  EXPECT_FALSE(conTrabajo());
  EXPECT_EQ(filaTrabajo("t1")["estado"], "imprimiendo");
  EXPECT_TRUE(banco::enRegistro("No se pudo cerrar \"Pieza t1\" en tu cuenta (se reintenta):"));
  taller().esperarTareas();
  EXPECT_TRUE(nube.filas("kit").empty());  // las cuentas esperan al cierre

  Config c = enDisco();
  EXPECT_EQ(c.camas["imp-1"], "ocupada");
  EXPECT_EQ(c.camaPed["imp-1"], std::vector<std::string>{"P1"});
  ASSERT_EQ(c.cierres.size(), 1u);
  EXPECT_EQ(c.cierres[0].trabajo, "t1");
  EXPECT_EQ(json::parse(c.cierres[0].cuerpo)["estado"], "terminado");
  EXPECT_EQ((*c.uso)["imp-1"].trabajos, 1);

  // Reinicio con la nube de vuelta: la fila "imprimiendo" no se retoma, se cierra.
  nube.quitarFallas();
  arrancar();
  imp->fijarFase(sim::Fase::libre);
  adelantar(6s);
  taller().tick();
  taller().esperarTareas();
  EXPECT_FALSE(conTrabajo());
  json f = filaTrabajo("t1");
  EXPECT_EQ(f["estado"], "terminado");
  EXPECT_EQ(f["progreso"], 1);
  EXPECT_DOUBLE_EQ(f["datos"]["horas_reales"].get<double>(), 1.0);
  adelantar(6s);
  taller().tick();
  taller().esperarTareas();

  c = enDisco();
  EXPECT_TRUE(c.cierres.empty());
  EXPECT_EQ((*c.uso)["imp-1"].trabajos, 1);
  EXPECT_EQ(c.camas["imp-1"], "ocupada");
  auto kit = nube.filas("kit");
  ASSERT_EQ(kit.size(), 1u);
  EXPECT_DOUBLE_EQ(kit[0]["data"]["imps"][0]["h"].get<double>(), 1.0);
  json tl = nube.fila("pedidos", "P1").value()["timeline"];
  ASSERT_EQ(tl.size(), 1u);
  EXPECT_EQ(tl[0]["nota"], "Terminó de imprimir en Impresora 1: confirma que ya salió la pieza");
}

// Tras subir el archivo la impresora aún muestra el final del trabajo anterior.
TEST_F(FinDeTrabajo, SoloSuPropioArchivoTerminadoCuentaSinHaberloVisto) {
  struct Caso {
    const char* nombre;
    const char* archivo;
    sim::Fase fin;
    std::chrono::milliseconds espera;
    const char* estado;
  };
  const Caso casos[] = {
      {"terminado de otro", "anterior.gcode", sim::Fase::terminado, 0ms, nullptr},
      {"terminado de otro, pasada la gracia", "anterior.gcode", sim::Fase::terminado, 3min,
       "error"},
      {"cancelado de otro, pasada la gracia", "anterior.gcode", sim::Fase::cancelado, 3min,
       "error"},
      {"el suyo, muy rápido", "pieza.gcode", sim::Fase::terminado, 0ms, "terminado"},
      {"el suyo cancelado en la impresora", "pieza.gcode", sim::Fase::cancelado, 0ms, nullptr},
      {"el suyo cancelado, pasada la gracia", "pieza.gcode", sim::Fase::cancelado, 3min,
       "cancelado"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    nube.tablas().vaciar("trabajos");
    taller().setCama("imp-1", *taller().live("imp-1"), "libre");
    imp->fijarFase(sim::Fase::libre);
    imp->imprimir(c.archivo);
    imp->terminar(c.fin);
    enviado();
    adelantar(c.espera);
    taller().tick();
    if (!c.estado) {
      EXPECT_TRUE(conTrabajo());
      std::shared_ptr<Live> l = taller().live("imp-1");
      std::lock_guard<std::mutex> g(taller().liveMu);
      l->Job.reset();
      continue;
    }
    EXPECT_FALSE(conTrabajo());
    json f = filaTrabajo("t1");
    EXPECT_EQ(f["estado"], c.estado);
    if (std::string(c.estado) == "error") {
      EXPECT_EQ(f["error"], "La impresora no empezó o marcó error");
      EXPECT_EQ(taller().copiaLive("imp-1").Cama, "libre");
    }
    taller().esperarTareas();
  }
}

}  // namespace
