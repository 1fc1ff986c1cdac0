// Las cuentas al terminar un trabajo: mantenimiento, inventario y pedidos.
#include "loop/cuentas.h"

#include "banco.h"

namespace {

using banco::Banco;
using banco::json;

class Cuentas : public Banco {
 protected:
  void SetUp() override {
    Banco::SetUp();
    p.id = "imp-1";
    p.nombre = "Impresora 1";
  }

  Job trabajoCon(json datos) {
    Job j;
    j.ID = "t1";
    j.Nombre = "Pieza";
    j.Datos = std::move(datos);
    return j;
  }

  void inventario(json data) {
    nube.insertar("datos", json{{"data", std::move(data)}}, usuario.id);
  }

  json data(const char* tabla) {
    json f = nube.filas(tabla);
    return f.empty() ? json() : f[0]["data"];
  }

  std::vector<double> restos() {
    std::vector<double> r;
    const json rollos = data("datos")["rolls"];
    for (const json& rollo : rollos) r.push_back(rollo["left"].get<double>());
    return r;
  }

  void hacer(const Job& j, double horas, double fraccion) {
    afterJob(puente->ctx, puente->nube, p, j, horas, fraccion);
  }

  Printer p;
};

TEST_F(Cuentas, PrimeraVezCreaLaEntradaDeMantenimiento) {
  hacer(trabajoCon(json::object()), 1.23456, 1);
  json d = data("kit");
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d["fila"], json::array());
  EXPECT_EQ(d["clientes"], json::array());
  EXPECT_EQ(d["form"], json::object());
  EXPECT_TRUE(d["_upd"].is_number_integer());
  ASSERT_EQ(d["imps"].size(), 1u);
  json e = d["imps"][0];
  EXPECT_EQ(e["n"], "Impresora 1");
  EXPECT_EQ(e["rid"], "imp-1");
  EXPECT_EQ(e["id"].get<std::string>().size(), 12u);
  EXPECT_DOUBLE_EQ(e["h"].get<double>(), 1.235);
  ASSERT_EQ(e["t"].size(), 5u);
  EXPECT_EQ(e["t"][0],
            json({{"n", "Limpiar la placa a fondo (agua y jabón)"}, {"cada", 50}, {"ult", 0}}));
  EXPECT_EQ(e["t"][4]["n"], "Revisar o cambiar la boquilla");
  EXPECT_EQ(e["t"][4]["cada"], 500);
  EXPECT_TRUE(banco::enRegistro("Mantenimiento: +1.23 h a Impresora 1"));
  EXPECT_EQ(nube.filas("kit")[0]["user_id"], usuario.id);
}

TEST_F(Cuentas, SumaALaEntradaExistenteYMarcaLaFila) {
  nube.insertar("kit",
                json{{"data",
                      {{"imps",
                        {{{"id", "a"}, {"rid", "imp-1"}, {"h", "2.5"}, {"t", json::array()}},
                         {{"id", "b"}, {"rid", "imp-2"}, {"h", 7}}}},
                       {"fila", {{{"id", "q1"}}, {{"id", "q2"}}}},
                       {"clientes", {"Ana"}},
                       {"extra", 1}}}},
                usuario.id);
  hacer(trabajoCon(json{{"fila", "q2"}}), 0.5, 1);
  json d = data("kit");
  EXPECT_DOUBLE_EQ(d["imps"][0]["h"].get<double>(), 3.0);
  EXPECT_EQ(d["imps"][1]["h"], 7);
  EXPECT_EQ(d["imps"].size(), 2u);
  EXPECT_FALSE(d["fila"][0].contains("done"));
  EXPECT_EQ(d["fila"][1]["done"], reloj.load());
  EXPECT_EQ(d["clientes"], json({"Ana"}));
  EXPECT_EQ(d["extra"], 1);
}

