// Comandos de la web y del panel.
#include "banco.h"

namespace {

using banco::Banco;
using banco::json;

class Comandos : public Banco {
 protected:
  void SetUp() override {
    Banco::SetUp();
    imp = &agregarKlipper("imp-1", "Impresora 1");
  }

  void comando(int64_t id, const std::string& accion, const std::string& impId = "imp-1") {
    nube.insertar("comandos",
                  json{{"id", id}, {"impresora_id", impId}, {"accion", accion}, {"hecho", false}},
                  usuario.id);
  }

  bool hecho(int64_t id) {
    auto f = nube.fila("comandos", id);
    return f && (*f)["hecho"] == true;
  }

  int hechos() {
    int n = 0;
    for (const json& f : nube.filas("comandos"))
      if (f["hecho"] == true) ++n;
    return n;
  }

  sim::Impresora* imp = nullptr;
};

TEST_F(Comandos, VeintePorCicloLosMasViejosPrimero) {
  for (int64_t id = 25; id >= 1; --id) comando(1000000 + id, "cama_lista");
  taller().tick();
  EXPECT_EQ(hechos(), 20);
  for (int64_t id = 1; id <= 20; ++id) EXPECT_TRUE(hecho(1000000 + id)) << id;
  taller().tick();
  EXPECT_EQ(hechos(), 25);
}

TEST_F(Comandos, PausaQueFallaSeCierraIgual) {
  imp->forzarStatus(500, "{}");
  comando(7, "pausar");
  taller().tick();
  EXPECT_TRUE(hecho(7));
  EXPECT_TRUE(banco::enRegistro("Impresora 1: no se pudo pausar:"));
  imp->forzarStatus(0);
}

TEST_F(Comandos, PausaRemotaSeCumpleYAvisaAlTrabajo) {
  imp->imprimir("pieza.gcode");
  trabajo("t1", "imp-1", "imprimiendo");
  {
    std::shared_ptr<Live> l = taller().live("imp-1");
    std::lock_guard<std::mutex> g(taller().liveMu);
    Job j;
    j.ID = "t1";
    j.Nombre = "Pieza t1";
    j.Sent = reloj.load();
    l->Job = j;
  }
  taller().tick();  // primer aviso: imprimiendo
  comando(8, "pausar");
  taller().tick();
  EXPECT_TRUE(hecho(8));
  EXPECT_EQ(imp->fase(), sim::Fase::pausado);
  EXPECT_TRUE(banco::enRegistro("Impresora 1: pausar"));
  // El refresco tras el comando ya dejó el estado nuevo en la fila del trabajo.
  EXPECT_EQ(filaTrabajo("t1")["estado"], "pausado");
  EXPECT_EQ(taller().copiaLive("imp-1").Job->LastSt, "pausado");
}

TEST_F(Comandos, CancelarMarcaElTrabajo) {
  imp->imprimir("pieza.gcode");
  trabajo("t1", "imp-1", "imprimiendo");
  {
    std::shared_ptr<Live> l = taller().live("imp-1");
    std::lock_guard<std::mutex> g(taller().liveMu);
    l->Job = Job();
    l->Job->ID = "t1";
    l->Job->Sent = reloj.load();
  }
  comando(9, "cancelar");
  taller().tick();
  EXPECT_TRUE(hecho(9));
  EXPECT_TRUE(taller().copiaLive("imp-1").Job->Cancel);
  taller().tick();
  EXPECT_FALSE(taller().copiaLive("imp-1").Job);
  EXPECT_EQ(filaTrabajo("t1")["estado"], "cancelado");
}

TEST_F(Comandos, DeOtraImpresoraNoSeTocaNiSeCierra) {
  comando(10, "pausar", "imp-ajena");
  taller().tick();
  EXPECT_FALSE(hecho(10));
}

TEST_F(Comandos, PruebaDeExpulsion) {
  struct Caso {
    const char* nombre;
    std::optional<std::string> gcode;
    bool pausada;
    const char* linea;
    size_t gcodes;
  };
  const Caso casos[] = {
      {"sin ajustes", std::nullopt, false, "Impresora 1: no hay movimientos de expulsión guardados",
       0},
      {"G-code vacío", std::string("  \n "), false,
       "Impresora 1: no hay movimientos de expulsión guardados", 0},
      {"pausada", std::string("G28\nG1 Y200"), true,
       "Impresora 1: no se prueba la expulsión mientras imprime", 0},
      {"libre", std::string("G28\nG1 Y200"), false,
       "Impresora 1: probando la expulsión (sin enfriar)", 1},
  };
  int64_t id = 100;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    {
      std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
      auto& p = puente->ctx.cfg.printers[0];
      p.expulsa.reset();
      if (c.gcode) {
        p.expulsa = Expulsa();
        p.expulsa->gcode = *c.gcode;
      }
    }
    imp->fijarFase(sim::Fase::libre);
    if (c.pausada) {
      imp->imprimir("pieza.gcode");
      imp->pausar();
    }
    size_t antes = imp->gcodes().size();
    comando(++id, "expulsar");
    taller().tick();
    EXPECT_TRUE(hecho(id));
    EXPECT_TRUE(banco::enRegistro(c.linea));
    EXPECT_EQ(imp->gcodes().size() - antes, c.gcodes);
  }
  EXPECT_EQ(imp->gcodes().back(), "G28\nG1 Y200");
}

