// La atención del panel: pocos hilos para muchas conexiones que siguen abiertas, las rutas lentas
// apartadas de las rápidas, y "/api/estado" servido desde bytes armados que siguen al estado y
// pasan por la misma guardia.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ayuda/cliente_http.h"
#include "ayuda/esperar.h"
#include "ayuda/panel_prueba.h"
#include "core/log.h"
#include "panel/servidor.h"

namespace {

using ayuda::ConexionViva;
using ayuda::RespuestaHttp;
using nlohmann::json;

std::string getEstado(int puerto, const std::string& host = "",
                      const std::string& extra = "X-Quobel: 1\r\n") {
  return "GET /api/estado HTTP/1.1\r\nHost: " +
         (host.empty() ? "localhost:" + std::to_string(puerto) : host) + "\r\n" + extra + "\r\n";
}

// Un manejador que se queda esperando hasta que la prueba abre la compuerta.
struct Compuerta {
  std::mutex mu;
  std::condition_variable cv;
  bool abierta = false;
  int esperando = 0;

  void esperar() {
    std::unique_lock<std::mutex> l(mu);
    ++esperando;
    cv.notify_all();
    cv.wait(l, [&] { return abierta; });
  }
  int cuantos() {
    std::lock_guard<std::mutex> l(mu);
    return esperando;
  }
  void abrir() {
    std::lock_guard<std::mutex> l(mu);
    abierta = true;
    cv.notify_all();
  }
};

TEST(AtencionDelPanel, MuchasConexionesAbiertasConPocosHilos) {
  ayuda::PanelDePrueba p;
  ASSERT_GT(p.puerto, 0);

  // Una sola conexión sirve varios pedidos seguidos.
  {
    ConexionViva c(p.puerto);
    for (int i = 0; i < 5; ++i) {
      RespuestaHttp r = c.pedir(getEstado(p.puerto));
      ASSERT_EQ(r.status, 200) << r.cruda;
      EXPECT_FALSE(r.cerrada);
      EXPECT_NE(r.cabecera("Connection"), "close");
    }
  }

  // Más clientes que hilos, cada uno con su conexión abierta. Una conexión ociosa puede soltar su
  // hilo para otra: el cliente vuelve a conectarse, como un navegador.
  constexpr int kClientes = 3 * kHilosPanel;
  constexpr int kPedidos = 8;
  std::atomic<int> bien{0}, mal{0};
  std::vector<std::thread> clientes;
  for (int i = 0; i < kClientes; ++i) {
    clientes.emplace_back([&] {
      auto c = std::make_unique<ConexionViva>(p.puerto);
      for (int k = 0; k < kPedidos; ++k) {
        RespuestaHttp r = c->pedir(getEstado(p.puerto));
        if (r.status == 0 && r.cerrada) {
          c = std::make_unique<ConexionViva>(p.puerto);
          r = c->pedir(getEstado(p.puerto));
        }
        if (r.status == 200 && !json::parse(r.cuerpo, nullptr, false).is_discarded()) {
          ++bien;
        } else {
          ++mal;
        }
      }
    });
  }
  for (std::thread& t : clientes) t.join();
  EXPECT_EQ(bien, kClientes * kPedidos);
  EXPECT_EQ(mal, 0);
  EXPECT_GE(p.panel->picoHilos(), 2);
  EXPECT_LE(p.panel->picoHilos(), kHilosPanel);
}

TEST(AtencionDelPanel, LasRutasLentasNoTrabanElEstado) {
  ayuda::PanelDePrueba p;
  ASSERT_GT(p.puerto, 0);
  auto c = std::make_shared<Compuerta>();
  // La búsqueda en la red es una de las rutas lentas.
  p.panel->ruta("/api/buscar", [c](const httplib::Request&, httplib::Response& res, const json&) {
    c->esperar();
    responder(res, 200, {{"encontradas", json::array()}});
    return Error::bien();
  });
  std::atomic<int> bien{0};
  std::vector<std::thread> lentas;
  for (int i = 0; i < kLentasPanel; ++i)
    lentas.emplace_back([&] {
      if (p.api("/api/buscar").status == 200) ++bien;
    });
  bool todas = ayuda::esperarQue([&] { return c->cuantos() == kLentasPanel; });

  // Una más contesta "ocupado" enseguida, y las rápidas siguen, también varias a la vez.
  RespuestaHttp otra = p.api("/api/buscar");
  std::atomic<int> estados{0};
  std::vector<std::thread> rapidas;
  for (int i = 0; i < kHilosPanel; ++i)
    rapidas.emplace_back([&] {
      ConexionViva v(p.puerto);
      for (int k = 0; k < 3; ++k)
        if (v.pedir(getEstado(p.puerto)).status == 200) ++estados;
    });
  for (std::thread& t : rapidas) t.join();
  c->abrir();
  for (std::thread& t : lentas) t.join();

  EXPECT_TRUE(todas);
  EXPECT_EQ(otra.status, 503);
  EXPECT_NE(otra.cuerpo.find("ocupado"), std::string::npos) << otra.cuerpo;
  EXPECT_EQ(estados, 3 * kHilosPanel);
  EXPECT_EQ(bien, kLentasPanel);
  // Con los lugares libres otra vez, la ruta lenta vuelve a atender.
  std::thread ultima([&] { EXPECT_EQ(p.api("/api/buscar").status, 200); });
  ultima.join();
}

TEST(AtencionDelPanel, LosBytesDelEstadoSiguenAlEstado) {
  ayuda::PanelDePrueba p;
  ASSERT_GT(p.puerto, 0);
  {
    std::lock_guard<std::mutex> l(p.puente->ctx.cfgMu);
    Printer impresora;
    impresora.id = "imp-1";
    impresora.nombre = "Primera";
    impresora.tipo = "klipper";
    impresora.host = "127.0.0.1:9";
    p.puente->ctx.cfg.printers.push_back(impresora);
  }
  p.panel->invalidar();
  ConexionViva c(p.puerto);
  auto leer = [&] {
    RespuestaHttp r = c.pedir(getEstado(p.puerto));
    EXPECT_EQ(r.status, 200);
    return json::parse(r.cuerpo, nullptr, false);
  };
  json antes = leer();
  ASSERT_EQ(antes["printers"].size(), 1u);
  EXPECT_EQ(antes["printers"][0]["nombre"], "Primera");

  // Una acción del panel se ve en la lectura que la sigue.
  EXPECT_EQ(p.api("/api/editar", R"({"id": "imp-1", "nombre": "Renombrada"})").status, 200);
  EXPECT_EQ(leer()["printers"][0]["nombre"], "Renombrada");

  // Una línea nueva del registro, también.
  logf("línea de la prueba de la foto");
  json conLinea = leer();
  ASSERT_FALSE(conLinea["log"].empty());
  EXPECT_NE(conLinea["log"].back().get<std::string>().find("línea de la prueba de la foto"),
            std::string::npos);

  // Un fin de ciclo avisa: lo que cambió el ciclo se ve en la lectura siguiente.
  auto ponerEstado = [&](const std::string& palabra) {
    std::shared_ptr<Live> l = p.puente->taller.live("imp-1");
    std::lock_guard<std::mutex> g(p.puente->taller.liveMu);
    l->St.Estado = palabra;
  };
  ponerEstado("imprimiendo");
  p.panel->invalidar();
  EXPECT_EQ(leer()["printers"][0]["estado"], "imprimiendo");

  // Sin aviso (una consulta que terminó en el fondo), se ve a más tardar en el refresco siguiente.
  ponerEstado("pausado");
  EXPECT_TRUE(ayuda::esperarQue([&] { return leer()["printers"][0]["estado"] == "pausado"; }));
}

TEST(AtencionDelPanel, LaGuardiaValeParaLosBytesArmados) {
  ayuda::PanelDePrueba p;
  ASSERT_GT(p.puerto, 0);
  ConexionViva c(p.puerto);
  ASSERT_EQ(c.pedir(getEstado(p.puerto)).status, 200);

  // En la misma conexión, ya con los bytes armados, cada pedido pasa por la guardia.
  struct Caso {
    const char* que;
    std::string host;
    std::string extra;
    int status;
    const char* error;
  };
  const Caso casos[] = {
      {"otro host", "ejemplo.com", "X-Quobel: 1\r\n", 403, "Solo desde esta compu"},
      {"host en mayúsculas", "LOCALHOST", "X-Quobel: 1\r\n", 403, "Solo desde esta compu"},
      {"sin X-Quobel", "", "Origin: http://ejemplo.com\r\n", 403, "Petición no permitida"},
      {"X-Quobel distinto", "", "X-Quobel: true\r\n", 403, "Petición no permitida"},
  };
  for (const Caso& k : casos) {
    SCOPED_TRACE(k.que);
    RespuestaHttp r = c.pedir(getEstado(p.puerto, k.host, k.extra));
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(json::parse(r.cuerpo, nullptr, false).value("error", ""), k.error);
    EXPECT_EQ(r.cuerpo.find("printers"), std::string::npos);
  }
  // El permiso previo de otro origen tampoco se da.
  RespuestaHttp previo = c.pedir(
      "OPTIONS /api/estado HTTP/1.1\r\nHost: localhost\r\n"
      "Origin: http://ejemplo.com\r\n"
      "Access-Control-Request-Headers: x-quobel\r\n\r\n");
  EXPECT_EQ(previo.status, 403);
  EXPECT_EQ(previo.cuantas("Access-Control-Allow-Origin"), 0u);

  // Un pedido escondido en un cuerpo que nadie leyó no se atiende: la conexión se cierra.
  const std::string escondido = getEstado(p.puerto);
  ConexionViva d(p.puerto);
  RespuestaHttp ajeno = d.pedir(
      "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
      "Content-Length: " +
      std::to_string(escondido.size()) + "\r\n\r\n" + escondido);
  EXPECT_EQ(ajeno.status, 404);
  EXPECT_EQ(ajeno.cabecera("Connection"), "close");
  EXPECT_TRUE(d.cierraSinMas());
}

}  // namespace
