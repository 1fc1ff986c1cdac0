#include "cloud/tablas.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "escena.h"

using nlohmann::json;

TEST(Tablas, RutasDeCadaAcceso) {
  const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::vector<std::string> imps = {"a1b2", "c3d4"};
  struct Caso {
    std::string ruta;
    std::string esperada;
  };
  const Caso casos[] = {
      {tablas::pendientes(imps),
       "trabajos?estado=eq.pendiente&impresora_id=in.(a1b2,c3d4)&order=creado.asc&limit=20"},
      {tablas::porLaminar(imps),
       "trabajos?estado=eq.por_laminar&impresora_id=in.(a1b2,c3d4)&order=creado.asc&limit=1"},
      {tablas::enVuelo(imps),
       "trabajos?estado=in.(enviando,laminando,imprimiendo,pausado)&impresora_id=in.(a1b2,c3d4)"},
      {tablas::reclamarTrabajo(id), "trabajos?id=eq." + id + "&estado=eq.pendiente"},
      {tablas::reclamarCotizacion(id), "trabajos?id=eq." + id + "&estado=eq.por_laminar"},
      {tablas::datosTrabajo(id), "trabajos?select=datos&id=eq." + id},
      {tablas::trabajosDePedido(id), "trabajos?select=estado,datos&datos->>pedido=eq." + id},
      {tablas::trabajo(id), "trabajos?id=eq." + id},
      {tablas::nuevoTrabajo(), "trabajos"},
      {tablas::comandosEnEspera(imps),
       "comandos?hecho=eq.false&impresora_id=in.(a1b2,c3d4)&order=id.asc&limit=20"},
      {tablas::comando(tablas::idTexto(json(1234567))), "comandos?id=eq.1234567&hecho=eq.false"},
      {tablas::comandoHecho("7"), "comandos?id=eq.7&hecho=eq.true"},
      {tablas::trabajoEnCurso(id), "trabajos?id=eq." + id + "&estado=in.(laminando,enviando)"},
      {tablas::publicarImpresoras(), "impresoras?on_conflict=id"},
      {tablas::impresora("a1b2"), "impresoras?id=eq.a1b2"},
      {tablas::timelinePedido(id), "pedidos?id=eq." + id + "&select=timeline"},
      {tablas::etapaPedido(id), "pedidos?id=eq." + id + "&select=etapa,timeline"},
      {tablas::pedidoFila(id), "pedidos?id=eq." + id},
      {tablas::leerKit(id), "kit?user_id=eq." + id + "&select=data"},
      {tablas::guardarKit(), "kit?on_conflict=user_id"},
      {tablas::leerInventario(id), "datos?user_id=eq." + id + "&select=data"},
      {tablas::guardarInventario(id), "datos?user_id=eq." + id},
  };
  for (const Caso& c : casos) EXPECT_EQ(c.ruta, c.esperada);
}

TEST(Tablas, IdDeUnaFila) {
  struct Caso {
    json valor;
    std::string texto;
  };
  const Caso casos[] = {
      {1234567, "1234567"},
      {json(1234567.0), "1234567"},
      {json(1.234567e6), "1234567"},
      {json(12345678901234LL), "12345678901234"},
      {json(-3), "-3"},
      {"abc-1", "abc-1"},
      {"", ""},
      {nullptr, ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.valor.dump());
    EXPECT_EQ(tablas::idTexto(c.valor), c.texto);
  }
}

TEST(Tablas, UnValorNoPuedeCambiarLaConsulta) {
  // Lo que un texto con & , ) o espacios hubiera hecho con la consulta, escapado queda dentro.
  EXPECT_EQ(tablas::trabajo("x&estado=eq.terminado"), "trabajos?id=eq.x%26estado%3Deq.terminado");
  EXPECT_EQ(tablas::trabajosDePedido("P 1&limit=1"),
            "trabajos?select=estado,datos&datos->>pedido=eq.P+1%26limit%3D1");
  EXPECT_EQ(tablas::lista({"a,b", "c)", "d\"e", "", "plana"}),
            "%22a%2Cb%22,%22c%29%22,%22d%5C%22e%22,%22%22,plana");
}

TEST(Tablas, SoloLasFilasQueSonObjetos) {
  json r = json::array({1, "x", {{"id", "a"}}, nullptr, {{"id", "b"}}});
  auto f = tablas::filas(r);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1]["id"], "b");
  EXPECT_EQ((*tablas::primera(r))["id"], "a");
  EXPECT_TRUE(tablas::filas(json::object()).empty());
  EXPECT_FALSE(tablas::primera(json("texto")).has_value());
  EXPECT_FALSE(tablas::primera(json::array({1, 2})).has_value());
}

class TablasEnLaNube : public Escena {
 protected:
  void SetUp() override {
    Escena::SetUp();
    entrar();
  }
  std::vector<json> leer(const std::string& ruta) {
    auto r = cliente->sbRest("GET", ruta);
    EXPECT_TRUE(r.ok()) << r.error();
    return tablas::filas(r.valor());
  }
};

