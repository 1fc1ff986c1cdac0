// El camino de un trabajo cuando la nube pierde respuestas, tarda o cambia algo en medio.
#include <stdexcept>

#include "banco.h"
#include "loop/cuentas.h"

namespace {

using banco::Banco;
using banco::json;
using namespace std::chrono_literals;

class Fallas : public Banco {
 protected:
  void SetUp() override {
    Banco::SetUp();
    imp = &agregarKlipper("imp-1", "Impresora 1");
    puente->nube.pausa = [](int64_t) {};
  }

  // El envío de verdad en lugar del que solo anota.
  void envioReal() {
    taller().despachar = [this](const Printer& p, const json& f, std::shared_ptr<Live> l) {
      taller().sendJob(p, f, std::move(l));
    };
  }

  // Un trabajo "pendiente" con su G-code en la nube.
  void pendiente(const std::string& id, const std::string& impId = "imp-1") {
    trabajo(id, impId, "pendiente");
    nube.ponerArchivo("rovuzo", usuario.id + "/" + id + "/pieza.gcode", "G28\nG1 X10\n");
  }

  void comando(int id, const std::string& accion, const std::string& impId = "imp-1") {
    nube.insertar("comandos",
                  json{{"id", id}, {"impresora_id", impId}, {"accion", accion}, {"hecho", false}},
                  usuario.id);
  }

  void ponerPedidoEnCama(const std::string& pedido) {
    {
      std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
      puente->ctx.cfg.camaPed["imp-1"] = {pedido};
    }
    puente->ctx.saveCfg();
  }

  std::vector<std::string> camaPed() {
    std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
    auto it = puente->ctx.cfg.camaPed.find("imp-1");
    return it == puente->ctx.cfg.camaPed.end() ? std::vector<std::string>() : it->second;
  }

  sim::Impresora* imp = nullptr;
};

// La nube aplica el reclamo y la respuesta se pierde: el reenvío ya no encuentra la fila
// "pendiente", la relectura la encuentra "enviando" con el actualizado propio y el envío sigue.
TEST_F(Fallas, ReclamoConRespuestaPerdidaSigueSiendoPropio) {
  envioReal();
  pendiente("t1");
  nube.agregarFalla({.metodo = "PATCH", .ruta = "estado=eq.pendiente", .cortarDespues = true});
  taller().tick();
  taller().esperarTareas();
  EXPECT_EQ(filaTrabajo("t1")["estado"], "imprimiendo");
  EXPECT_EQ(imp->archivos().count("Pieza_t1.gcode"), 1u);
  Live l = taller().copiaLive("imp-1");
  ASSERT_TRUE(l.Job);
  EXPECT_EQ(l.Job->ID, "t1");
  EXPECT_FALSE(l.Busy);
}

// La web cancela mientras el puente baja el archivo: no se sube nada y la fila sigue cancelada.
TEST_F(Fallas, CancelarDesdeLaWebAntesDeSubirSeRespeta) {
  envioReal();
  pendiente("t1");
  nube.agregarFalla({.metodo = "GET", .ruta = "^/storage/v1/object/", .demoraMs = 600});
  std::thread web([this] {
    auto p = nube.esperarPeticion(
        [](const sim::PeticionNube& q) { return q.ruta.rfind("/storage/v1/object/", 0) == 0; },
        5000);
    if (p) nube.cambiar("trabajos", "id=eq.t1", json{{"estado", "cancelado"}});
  });
  taller().tick();
  web.join();
  taller().esperarTareas();
  EXPECT_EQ(filaTrabajo("t1")["estado"], "cancelado");
  EXPECT_TRUE(imp->archivos().empty());
  EXPECT_FALSE(taller().copiaLive("imp-1").Job);
  EXPECT_TRUE(banco::enRegistro("Impresora 1: \"Pieza t1\" se canceló antes de subirlo"));
}

// Un comando se cierra antes de cumplirlo y solo se cumple si el cierre devolvió la fila.
TEST_F(Fallas, CadaComandoCorreUnaVez) {
  struct Caso {
    const char* nombre;
    std::optional<sim::Falla> falla;
    const char* accion;
    bool pausa;
    bool hecho;
  };
  const Caso casos[] = {
      {"el cierre responde", std::nullopt, "pausar", true, true},
      {"se pierde la respuesta del cierre",
       sim::Falla{.metodo = "PATCH", .ruta = "comandos", .cortarDespues = true}, "pausar", true,
       true},
      {"el cierre no encuentra la fila",
       sim::Falla{.metodo = "PATCH", .ruta = "comandos", .status = 200, .cuerpo = "[]"}, "pausar",
       false, false},
      {"el cierre falla", sim::Falla{.metodo = "PATCH", .ruta = "comandos", .status = 503},
       "pausar", false, false},
      {"palabra desconocida", std::nullopt, "bailar", false, true},
  };
  int id = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    imp->fijarFase(sim::Fase::libre);
    imp->imprimir("pieza.gcode");
    comando(++id, c.accion);
    if (c.falla) nube.agregarFalla(*c.falla);
    adelantar(6s);
    taller().tick();
    nube.quitarFallas();
    EXPECT_EQ(imp->fase() == sim::Fase::pausado, c.pausa);
    EXPECT_EQ(nube.fila("comandos", id).value()["hecho"], c.hecho);
    // Otro ciclo no lo repite (el que quedó abierto se cumple ahora, una vez).
    adelantar(6s);
    taller().tick();
    EXPECT_EQ(nube.fila("comandos", id).value()["hecho"], true);
  }
  EXPECT_TRUE(banco::enRegistro("Impresora 1: no se pudo bailar: Acción no válida"));
  // Cada "pausar" se mandó una sola vez a la impresora.
  int pausas = 0;
  for (const auto& r : imp->recibidas())
    if (r.camino.find("pause") != std::string::npos) ++pausas;
  EXPECT_EQ(pausas, 4);
}