TEST_F(Comandos, CamaListaCompletaLosPedidosQueEsperan) {
  agregarKlipper("imp-2", "Impresora 2");
  for (const char* p : {"P1", "P2"}) {
    nube.insertar("pedidos", json{{"id", p}, {"etapa", "imprimiendo"}, {"timeline", json::array()}},
                  usuario.id);
    trabajo(std::string("t-") + p, "imp-1", "terminado", json{{"pedido", p}});
  }
  {
    std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
    puente->ctx.cfg.camaPed["imp-1"] = {"P1", "P2"};
    puente->ctx.cfg.camas["imp-1"] = "ocupada";
    puente->ctx.cfg.camas["imp-2"] = "ocupada";
  }
  comando(20, "cama_lista");
  comando(21, "cama_lista", "imp-2");
  taller().tick();
  EXPECT_TRUE(hecho(20));
  EXPECT_TRUE(hecho(21));
  for (const char* p : {"P1", "P2"}) EXPECT_EQ(nube.fila("pedidos", p).value()["etapa"], "listo");
  EXPECT_EQ(taller().copiaLive("imp-1").Cama, "libre");
  EXPECT_EQ(taller().copiaLive("imp-2").Cama, "libre");
  Contexto guardado(puente->ctx.aj);
  EXPECT_EQ(guardado.cfg.camaPed.count("imp-1"), 0u);
  EXPECT_EQ(guardado.cfg.camas["imp-1"], "libre");
  EXPECT_TRUE(banco::enRegistro("Impresora 1: ya salió la pieza"));
}

TEST_F(Comandos, CmdLocalRespuestas) {
  struct Caso {
    const char* id;
    const char* accion;
    const char* error;  // vacío: sale bien
  };
  const Caso casos[] = {
      {"nadie", "pausar", "No encontré esa impresora"},
      {"imp-1", "foto", "Acción no válida"},
      {"imp-1", "expulsar", "Acción no válida"},
      {"imp-1", "G28", "Acción no válida"},
      {"imp-1", "cama_lista", ""},
      {"imp-1", "pausar", ""},
      {"imp-1", "reanudar", ""},
  };
  imp->imprimir("pieza.gcode");
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.id) + " " + c.accion);
    Error e = taller().cmdLocal(c.id, c.accion);
    EXPECT_EQ(e.ok(), std::string(c.error).empty());
    EXPECT_EQ(e.error(), c.error);
  }
  EXPECT_EQ(imp->fase(), sim::Fase::imprimiendo);

  imp->forzarStatus(500, "{}");
  Error e = taller().cmdLocal("imp-1", "pausar");
  EXPECT_EQ(e.error(), "La impresora no respondió: Klipper respondió 500");
  imp->forzarStatus(0);
  taller().esperarTareas();
}

