// Cómo termina un trabajo según lo que dice cada familia de impresoras: la regla sola, sobre una
// tabla de familia × estados × progreso, y el ciclo entero con drivers de guion (cama, pedido y
// uso de cada desenlace).
#include "banco.h"
#include "loop/evidencia.h"
#include "loop/uso.h"

namespace {

using banco::Banco;
using banco::json;
using namespace std::chrono_literals;

St est(const char* w, const char* detalle, double prog, const char* archivo, const char* fin = "") {
  St s;
  s.Estado = w;
  s.Detalle = detalle;
  s.Progreso = prog;
  s.Archivo = archivo;
  s.Fin = fin;
  return s;
}

// Lo que informa cada familia en cada momento, como lo arman sus drivers.
struct Familia {
  const char* tipo;
  St imprime;   // al 40 %
  St termina;   // la impresora dice que terminó
  St parada;    // paró en su pantalla (o el puente la canceló)
  St reinicio;  // volvió libre sin decir nada: se reinició, se cortó la luz
};
const Familia kFamilias[] = {
    {"klipper", est("imprimiendo", "", 0.4, "pieza.gcode", "printing"),
     est("terminado", "", 1, "pieza.gcode", "complete"),
     est("libre", "", 0.4, "pieza.gcode", "cancelled"), est("libre", "", 0, "", "standby")},
    {"octoprint", est("imprimiendo", "Printing", 0.4, "pieza.gcode"),
     est("libre", "Operational", 1, "pieza.gcode"), est("libre", "Cancelling", 0, "pieza.gcode"),
     est("libre", "Operational", 0, "")},
    {"prusalink", est("imprimiendo", "PRINTING", 0.4, ""), est("terminado", "FINISHED", 1, ""),
     est("libre", "STOPPED", 0.4, ""), est("libre", "IDLE", 0, "")},
    {"bambu", est("imprimiendo", "RUNNING", 0.4, "pieza"), est("terminado", "FINISH", 1, "pieza"),
     est("error", "FAILED · error 0300-400C", 0.4, "pieza", "cancelled"),
     est("libre", "IDLE", 0, "pieza")},
};

const char* kVolvioLibre = "La impresora volvió a estar libre al 40 %: se reinició o se detuvo";

TEST(ReglaDelFin, FamiliaPorEstadosPorProgreso) {
  const int64_t ahora = 1'000'000'000;
  struct Caso {
    const char* tipo;
    bool visto;
    double prog;   // último progreso visto imprimiendo
    int64_t hace;  // ms desde el envío
    St st;
    const char* fin;  // "" si sigue abierto
    const char* error;
  };
  const Caso casos[] = {
      // Las palabras de fin de cada familia.
      {"klipper", true, 0.4, 5000, est("terminado", "", 1, "pieza.gcode", "complete"), "terminado",
       ""},
      {"klipper", true, 0.4, 5000, est("libre", "", 0.4, "pieza.gcode", "cancelled"), "cancelado",
       ""},
      {"klipper", true, 0.4, 5000, est("libre", "", 0, "", "standby"), "error", kVolvioLibre},
      {"klipper", true, 0.4, 5000, est("error", "Atasco", 0.4, "pieza.gcode", "error"), "error",
       "Atasco"},
      {"octoprint", true, 0.4, 5000, est("libre", "Operational", 1, "pieza.gcode"), "terminado",
       ""},
      {"octoprint", true, 0.4, 5000, est("libre", "Operational", 1, "otra.gcode"), "error",
       kVolvioLibre},
      {"octoprint", true, 0.4, 5000, est("libre", "Cancelling", 0, "pieza.gcode"), "cancelado", ""},
      {"octoprint", true, 0.4, 5000, est("libre", "Operational", 0, ""), "error", kVolvioLibre},
      {"prusalink", true, 0.4, 5000, est("terminado", "FINISHED", 1, ""), "terminado", ""},
      {"prusalink", true, 0.4, 5000, est("libre", "STOPPED", 0.4, ""), "cancelado", ""},
      {"prusalink", true, 0.4, 5000, est("libre", "IDLE", 0, ""), "error", kVolvioLibre},
      {"bambu", true, 0.4, 5000, est("terminado", "FINISH", 1, "pieza"), "terminado", ""},
      {"bambu", true, 0.4, 5000,
       est("error", "FAILED · error 0300-400C", 0.4, "pieza", "cancelled"), "cancelado", ""},
      {"bambu", true, 0.4, 5000, est("error", "FAILED · error 0700-8010", 0.4, "pieza"), "error",
       "FAILED · error 0700-8010"},
      {"bambu", true, 0.4, 5000, est("libre", "IDLE", 0, "pieza"), "error", kVolvioLibre},
      // El 100 % seguido de libre cuenta como terminado en cualquier familia.
      {"klipper", true, 1.0, 5000, est("libre", "", 0, "", "standby"), "terminado", ""},
      {"bambu", true, 1.0, 5000, est("libre", "IDLE", 0, "pieza"), "terminado", ""},
      // Antes de verlo imprimir: el fin del trabajo anterior no cuenta y hay plazo para empezar.
      {"klipper", false, 0, 5000, est("terminado", "", 1, "vieja.gcode", "complete"), "", ""},
      {"prusalink", false, 0, 5000, est("terminado", "FINISHED", 1, ""), "", ""},
      {"prusalink", false, 0, 5000, est("libre", "STOPPED", 0, ""), "", ""},
      {"bambu", false, 0, 5000, est("terminado", "FINISH", 1, "pieza"), "terminado", ""},
      {"bambu", false, 0, 5000, est("error", "FAILED", 0, "pieza"), "error", "FAILED"},
      {"klipper", false, 0, kGraciaMs + 1, est("libre", "", 0, "", "standby"), "error",
       "La impresora no empezó o marcó error"},
      // Mientras imprime o no se la alcanza, el trabajo sigue.
      {"bambu", true, 0.4, 5000, est("desconectada", "", 0, ""), "", ""},
      {"octoprint", true, 0.4, 5000, est("pausado", "Paused", 0.4, "pieza.gcode"), "", ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.tipo) + " " + c.st.Estado + " " + c.st.Detalle + c.st.Fin);
    Job j;
    j.Archivo = "pieza.gcode";
    j.Seen = c.visto;
    j.Prog = c.prog;
    j.Sent = ahora - c.hace;
    Desenlace d = finDelTrabajo(c.tipo, j, c.st, ahora);
    EXPECT_EQ(d.fin, c.fin);
    EXPECT_EQ(d.error, c.error);
  }
}