// "cama_lista" con la nube caída no pierde los pedidos que esperaban la cama.
TEST_F(Fallas, CamaListaGuardaLosPedidosHastaCompletarlos) {
  nube.insertar("pedidos",
                json{{"id", "P1"}, {"etapa", "imprimiendo"}, {"timeline", json::array()}},
                usuario.id);
  trabajo("t1", "imp-1", "terminado", json{{"pedido", "P1"}});
  ponerPedidoEnCama("P1");
  nube.agregarFalla({.metodo = "PATCH", .ruta = "pedidos", .veces = -1, .status = 503});
  comando(1, "cama_lista");
  taller().tick();
  EXPECT_EQ(camaPed(), std::vector<std::string>{"P1"});
  EXPECT_EQ(taller().copiaLive("imp-1").Cama, "libre");
  EXPECT_EQ(Contexto(puente->ctx.aj).cfg.camaPed["imp-1"], std::vector<std::string>{"P1"});

  // La cama ya está libre: el ciclo siguiente vuelve a intentarlo solo.
  nube.quitarFallas();
  adelantar(6s);
  taller().tick();
  EXPECT_TRUE(camaPed().empty());
  EXPECT_EQ(nube.fila("pedidos", "P1").value()["etapa"], "listo");
}

// Con la nube lenta para las cuentas de después, el ciclo sigue: consulta, cumple comandos.
TEST_F(Fallas, UnaNubeLentaNoFrenaElTaller) {
  sim::Impresora& otra = agregarKlipper("imp-2", "Impresora 2");
  otra.imprimir("otra.gcode");
  enviado(json{{"gramos", {10}}});
  imp->imprimir("pieza.gcode");
  taller().tick();
  adelantar(2h);
  imp->terminar(sim::Fase::terminado);
  nube.agregarFalla({.metodo = "GET", .ruta = "^/rest/v1/kit", .demoraMs = 5000});
  taller().tick();
  EXPECT_EQ(filaTrabajo("t1")["estado"], "terminado");

  // Mientras las cuentas esperan a la nube, llega un "pausar" para la otra impresora.
  ASSERT_TRUE(nube.esperarPeticion(
      [](const sim::PeticionNube& p) { return p.ruta == "/rest/v1/kit"; }, 5000));
  comando(1, "pausar", "imp-2");
  adelantar(6s);
  taller().tick();
  EXPECT_EQ(otra.fase(), sim::Fase::pausado);
  EXPECT_EQ(nube.contar([](const sim::PeticionNube& p) {
    return p.ruta == "/rest/v1/kit" && p.status == -1;
  }),
            1);
  taller().esperarTareas();
  ASSERT_EQ(nube.filas("kit").size(), 1u);
}

