// Lo que otras pruebas y el demo esperan de las impresoras simuladas.
#include "sim/impresoras/impresoras.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "ayuda.h"
#include "drivers/driver.h"
#include "drivers/moonraker.h"

extern char** environ;

namespace {

template <typename F>
bool hasta(F cond, std::chrono::milliseconds limite) {
  auto fin = std::chrono::steady_clock::now() + limite;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ImpresoraSimulada, LaImpresionAvanzaConElRelojYTerminaSola) {
  sim::Moonraker s;
  ASSERT_TRUE(s.start());
  s.duracion(400ms);
  ASSERT_TRUE(s.imprimir("a.gcode"));
  EXPECT_FALSE(s.imprimir("b.gcode"));  // una a la vez
  ASSERT_TRUE(hasta([&] { return s.estado().progreso > 0.2; }, 3s));
  sim::Foto f = s.estado();
  EXPECT_EQ(f.fase, sim::Fase::imprimiendo);
  EXPECT_GT(f.restante, 0);
  EXPECT_EQ(f.trabajo, 1);
  ASSERT_TRUE(hasta([&] { return s.fase() == sim::Fase::terminado; }, 3s));
  EXPECT_EQ(s.estado().progreso, 1);
  EXPECT_EQ(s.estado().restante, 0);

  auto r = Moonraker(s.impresora(), limitesPrueba()).Status();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.valor().Estado, "terminado");
  EXPECT_EQ(r.valor().Fin, "complete");
  EXPECT_EQ(r.valor().Progreso, 1);

  ASSERT_TRUE(s.imprimir("b.gcode"));
  EXPECT_EQ(s.estado().trabajo, 2);
}

TEST(ImpresoraSimulada, PausaCongelaYCancelarTermina) {
  sim::OctoPrint s;
  s.duracion(100s);
  ASSERT_TRUE(s.imprimir("a.gcode"));
  s.fijarProgreso(0.3);
  ASSERT_TRUE(s.pausar());
  EXPECT_FALSE(s.pausar());
  double p = s.estado().progreso;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(s.estado().progreso, p);
  ASSERT_TRUE(s.reanudar());
  ASSERT_TRUE(s.cancelar());
  EXPECT_EQ(s.fase(), sim::Fase::cancelado);
  EXPECT_FALSE(s.reanudar());
  s.terminar(sim::Fase::error, "boquilla tapada");
  EXPECT_EQ(s.estado().mensaje, "boquilla tapada");
  s.fijarFase(sim::Fase::libre);
  EXPECT_EQ(s.estado().archivo, "");
}

TEST(ImpresoraSimulada, DejaDeEscucharYVuelveEnElMismoPuerto) {
  sim::PrusaLink s;
  ASSERT_TRUE(s.start());
  int puerto = s.port();
  ASSERT_TRUE(s.rechazar(true));
  auto r = request("GET", s.url() + "/api/v1/status", {}, std::nullopt, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("No se pudo conectar"), std::string::npos);
  ASSERT_TRUE(s.rechazar(false));
  EXPECT_EQ(s.port(), puerto);
  r = request("GET", s.url() + "/api/v1/status", {}, std::nullopt, 2s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.valor().Status, 200);
}

TEST(ImpresoraSimulada, LentaColgadaYStopQueNoEspera) {
  sim::Moonraker s;
  ASSERT_TRUE(s.start());
  s.lento(300ms);
  EXPECT_FALSE(request("GET", s.url() + "/server/info", {}, std::nullopt, 100ms).ok());
  EXPECT_TRUE(request("GET", s.url() + "/server/info", {}, std::nullopt, 3s).ok());
  s.lento(0ms);

  s.colgar(true);
  Resultado<Resp> tarde = Resultado<Resp>::fallo("");
  std::thread t([&] { tarde = request("GET", s.url() + "/server/info", {}, std::nullopt, 30s); });
  ASSERT_TRUE(s.waitFor([](const sim::Recibida& r) { return r.camino == "/server/info"; }, 3s));
  EXPECT_FALSE(s.waitFor([](const sim::Recibida& r) { return r.camino == "/nunca"; }, 50ms));
  s.stop();  // despierta la petición colgada en vez de esperarla
  t.join();
  EXPECT_TRUE(!tarde.ok() || tarde.valor().Status == 503);
}

TEST(ImpresoraSimulada, BasuraYStatusFijo) {
  sim::OctoPrint s;
  ASSERT_TRUE(s.start());
  s.basura(true);
  auto r = request("GET", s.url() + "/api/job", {}, std::nullopt, 2s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.valor().Status, 200);
  EXPECT_FALSE(nlohmann::json::accept(r.valor().Body));
  s.forzarStatus(502, "Bad Gateway");
  r = request("GET", s.url() + "/api/job", {}, std::nullopt, 2s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.valor().Status, 502);
  s.sinFallas();
  r = request("GET", s.url() + "/api/job", {}, std::nullopt, 2s);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(nlohmann::json::accept(r.valor().Body));
}

// El programa del demo: una impresora de cada familia a la que un driver del puente se conecta.
TEST(ProgramaSimImpresoras, ArrancaLasTresYContesta) {
  std::string exe = std::string(QUOBEL_COMPILADO) + "/sim/quobel-sim-impresoras";
  int tubo[2];
  ASSERT_EQ(pipe(tubo), 0);
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_adddup2(&acciones, tubo[1], 1);
  posix_spawn_file_actions_addclose(&acciones, tubo[0]);
  std::vector<std::string> args = {exe, "--clave", "k9", "--contrasena", "pw", "--duracion", "30"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &acciones, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&acciones);
  close(tubo[1]);

  std::string salida;
  auto fin = std::chrono::steady_clock::now() + 10s;
  while (std::count(salida.begin(), salida.end(), '\n') < 3 &&
         std::chrono::steady_clock::now() < fin) {
    pollfd p{tubo[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(tubo[0], buf, sizeof buf);
    if (n <= 0) break;
    salida.append(buf, static_cast<size_t>(n));
  }
  close(tubo[0]);

  std::istringstream lineas(salida);
  std::string tipo;
  int puerto = 0, vistas = 0;
  while (lineas >> tipo >> puerto) {
    SCOPED_TRACE(tipo);
    Printer p;
    p.id = tipo;
    p.tipo = tipo;
    p.host = "127.0.0.1";
    p.port = puerto;
    p.key = tipo == "prusalink" ? "" : "k9";
    p.pass = "pw";
    auto d = crearDriver(p);
    ASSERT_NE(d, nullptr);
    auto r = d->Status();
    EXPECT_TRUE(r.ok()) << r.error();
    vistas++;
  }
  kill(pid, SIGTERM);
  int estado = 0;
  waitpid(pid, &estado, 0);
  EXPECT_EQ(vistas, 3) << salida;
}

}  // namespace