// Un driver que contesta lo que la prueba le pone.
class DriverGuion : public Driver {
 public:
  void Close() override {}
  Error Cmd(const std::string&) override { return Error::bien(); }
  Error Gcode(const std::string&) override { return Error::bien(); }
  Resultado<St> Status() override {
    std::lock_guard<std::mutex> l(mu);
    return r;
  }
  Error Upload(const std::string&, const ArchivoTemporal&) override { return Error::bien(); }
  void poner(Resultado<St> nuevo) {
    std::lock_guard<std::mutex> l(mu);
    r = std::move(nuevo);
  }

 private:
  std::mutex mu;
  Resultado<St> r = Resultado<St>::fallo("sin guion");
};

class Desenlaces : public Banco {
 protected:
  void SetUp() override {
    Banco::SetUp();
    conexiones = std::make_unique<Conexiones>([this](const Printer&) { return driver; });
    t = std::make_unique<Taller>(puente->ctx, puente->nube, *conexiones);
    t->limites = puente->taller.limites;
    t->despachar = [](const Printer&, const json&, std::shared_ptr<Live>) {};
    t->cotizar = [](const Printer&, const json&) {};
    t->camara = [](const Printer&) { return Resultado<std::string>::fallo("sin cámara"); };
  }
  void TearDown() override {
    t.reset();
    Banco::TearDown();
  }

  // Una impresora de esa familia con expulsión activa (de confianza o no), sin pedidos ni uso.
  void preparar(const std::string& tipo, bool confiar) {
    Printer p;
    p.id = "imp-" + tipo;
    p.nombre = "Impresora " + tipo;
    p.tipo = tipo;
    p.host = "127.0.0.1";
    Expulsa e;
    e.activo = true;
    e.min = 5;
    e.gcode = "G28";
    e.confiar = confiar;
    p.expulsa = e;
    {
      std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
      puente->ctx.cfg.printers = {p};
      puente->ctx.cfg.camaPed.clear();
      puente->ctx.cfg.uso.reset();
    }
    puente->ctx.saveCfg();
    id = p.id;
    t->setCama(id, *t->live(id), "libre");
    nube.tablas().vaciar("trabajos");
    nube.tablas().vaciar("pedidos");
    nube.insertar("pedidos",
                  json{{"id", "P1"}, {"etapa", "imprimiendo"}, {"timeline", json::array()}},
                  usuario.id);
    trabajo("t1", id, "imprimiendo", json{{"pedido", "P1"}, {"expulsa", 5}, {"gramos", {20}}});
    std::shared_ptr<Live> l = t->live(id);
    std::lock_guard<std::mutex> g(t->liveMu);
    Job j;
    j.ID = "t1";
    j.Nombre = "Pieza t1";
    j.Archivo = "pieza.gcode";
    j.Datos = json{{"pedido", "P1"}, {"expulsa", 5}, {"gramos", {20}}};
    j.Sent = reloj.load();
    l->Job = j;
  }