// La web cambia el registro de mantenimiento entre la lectura y la escritura del puente.
TEST_F(Fallas, ElMantenimientoNoPisaLoQueCambioLaWeb) {
  nube.insertar("kit",
                json{{"user_id", usuario.id},
                     {"data",
                      {{"fila", json::array()},
                       {"imps", json::array()},
                       {"form", json::object()},
                       {"_upd", 1}}}},
                usuario.id);
  nube.agregarFalla({.metodo = "PATCH", .ruta = "^/rest/v1/kit", .demoraMs = 500});
  std::thread web([this] {
    if (nube.esperarPeticion(
            [](const sim::PeticionNube& p) {
              return p.metodo == "PATCH" && p.ruta == "/rest/v1/kit";
            },
            5000))
      nube.cambiar("kit", "user_id=eq." + usuario.id,
                   json{{"data",
                         {{"fila", json::array()},
                          {"imps", json::array()},
                          {"form", {{"nota", "de la web"}}},
                          {"_upd", 2}}}});
  });
  Job job;
  job.ID = "t1";
  job.Nombre = "Pieza t1";
  afterJob(puente->ctx, puente->nube, impresora("imp-1"), job, 1.5, 1);
  web.join();
  json data = nube.filas("kit")[0]["data"];
  EXPECT_EQ(data["form"]["nota"], "de la web");
  ASSERT_EQ(data["imps"].size(), 1u);
  EXPECT_DOUBLE_EQ(data["imps"][0]["h"].get<double>(), 1.5);
  EXPECT_EQ(contarRest("PATCH", "kit"), 2);
}

// Veinte trabajos viejos de una impresora ocupada no dejan sin trabajo a la libre.
TEST_F(Fallas, LaColaDeUnaOcupadaNoTapaALasLibres) {
  agregarKlipper("imp-2", "Impresora 2");
  imp->imprimir("otra.gcode");
  for (int i = 0; i < 20; ++i)
    trabajo("v" + std::to_string(i), "imp-1", "pendiente", json::object(),
            banco::isoDe(reloj.load() - 100000 + i));
  trabajo("n1", "imp-2", "pendiente", json::object(), banco::isoDe(reloj.load()));
  taller().tick();
  taller().esperarTareas();
  EXPECT_EQ(despachados(), std::vector<std::string>{"imp-2:n1"});
}

// La impresora se quita mientras corre un ciclo: su fila no vuelve a la nube.
TEST_F(Fallas, UnaImpresoraQuitadaNoVuelve) {
  taller().tick();
  ASSERT_TRUE(nube.fila("impresoras", "imp-1"));
  nube.agregarFalla({.metodo = "GET", .ruta = "^/rest/v1/comandos", .demoraMs = 500});
  std::thread panel([this] {
    nube.esperarPeticion([](const sim::PeticionNube& p) { return p.ruta == "/rest/v1/comandos"; },
                         5000);
    {
      std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
      puente->ctx.cfg.printers.clear();
    }
    taller().olvidarEnLaNube("imp-1");
  });
  adelantar(6s);
  taller().tick();
  panel.join();
  adelantar(6s);
  taller().tick();
  EXPECT_FALSE(nube.fila("impresoras", "imp-1"));
}

TEST_F(Fallas, BusySeBajaAunqueElEnvioFalle) {
  taller().despachar = [](const Printer&, const json&, std::shared_ptr<Live>) {
    throw std::runtime_error("falla");
  };
  trabajo("t1", "imp-1", "pendiente");
  taller().tick();
  taller().esperarTareas();
  EXPECT_FALSE(taller().copiaLive("imp-1").Busy);
}

// Un cancelar local que la impresora no recibe no deja el trabajo marcado como cancelado.
TEST_F(Fallas, CancelarQueNoLlegaNoMarcaElTrabajo) {
  {
    std::shared_ptr<Live> l = taller().live("imp-1");
    std::lock_guard<std::mutex> g(taller().liveMu);
    l->Job.emplace();
    l->Job->ID = "t1";
  }
  imp->rechazar(true);
  EXPECT_FALSE(taller().cmdLocal("imp-1", "cancelar").ok());
  EXPECT_FALSE(taller().copiaLive("imp-1").Job->Cancel);
  imp->rechazar(false);
  EXPECT_TRUE(taller().cmdLocal("imp-1", "cancelar").ok());
  EXPECT_TRUE(taller().copiaLive("imp-1").Job->Cancel);
}

}  // namespace
