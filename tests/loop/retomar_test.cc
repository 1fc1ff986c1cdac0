// Recuperación de los trabajos en vuelo al arrancar, y el recorrido completo tras un reinicio.
#include "banco.h"

namespace {

using banco::Banco;
using banco::json;
using namespace std::chrono_literals;

class Retomar : public Banco {};

TEST_F(Retomar, TrabajosQueQuedaronEnVuelo) {
  sim::Impresora& s1 = agregarKlipper("imp-1", "Impresora 1");
  agregarKlipper("imp-2", "Impresora 2");
  agregarKlipper("imp-3", "Impresora 3");
  agregarKlipper("imp-4", "Impresora 4");
  const int64_t hace2h = reloj.load() - 2 * 3600 * 1000;
  trabajo("r1", "imp-1", "imprimiendo", json{{"inicio", banco::isoDe(hace2h)}, {"gramos", {3}}});
  trabajo("r2", "imp-2", "pausado", nullptr);
  trabajo("r3", "imp-3", "enviando");
  trabajo("r4", "imp-4", "laminando");
  s1.imprimir("pieza.gcode");

  taller().recoverJobs();
  ASSERT_TRUE(taller().retomado());

  Live l1 = taller().copiaLive("imp-1");
  ASSERT_TRUE(l1.Job);
  EXPECT_EQ(l1.Job->ID, "r1");
  EXPECT_EQ(l1.Job->Nombre, "Pieza r1");
  EXPECT_EQ(l1.Job->Sent, hace2h);
  EXPECT_TRUE(l1.Job->Seen);
  EXPECT_EQ(l1.Job->LastUp, 0);
  EXPECT_EQ(l1.Job->Datos["gramos"], json({3}));
  EXPECT_TRUE(banco::enRegistro("Retomando seguimiento de Pieza r1"));

  Live l2 = taller().copiaLive("imp-2");
  ASSERT_TRUE(l2.Job);
  EXPECT_EQ(l2.Job->Datos, json::object());
  EXPECT_EQ(l2.Job->Sent, reloj.load());

  for (const char* id : {"r3", "r4"}) {
    SCOPED_TRACE(id);
    json f = filaTrabajo(id);
    EXPECT_EQ(f["estado"], "error");
    EXPECT_EQ(f["error"], "El puente se cerró mientras se enviaba. Vuelve a mandarlo.");
    EXPECT_TRUE(f["actualizado"].is_string());
  }
  EXPECT_FALSE(taller().copiaLive("imp-3").Job);

  // La impresora dice que terminó: la fila queda con unas 2 horas reales.
  s1.terminar(sim::Fase::terminado);
  taller().tick();
  json f = filaTrabajo("r1");
  EXPECT_EQ(f["estado"], "terminado");
  EXPECT_DOUBLE_EQ(f["datos"]["horas_reales"].get<double>(), 2.0);
  EXPECT_EQ(f["datos"]["inicio"], banco::isoDe(hace2h));
}

TEST_F(Retomar, InicioIlegibleCuentaDesdeAhoraYNoPisaOtroTrabajo) {
  agregarKlipper("imp-1", "Impresora 1");
  agregarKlipper("imp-2", "Impresora 2");
  trabajo("r1", "imp-1", "imprimiendo", json{{"inicio", "ayer a las diez"}});
  trabajo("r2", "imp-2", "imprimiendo", json{{"inicio", 1714557600000}});
  trabajo("r3", "imp-2", "enviando");
  {
    std::shared_ptr<Live> l = taller().live("imp-2");
    std::lock_guard<std::mutex> g(taller().liveMu);
    l->Busy = true;
  }
  taller().recoverJobs();
  EXPECT_EQ(taller().copiaLive("imp-1").Job->Sent, reloj.load());
  EXPECT_FALSE(taller().copiaLive("imp-2").Job);
  EXPECT_EQ(filaTrabajo("r3")["estado"], "enviando");  // su impresora estaba ocupada
}

TEST_F(Retomar, SinSesionOSinImpresorasSeReintenta) {
  taller().recoverJobs();
  EXPECT_FALSE(taller().retomado());
  agregarKlipper("imp-1", "Impresora 1");
  {
    std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
    puente->ctx.cfg.session.reset();
  }
  taller().recoverJobs();
  EXPECT_FALSE(taller().retomado());
}

// De punta a punta: el puente publica su impresora, cumple y cierra un "pausar" de la web, y
// después de reiniciarse sigue hasta el final un trabajo que quedó "imprimiendo".
TEST_F(Retomar, DePuntaAPuntaConReinicio) {
  sim::Impresora& klipper = agregarKlipper("imp-1", "Impresora 1");
  klipper.imprimir("pieza.gcode");
  const int64_t inicio = reloj.load();
  trabajo("t1", "imp-1", "imprimiendo", json{{"inicio", banco::isoDe(inicio)}});
  taller().tick();
  auto fila = nube.fila("impresoras", "imp-1");
  ASSERT_TRUE(fila);
  EXPECT_EQ((*fila)["estado"]["estado"], "imprimiendo");
  EXPECT_EQ((*fila)["estado"]["trabajo"], "t1");

  nube.insertar("comandos",
                json{{"id", 1}, {"impresora_id", "imp-1"}, {"accion", "pausar"}, {"hecho", false}},
                usuario.id);
  adelantar(3s);
  taller().tick();
  EXPECT_EQ(klipper.fase(), sim::Fase::pausado);
  EXPECT_EQ(nube.fila("comandos", 1).value()["hecho"], true);
  EXPECT_EQ(filaTrabajo("t1")["estado"], "pausado");
  adelantar(6s);
  taller().tick();
  EXPECT_EQ(nube.fila("impresoras", "imp-1").value()["estado"]["estado"], "pausado");

  // Reinicio: un puente nuevo con la misma carpeta de datos (la sesión quedó guardada).
  arrancar();
  EXPECT_FALSE(taller().copiaLive("imp-1").Job);
  klipper.reanudar();
  adelantar(30min);
  taller().tick();
  EXPECT_TRUE(taller().retomado());
  EXPECT_EQ(taller().copiaLive("imp-1").Job->ID, "t1");
  EXPECT_EQ(filaTrabajo("t1")["estado"], "imprimiendo");

  adelantar(30min);
  klipper.terminar(sim::Fase::terminado);
  taller().tick();
  json t1 = filaTrabajo("t1");
  EXPECT_EQ(t1["estado"], "terminado");
  EXPECT_EQ(t1["progreso"], 1);
  EXPECT_DOUBLE_EQ(t1["datos"]["horas_reales"].get<double>(), 1.0);
  EXPECT_FALSE(taller().copiaLive("imp-1").Job);
  EXPECT_EQ(taller().copiaLive("imp-1").Cama, "ocupada");
  adelantar(6s);
  taller().tick();
  json e = nube.fila("impresoras", "imp-1").value()["estado"];
  EXPECT_EQ(e["cama"], "ocupada");
  EXPECT_TRUE(e["trabajo"].is_null());
}

}  // namespace