TEST_F(Comandos, CamaListaLocalCompletaCadaPedidoEnSuTarea) {
  nube.insertar("pedidos", json{{"id", "P1"}, {"etapa", "imprimiendo"}}, usuario.id);
  trabajo("t1", "imp-1", "terminado", json{{"pedido", "P1"}});
  {
    std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
    puente->ctx.cfg.camaPed["imp-1"] = {"P1"};
  }
  ASSERT_TRUE(taller().cmdLocal("imp-1", "cama_lista").ok());
  ASSERT_TRUE(
      ayuda::esperarQue([&] { return nube.fila("pedidos", "P1").value()["etapa"] == "listo"; }));
  taller().esperarTareas();  // el pedido sale de la lista cuando la nube ya respondió
  std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
  EXPECT_EQ(puente->ctx.cfg.camaPed.count("imp-1"), 0u);
}

// Una impresora cuya consulta de estado espera a que la prueba la suelte. Cuenta cuántas hay en
// vuelo a la vez, y cada una informa el estado que había al empezar.
class DriverLento : public Driver {
 public:
  void Close() override {}
  Error Cmd(const std::string&) override {
    std::lock_guard<std::mutex> l(mu_);
    pausada_ = true;
    return Error::bien();
  }
  Error Gcode(const std::string&) override { return Error::bien(); }
  Error Upload(const std::string&, const ArchivoTemporal&) override { return Error::bien(); }
  Resultado<St> Status() override {
    std::unique_lock<std::mutex> l(mu_);
    St st;
    st.Estado = pausada_ ? estado::pausado : estado::imprimiendo;
    ++enVuelo_;
    ++consultas_;
    maximo_ = std::max(maximo_, enVuelo_);
    cv_.notify_all();
    cv_.wait(l, [&] { return sueltas_ > 0; });
    --sueltas_;
    --enVuelo_;
    return st;
  }
  // Deja terminar una consulta (la que esté o la próxima que llegue).
  void soltar() {
    std::lock_guard<std::mutex> l(mu_);
    ++sueltas_;
    cv_.notify_all();
  }
  // Hasta que hayan empezado n consultas.
  bool esperarConsultas(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return consultas_ >= n; });
  }
  int maximo() {
    std::lock_guard<std::mutex> l(mu_);
    return maximo_;
  }
  int consultas() {
    std::lock_guard<std::mutex> l(mu_);
    return consultas_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pausada_ = false;
  int enVuelo_ = 0, maximo_ = 0, consultas_ = 0, sueltas_ = 0;
};

// El refresco tras un comando respeta la regla del ciclo: si hay una consulta en vuelo, espera a
// que termine en lugar de mandar otra a la vez, y su estado (el de después del comando) no lo pisa
// la vieja. Si la vieja no termina a tiempo, el refresco se omite.
TEST_F(Comandos, ElRefrescoNoSeCruzaConUnaConsultaEnVuelo) {
  auto drv = std::make_shared<DriverLento>();
  Conexiones conexiones([drv](const Printer&) { return drv; });
  Taller t(puente->ctx, puente->nube, conexiones);
  t.limites.esperaCiclo = std::chrono::milliseconds(20);
  t.limites.pausaRefresco = std::chrono::milliseconds(0);
  t.limites.refresco = std::chrono::seconds(5);
  const Printer p = impresora("imp-1");

  t.pollStatus({p});  // vuelve sin esperarla: la consulta sigue en vuelo
  ASSERT_TRUE(drv->esperarConsultas(1));
  ASSERT_TRUE(t.cmdLocal("imp-1", "pausar").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(drv->consultas(), 1) << "el refresco no esperó a la consulta en vuelo";

  drv->soltar();  // la vieja: "imprimiendo"
  ASSERT_TRUE(drv->esperarConsultas(2));
  drv->soltar();  // la del refresco: "pausado"
  t.esperarTareas();
  EXPECT_EQ(drv->maximo(), 1);
  EXPECT_EQ(t.copiaLive("imp-1").St.Estado, "pausado");

  // Una consulta que no termina dentro del límite del refresco: se omite, sin mandar otra.
  t.limites.refresco = std::chrono::milliseconds(200);
  t.pollStatus({p});
  ASSERT_TRUE(drv->esperarConsultas(3));
  ASSERT_TRUE(t.cmdLocal("imp-1", "reanudar").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(drv->consultas(), 3);
  drv->soltar();
  t.esperarTareas();
  EXPECT_EQ(drv->maximo(), 1);
}

}  // namespace