TEST_F(Cuentas, DescuentaDelRolloMasParecido) {
  const json rollos = {{{"type", "PLA"}, {"color", "#ffffff"}, {"left", 100}},
                       {{"type", "pla"}, {"color", "#000000"}, {"left", "100"}},
                       {{"type", "PETG"}, {"color", "#ff0000"}, {"left", 3}}};
  const json datos = {
      {"gramos", {10, 5}}, {"tipos", {"PLA", "PETG"}}, {"colores", {"#000000", "#ff0000"}}};
  struct Caso {
    const char* nombre;
    double fraccion;
    std::vector<double> quedan;
    const char* linea;
  };
  const Caso casos[] = {
      {"terminado", 1, {100, 90, 0}, "Inventario: \u221215 g de filamento"},
      {"cancelado al 40 %", 0.4, {100, 96, 1}, "Inventario: \u22126 g de filamento"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    nube.tablas().vaciar("datos");
    inventario(json{{"rolls", rollos}});
    hacer(trabajoCon(datos), 0.01, c.fraccion);
    EXPECT_EQ(restos(), c.quedan);
    EXPECT_TRUE(banco::enRegistro(c.linea));
    EXPECT_TRUE(data("datos")["_upd"].is_number());
  }
}

TEST_F(Cuentas, SinRolloDelTipoUsaElColorMasCercanoDeCualquierTipo) {
  inventario(json{{"rolls",
                   {{{"type", "PLA"}, {"color", "#0000ff"}, {"left", 50}},
                    {{"type", "PETG"}, {"color", "#ee1111"}, {"left", 50}},
                    {{"type", "TPU"}, {"color", "#ff0000"}, {"left", 0}},
                    {"no es un rollo"}}}});
  hacer(trabajoCon(json{{"gramos", {4}}, {"tipos", {"ABS"}}, {"colores", {"#ff0000"}}}), 0.01, 1);
  json r = data("datos")["rolls"];
  EXPECT_EQ(r[0]["left"], 50);
  EXPECT_EQ(r[1]["left"], 46);
  EXPECT_EQ(r[2]["left"], 0);
  EXPECT_EQ(r[3], json({"no es un rollo"}));
}

TEST_F(Cuentas, InventarioApagadoOSinGramos) {
  const json rollos = {{{"type", "PLA"}, {"color", "#ffffff"}, {"left", 100}}};
  // invAuto false: no se descuenta ni se escribe.
  inventario(json{{"rolls", rollos}, {"invAuto", false}});
  nube.olvidarPeticiones();
  hacer(trabajoCon(json{{"gramos", {10}}}), 0.01, 1);
  EXPECT_EQ(restos(), std::vector<double>{100});
  EXPECT_EQ(contarRest("PATCH", "datos"), 0);

  // Sin números en gramos no se lee el inventario.
  nube.olvidarPeticiones();
  hacer(trabajoCon(json{{"gramos", {"diez"}}}), 0.01, 1);
  EXPECT_EQ(contarRest("GET", "datos"), 0);

  // invAuto ausente: se descuenta (y las claves que no conoce quedan).
  nube.tablas().vaciar("datos");
  inventario(json{{"rolls", rollos}, {"otra", "cosa"}});
  hacer(trabajoCon(json{{"gramos", {10}}}), 0.01, 1);
  EXPECT_EQ(restos(), std::vector<double>{90});
  EXPECT_EQ(data("datos")["otra"], "cosa");
}

TEST_F(Cuentas, FallaDeLaNubeSeAnotaYNoFrenaLoDemas) {
  sim::Falla f;
  f.metodo = "GET";
  f.ruta = "^/rest/v1/kit";
  f.status = 500;
  f.cuerpo = R"({"message":"sin kit"})";
  nube.agregarFalla(f);
  inventario(json{{"rolls", {{{"type", "PLA"}, {"color", "#ffffff"}, {"left", 100}}}}});
  hacer(trabajoCon(json{{"gramos", {10}}}), 1, 1);
  EXPECT_TRUE(banco::enRegistro("No se pudo sumar horas al mantenimiento: sin kit"));
  EXPECT_EQ(restos(), std::vector<double>{90});
}

class Pedidos : public Cuentas {
 protected:
  void pedido(const std::string& id, const std::string& etapa) {
    nube.insertar(
        "pedidos",
        json{{"id", id}, {"etapa", etapa}, {"timeline", {{{"t", "antes"}, {"nota", "Creado"}}}}},
        usuario.id);
  }
  json filaPedido(const std::string& id) { return nube.fila("pedidos", id).value_or(json()); }
};

TEST_F(Pedidos, NotaSeAgregaAlFinal) {
  pedido("P1", "imprimiendo");
  pedidoNota(puente->nube, "P1", "Hola");
  json tl = filaPedido("P1")["timeline"];
  ASSERT_EQ(tl.size(), 2u);
  EXPECT_EQ(tl[1]["nota"], "Hola");
  EXPECT_TRUE(tl[1]["t"].is_string());
  EXPECT_TRUE(filaPedido("P1")["actualizado"].is_string());
  pedidoNota(puente->nube, "no-existe", "Nada");  // sin fila: no pasa nada
}

TEST_F(Pedidos, ListoSoloCuandoTodoLoImpresoTermino) {
  struct Trabajo {
    const char* estado;
    bool cotizar;
  };
  struct Caso {
    const char* nombre;
    std::vector<Trabajo> trabajos;
    const char* etapa;
    const char* quedaEn;
  };
  const Caso casos[] = {
      {"impreso y una cotización sin imprimir",
       {{"terminado", false}, {"laminado", true}},
       "imprimiendo",
       "listo"},
      {"otro trabajo sigue imprimiendo",
       {{"terminado", false}, {"imprimiendo", false}},
       "imprimiendo",
       "imprimiendo"},
      {"solo cotizaciones", {{"laminado", true}}, "imprimiendo", "imprimiendo"},
      {"el pedido ya está listo", {{"terminado", false}}, "listo", "listo"},
      {"el pedido ya se entregó", {{"terminado", false}}, "entregado", "entregado"},
  };
  int n = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const std::string id = "P" + std::to_string(++n);
    pedido(id, c.etapa);
    int k = 0;
    for (const Trabajo& t : c.trabajos) {
      json d = {{"pedido", id}};
      if (t.cotizar) d["cotizar"] = true;
      trabajo(id + "-" + std::to_string(++k), "imp-1", t.estado, d);
    }
    pedidoListo(puente->nube, id);
    json f = filaPedido(id);
    EXPECT_EQ(f["etapa"], c.quedaEn);
    bool cambio = std::string(c.etapa) != c.quedaEn;
    EXPECT_EQ(f["timeline"].size(), cambio ? 2u : 1u);
    if (cambio) {
      EXPECT_EQ(f["timeline"][1]["etapa"], "listo");
      EXPECT_EQ(f["timeline"][1]["nota"], "Ya salió de la impresora");
      EXPECT_EQ(f["timeline"][0]["nota"], "Creado");
    }
  }
  EXPECT_TRUE(banco::enRegistro("Pedido listo para entregar"));
}

TEST_F(Pedidos, UnIdRaroNoCambiaLaConsulta) {
  pedido("P1", "imprimiendo");
  trabajo("t1", "imp-1", "imprimiendo", json{{"pedido", "P1"}});
  // Un id de pedido con "&" no puede sumar ni quitar filtros: no encuentra nada.
  pedidoListo(puente->nube, "x&id=eq.P1");
  pedidoNota(puente->nube, "P1&select=etapa", "Nota");
  EXPECT_EQ(filaPedido("P1")["etapa"], "imprimiendo");
  EXPECT_EQ(filaPedido("P1")["timeline"].size(), 1u);
}

}  // namespace
