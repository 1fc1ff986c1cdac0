// Tres puentes de una misma cuenta contra una sola nube, con fallas al azar: cada trabajo se
// imprime una vez, cada comando se cumple una vez y nada queda a medias.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ayuda/carpeta.h"
#include "core/log.h"
#include "core/util.h"
#include "loop/puente.h"
#include "sim/impresoras/impresoras.h"
#include "sim/nube/nube_sim.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kPuentes = 3;
constexpr int kPorPuente = 2;  // impresoras de cada puente
constexpr int kTrabajos = 60;

struct Taller3 {
  ayuda::CarpetaTemporal carpeta;
  std::unique_ptr<Puente> puente;
  std::vector<std::unique_ptr<sim::Moonraker>> sims;
};

// Fallas de las que el puente se repone solo: respuestas perdidas, cortes antes de atender,
// demoras y errores en las lecturas. Cada una toma una sola petición.
sim::Falla fallaAlAzar(std::mt19937& azar) {
  static const char* rutas[] = {"^/rest/v1/trabajos", "^/rest/v1/comandos", "^/rest/v1/pedidos",
                                "^/rest/v1/impresoras", "^/rest/v1/kit"};
  const std::string ruta = rutas[azar() % std::size(rutas)];
  switch (azar() % 4) {
    case 0:
      return sim::Falla{.ruta = ruta, .cortarDespues = true};
    case 1:
      return sim::Falla{.ruta = ruta, .cortar = true};
    case 2:
      return sim::Falla{.ruta = ruta, .demoraMs = 300};
    default:
      return sim::Falla{.metodo = "GET", .ruta = ruta, .status = 503, .cuerpo = "{}"};
  }
}