  bool abierto() { return t->copiaLive(id).Job.has_value(); }
  json pedido() { return nube.fila("pedidos", "P1").value_or(json()); }
  std::vector<std::string> camaPed() {
    std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
    auto it = puente->ctx.cfg.camaPed.find(id);
    return it == puente->ctx.cfg.camaPed.end() ? std::vector<std::string>() : it->second;
  }

  std::shared_ptr<DriverGuion> driver = std::make_shared<DriverGuion>();
  std::unique_ptr<Conexiones> conexiones;
  std::unique_ptr<Taller> t;
  std::string id;
};

TEST_F(Desenlaces, CamaPedidoYUsoDeCadaFinEnLasCuatroFamilias) {
  enum class Como { termina, parada, reinicio, cortaYVuelve, cancelaPanel };
  struct Caso {
    const char* nombre;
    Como como;
    bool confiar;
    const char* fin;
    const char* error;  // nullptr: sin error
    const char* cama;
    bool pedidoListo;   // el pedido avanza solo (expulsión de confianza)
    bool pedidoEspera;  // el pedido espera la cama en camaPed
  };
  const Caso casos[] = {
      {"termina, expulsión de confianza", Como::termina, true, "terminado", nullptr, "libre", true,
       false},
      {"termina, sin confiar", Como::termina, false, "terminado", nullptr, "ocupada", false, true},
      {"parada en la impresora al 40 %", Como::parada, true, "cancelado", nullptr, "ocupada", false,
       false},
      {"reinicio a mitad", Como::reinicio, true, "error", kVolvioLibre, "ocupada", false, false},
      {"corte de luz y vuelve", Como::cortaYVuelve, true, "error", kVolvioLibre, "ocupada", false,
       false},
      {"cancelado desde el panel", Como::cancelaPanel, false, "cancelado", nullptr, "ocupada",
       false, false},
  };
  for (const Familia& f : kFamilias) {
    for (const Caso& c : casos) {
      SCOPED_TRACE(std::string(f.tipo) + ": " + c.nombre);
      preparar(f.tipo, c.confiar);
      driver->poner(f.imprime);
      t->tick();
      ASSERT_TRUE(abierto());
      adelantar(90min);
      switch (c.como) {
        case Como::termina:
          driver->poner(f.termina);
          break;
        case Como::parada:
          driver->poner(f.parada);
          break;
        case Como::reinicio:
          driver->poner(f.reinicio);
          break;
        case Como::cortaYVuelve:
          driver->poner(Resultado<St>::fallo("No se pudo conectar a 127.0.0.1"));
          t->tick();
          ASSERT_TRUE(abierto());  // desconectada: el trabajo espera
          driver->poner(f.reinicio);
          break;
        case Como::cancelaPanel:
          ASSERT_TRUE(t->cmdLocal(id, "cancelar").ok());
          t->esperarTareas();
          driver->poner(f.reinicio);
          break;
      }
      t->tick();
      ASSERT_FALSE(abierto());
      t->esperarTareas();
      json fila = filaTrabajo("t1");
      EXPECT_EQ(fila["estado"], c.fin);
      EXPECT_EQ(fila["error"], c.error ? json(c.error) : json(nullptr));
      const bool termino = std::string(c.fin) == "terminado";
      EXPECT_NEAR(fila["progreso"].get<double>(), termino ? 1.0 : 0.4, 1e-9);
      EXPECT_EQ(t->copiaLive(id).Cama, c.cama);
      EXPECT_EQ(pedido()["etapa"], c.pedidoListo ? "listo" : "imprimiendo");
      EXPECT_EQ(camaPed().size(), c.pedidoEspera ? 1u : 0u);
      if (!termino) {
        EXPECT_TRUE(pedido()["timeline"].empty());
      }
      Uso u = usoDe(puente->ctx, id);
      EXPECT_EQ(u.trabajos, 1);
      EXPECT_EQ(u.ok, termino ? 1 : 0);
      EXPECT_EQ(u.fallidos, std::string(c.fin) == "error" ? 1 : 0);
      EXPECT_DOUBLE_EQ(u.gramos, termino ? 20 : 8);  // lo hecho de verdad
      EXPECT_DOUBLE_EQ(u.horas, 1.5);
    }
  }
}

}  // namespace
