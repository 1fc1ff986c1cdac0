// Reglas propias de las Bambu en el ciclo, con drivers falsos desde la fábrica de Conexiones.
#include "banco.h"

namespace {

using banco::Banco;
using banco::json;

class DriverFalso : public Driver {
 public:
  explicit DriverFalso(std::function<Resultado<St>()> estado) : estado_(std::move(estado)) {}
  void Close() override {}
  Error Cmd(const std::string&) override { return Error::bien(); }
  Error Gcode(const std::string&) override { return Error::bien(); }
  Resultado<St> Status() override { return estado_(); }
  Error Upload(const std::string&, const ArchivoTemporal&) override { return Error::bien(); }

 private:
  std::function<Resultado<St>()> estado_;
};

class Bambu : public Banco {
 protected:
  void SetUp() override {
    Banco::SetUp();
    conexiones = std::make_unique<Conexiones>([this](const Printer& p) {
      std::lock_guard<std::mutex> l(mu);
      ++creados[p.id];
      return std::make_shared<DriverFalso>([this, id = p.id] {
        std::lock_guard<std::mutex> g(mu);
        return respuestas.at(id);
      });
    });
    t = std::make_unique<Taller>(puente->ctx, puente->nube, *conexiones);
    t->despachar = [this](const Printer& p, const json&, std::shared_ptr<Live>) {
      std::lock_guard<std::mutex> l(mu);
      despachadas.push_back(p.id);
    };
    t->cotizar = [](const Printer&, const json&) {};
    t->camara = [](const Printer&) { return Resultado<std::string>::fallo("sin cámara"); };
  }
  void TearDown() override {
    t.reset();
    Banco::TearDown();
  }

  void agregar(const std::string& id, const std::string& tipo, Resultado<St> r) {
    Printer p;
    p.id = id;
    p.nombre = "Impresora " + id;
    p.tipo = tipo;
    p.host = "127.0.0.1";
    {
      std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
      puente->ctx.cfg.printers.push_back(p);
    }
    std::lock_guard<std::mutex> l(mu);
    respuestas.insert_or_assign(id, std::move(r));
  }

  static St estadoCon(const char* palabra, const char* detalle) {
    St s;
    s.Estado = palabra;
    s.Detalle = detalle;
    return s;
  }

  std::mutex mu;
  std::map<std::string, int> creados;               // protegido por mu
  std::map<std::string, Resultado<St>> respuestas;  // protegido por mu
  std::vector<std::string> despachadas;             // protegido por mu
  std::unique_ptr<Conexiones> conexiones;
  std::unique_ptr<Taller> t;
};

TEST_F(Bambu, CodigoOSerieMalosSueltanLaConexion) {
  agregar("b-codigo", "bambu", Resultado<St>::fallo("La impresora rechazó el código de acceso"));
  agregar("b-serie", "bambu", Resultado<St>::fallo("El número de serie no coincide"));
  agregar("b-red", "bambu", Resultado<St>::fallo("No se pudo conectar a 127.0.0.1"));
  agregar("k-codigo", "klipper", Resultado<St>::fallo("Falta el código de la API"));
  t->tick();
  t->tick();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(creados["b-codigo"], 2);
  EXPECT_EQ(creados["b-serie"], 2);
  EXPECT_EQ(creados["b-red"], 1);
  EXPECT_EQ(creados["k-codigo"], 1);
}

TEST_F(Bambu, UnaBambuQueMarcaFailedRecibeElSiguienteTrabajo) {
  agregar("b-1", "bambu", estadoCon("error", "FAILED"));
  agregar("b-2", "bambu", estadoCon("error", "Atasco del cabezal"));
  agregar("k-1", "klipper", estadoCon("error", "FAILED"));
  for (const char* id : {"b-1", "b-2", "k-1"}) trabajo(std::string("t-") + id, id, "pendiente");
  t->tick();
  t->esperarTareas();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(despachadas, std::vector<std::string>{"b-1"});
}

}  // namespace