TEST(TresPuentes, CadaTrabajoUnaVezConFallasAlAzar) {
  // QUOBEL_SEMILLA repite una corrida que falló.
  const char* fija = std::getenv("QUOBEL_SEMILLA");
  const unsigned semilla = fija != nullptr ? static_cast<unsigned>(std::strtoul(fija, nullptr, 10))
                                           : static_cast<unsigned>(::nowMs() % 100000);
  std::printf("semilla de las fallas: %u\n", semilla);
  SCOPED_TRACE("semilla " + std::to_string(semilla));
  std::mt19937 azar(semilla);
  // El registro entero va a un archivo: el anillo en memoria no guarda tantas líneas.
  ayuda::CarpetaTemporal registro;
  logRuta(registro / "registro.log");

  sim::NubeSim nube;
  ASSERT_TRUE(nube.iniciar());
  sim::Usuario usuario = nube.crearUsuario("taller@ejemplo.com", "clave-de-prueba");

  std::vector<std::unique_ptr<Taller3>> talleres;
  std::vector<std::string> imps;
  for (int b = 0; b < kPuentes; ++b) {
    auto t = std::make_unique<Taller3>();
    Ajustes aj = ajustesCon(t->carpeta.ruta());
    aj.sbURL = nube.url();
    aj.sbKey = nube.apiKey();
    t->puente = std::make_unique<Puente>(aj);
    t->puente->ctx.hostName = "compu-" + std::to_string(b);
    t->puente->nube.pausa = [](int64_t) {};
    Taller& tl = t->puente->taller;
    tl.limites.estado = 3000ms;
    tl.limites.refresco = 3000ms;
    tl.limites.pausaRefresco = 0ms;
    tl.cotizar = [](const Printer&, const json&) {};
    tl.camara = [](const Printer&) { return Resultado<std::string>::fallo("Sin cámara"); };
    for (int i = 0; i < kPorPuente; ++i) {
      t->sims.push_back(std::make_unique<sim::Moonraker>());
      ASSERT_TRUE(t->sims.back()->start());
      t->sims.back()->duracion(150ms);
      const std::string id = "imp-" + std::to_string(b) + std::to_string(i);
      imps.push_back(id);
      std::lock_guard<std::mutex> l(t->puente->ctx.cfgMu);
      t->puente->ctx.cfg.printers.push_back(t->sims.back()->impresora(id, "Impresora " + id));
    }
    t->puente->ctx.saveCfg();
    ASSERT_TRUE(t->puente->nube.sbLogin("taller@ejemplo.com", "clave-de-prueba").ok());
    talleres.push_back(std::move(t));
  }

  // Sesenta trabajos repartidos; uno de cada tres es de un pedido que espera su pieza.
  for (int n = 0; n < kTrabajos; ++n) {
    const std::string id = "t" + std::to_string(n);
    const std::string ruta = usuario.id + "/" + id + "/pieza.gcode";
    nube.ponerArchivo("rovuzo", ruta, "G28\nG1 X" + std::to_string(n) + "\n");
    json datos = json::object();
    if (n % 3 == 0) {
      const std::string ped = "P" + std::to_string(n);
      nube.insertar("pedidos",
                    json{{"id", ped}, {"etapa", "imprimiendo"}, {"timeline", json::array()}},
                    usuario.id);
      datos["pedido"] = ped;
    }
    nube.insertar("trabajos",
                  json{{"id", id},
                       {"impresora_id", imps[n % imps.size()]},
                       {"nombre", "Pieza " + id},
                       {"archivo", ruta},
                       {"estado", "pendiente"},
                       {"datos", datos},
                       {"creado", isoDeMs(::nowMs() - 100000 + n)}},
                  usuario.id);
  }

  auto terminados = [&] {
    int n = 0;
    for (const json& f : nube.filas("trabajos"))
      if (f["estado"] == "terminado") ++n;
    return n;
  };
  // La web confirma la cama de cada impresora que quedó ocupada, con un comando a la vez.
  int comandos = 0;
  auto confirmarCamas = [&] {
    for (auto& t : talleres)
      for (const Printer& p : t->puente->ctx.printers()) {
        if (t->puente->taller.copiaLive(p.id).Cama != "ocupada") continue;
        bool abierto = false;
        for (const json& c : nube.filas("comandos"))
          abierto = abierto || (c["impresora_id"] == p.id && c["hecho"] == false);
        if (abierto) continue;
        nube.insertar("comandos",
                      json{{"impresora_id", p.id}, {"accion", "cama_lista"}, {"hecho", false}},
                      usuario.id);
        ++comandos;
      }
  };

  const auto limite = std::chrono::steady_clock::now() + 100s;
  int vuelta = 0;
  while (std::chrono::steady_clock::now() < limite) {
    nube.quitarFallas();
    if (terminados() < kTrabajos && vuelta % 2 == 0) nube.agregarFalla(fallaAlAzar(azar));
    std::vector<std::thread> hilos;
    for (auto& t : talleres) hilos.emplace_back([&t] { t->puente->taller.tick(); });
    for (std::thread& h : hilos) h.join();
    confirmarCamas();
    ++vuelta;
    bool listo = terminados() == kTrabajos;
    for (const json& c : nube.filas("comandos")) listo = listo && c["hecho"] == true;
    for (auto& t : talleres) {
      std::lock_guard<std::mutex> l(t->puente->ctx.cfgMu);
      for (const auto& [id, peds] : t->puente->ctx.cfg.camaPed) listo = listo && peds.empty();
      listo = listo && t->puente->ctx.cfg.cierres.empty();
    }
    if (listo) break;
    std::this_thread::sleep_for(40ms);
  }
  nube.quitarFallas();
  for (auto& t : talleres) t->puente->taller.esperarTareas();

  // Cada trabajo terminado y subido una sola vez a su impresora.
  std::map<std::string, int> subidas;
  for (auto& t : talleres)
    for (auto& s : t->sims)
      for (const sim::Recibida& r : s->recibidas())
        for (const sim::Parte& p : r.partes)
          if (!p.archivo.empty()) ++subidas[p.archivo];
  for (int n = 0; n < kTrabajos; ++n) {
    const std::string id = "t" + std::to_string(n);
    SCOPED_TRACE(id);
    EXPECT_EQ(nube.fila("trabajos", id).value()["estado"], "terminado");
    EXPECT_EQ(subidas["Pieza_" + id + ".gcode"], 1);
  }
  EXPECT_EQ(subidas.size(), static_cast<size_t>(kTrabajos));
  // Cada comando cerrado y cumplido una vez.
  for (const json& c : nube.filas("comandos")) EXPECT_EQ(c["hecho"], true) << c.dump();
  int cumplidos = 0;
  {
    std::istringstream lineas(ayuda::leerArchivo(registro / "registro.log"));
    for (std::string l; std::getline(lineas, l);)
      if (l.find("Impresora imp-") != std::string::npos &&
          l.find(": ya salió la pieza") != std::string::npos)
        ++cumplidos;
  }
  EXPECT_EQ(cumplidos, comandos);
  // Ningún pedido espera: todos listos, ninguna cama guarda uno.
  for (const json& p : nube.filas("pedidos")) EXPECT_EQ(p["etapa"], "listo") << p.dump();
  for (auto& t : talleres) {
    std::lock_guard<std::mutex> l(t->puente->ctx.cfgMu);
    for (const auto& [id, peds] : t->puente->ctx.cfg.camaPed) EXPECT_TRUE(peds.empty()) << id;
  }
  std::printf("vueltas: %d, comandos: %d\n", vuelta, comandos);
  talleres.clear();
  nube.detener();
  logRuta("");
}

}  // namespace