TEST_F(TablasEnLaNube, DosReclamosDeLaMismaFilaSoloUnoLaToma) {
  constexpr int kFilas = 10, kHilos = 4;
  for (int i = 0; i < kFilas; i++)
    nube.insertar("trabajos", json{{"id", "t" + std::to_string(i)}, {"impresora_id", "p1"}},
                  usuario.id);
  for (int i = 0; i < kFilas; i++) {
    std::atomic<int> ganadores{0}, errores{0};
    std::vector<std::thread> hilos;
    for (int h = 0; h < kHilos; h++) {
      hilos.emplace_back([&, i] {
        auto r =
            cliente->sbRest("PATCH", tablas::reclamarTrabajo("t" + std::to_string(i)),
                            json{{"estado", tablas::estado::enviando}, {"actualizado", nowISO()}},
                            tablas::kPreferDevolver);
        if (!r.ok()) errores++;
        if (r.ok() && tablas::primera(r.valor())) ganadores++;
      });
    }
    for (auto& h : hilos) h.join();
    EXPECT_EQ(ganadores.load(), 1) << "fila t" << i;
    EXPECT_EQ(errores.load(), 0);
  }
  for (const json& f : nube.filas("trabajos")) EXPECT_EQ(f["estado"], "enviando");
}

TEST_F(TablasEnLaNube, FiltrosContraLaNube) {
  const std::string u = usuario.id;
  nube.insertar("trabajos",
                json::array({
                    {{"id", "viejo"}, {"impresora_id", "p,1"}, {"estado", "pendiente"}},
                    {{"id", "a,b)"}, {"impresora_id", "p2"}, {"estado", "pendiente"}},
                    {{"id", "otra"}, {"impresora_id", "p"}, {"estado", "pendiente"}},
                    {{"id", "q"}, {"impresora_id", "p2"}, {"estado", "por_laminar"}},
                }),
                u);
  nube.insertar("trabajos",
                json{{"id", "ped1"}, {"datos", {{"pedido", "P&1"}}}, {"estado", "terminado"}}, u);
  nube.insertar("trabajos", json{{"id", "ped2"}, {"datos", {{"pedido", "P"}}}}, u);

  // Una impresora con coma en su id no se parte ni trae los de "p".
  auto f = leer(tablas::pendientes({"p,1", "p2"}));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0]["id"], "viejo");  // el más viejo primero
  EXPECT_EQ(f[1]["id"], "a,b)");
  EXPECT_EQ(leer(tablas::porLaminar({"p2"})).at(0)["id"], "q");

  auto pedido = leer(tablas::trabajosDePedido("P&1"));
  ASSERT_EQ(pedido.size(), 1u);
  EXPECT_EQ(pedido[0], (json{{"estado", "terminado"}, {"datos", {{"pedido", "P&1"}}}}));

  // Un id raro reclama exactamente su fila; uno que intenta agregar un filtro no reclama nada.
  auto r = cliente->sbRest("PATCH", tablas::reclamarTrabajo("otra&id=eq.viejo"),
                           json{{"estado", "enviando"}}, tablas::kPreferDevolver);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(tablas::filas(r.valor()).empty());
  r = cliente->sbRest("PATCH", tablas::reclamarTrabajo("a,b)"), json{{"estado", "enviando"}},
                      tablas::kPreferDevolver);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(tablas::filas(r.valor()).size(), 1u);
  EXPECT_EQ(nube.fila("trabajos", "viejo")->at("estado"), "pendiente");
  EXPECT_EQ(nube.fila("trabajos", "a,b)")->at("estado"), "enviando");
}

TEST_F(TablasEnLaNube, ComandoConIdNumerico) {
  nube.insertar("comandos", json{{"impresora_id", "p1"}, {"accion", "foto"}}, usuario.id);
  auto espera = leer(tablas::comandosEnEspera({"p1"}));
  ASSERT_EQ(espera.size(), 1u);
  ASSERT_TRUE(espera[0]["id"].is_number());
  auto r = cliente->sbRest("PATCH", tablas::comando(tablas::idTexto(espera[0]["id"])),
                           json{{"hecho", true}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(leer(tablas::comandosEnEspera({"p1"})).empty());
}

TEST_F(TablasEnLaNube, PublicarImpresorasEsUnUpsert) {
  json filas = json::array({{{"id", "p1"},
                             {"user_id", usuario.id},
                             {"nombre", "Uno"},
                             {"estado", {{"estado", "libre"}}}},
                            {{"id", "p2"},
                             {"user_id", usuario.id},
                             {"nombre", "Dos"},
                             {"estado", {{"estado", "libre"}}}}});
  for (int i = 0; i < 2; i++) {
    filas[0]["estado"]["estado"] = i == 0 ? "libre" : "imprimiendo";
    auto r = cliente->sbRest("POST", tablas::publicarImpresoras(), filas, tablas::kPreferUpsert);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  json t = nube.filas("impresoras");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["estado"]["estado"], "imprimiendo");  // JSON guardado como JSON

  auto r = cliente->sbRest("DELETE", tablas::impresora("p2"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(nube.filas("impresoras").size(), 1u);

  r = cliente->sbRest(
      "POST", tablas::guardarKit(),
      json{{"user_id", usuario.id}, {"data", {{"fila", json::array()}}}, {"updated_at", nowISO()}},
      tablas::kPreferUpsert);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(leer(tablas::leerKit(usuario.id)).at(0), (json{{"data", {{"fila", json::array()}}}}));
}
