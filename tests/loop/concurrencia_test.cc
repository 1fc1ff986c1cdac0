// Ciclos, lecturas del panel, comandos locales y fotos a la vez: sin carreras ni bloqueos.
// Se corre con los sanitizadores (ASan/UBSan, y TSan cuando se compila con él).
#include "banco.h"
#include "loop/uso.h"

namespace {

using banco::Banco;
using banco::json;
using namespace std::chrono_literals;

class Concurrencia : public Banco {};

TEST_F(Concurrencia, CiclosPanelYComandosALaVez) {
  sim::Impresora& s1 = agregarKlipper("imp-1", "Impresora 1");
  agregarKlipper("imp-2", "Impresora 2");
  s1.imprimir("pieza.gcode");
  trabajo("t1", "imp-1", "imprimiendo", json{{"gramos", {10}}});
  trabajo("t2", "imp-2", "pendiente");
  taller().camara = [](const Printer&) { return Resultado<std::string>::bien("\xFF\xD8\xFF"); };
  // Un despacho que pone un trabajo, como el de verdad.
  taller().despachar = [this](const Printer& p, const json& fila, std::shared_ptr<Live> l) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard<std::mutex> g(taller().liveMu);
    Job j;
    j.ID = fila.value("id", "");
    j.Nombre = "Pieza";
    j.Sent = reloj.load();
    l->Job = j;
    (void)p;
  };
  for (int i = 1; i <= 10; ++i)
    nube.insertar("comandos",
                  json{{"id", i},
                       {"impresora_id", i % 2 ? "imp-1" : "imp-2"},
                       {"accion", i % 3 ? "pausar" : "cama_lista"},
                       {"hecho", false}},
                  usuario.id);

  std::atomic<bool> parar{false};
  std::atomic<int> ciclos{0}, lecturas{0}, ordenes{0};
  std::vector<std::thread> hilos;
  hilos.emplace_back([&] {
    while (!parar) {
      taller().tick();
      reloj += 4000;
      ++ciclos;
    }
  });
  hilos.emplace_back([&] {  // otro reloj que dispara ticks que deben descartarse
    while (!parar) {
      taller().tick();
      std::this_thread::sleep_for(1ms);
    }
  });
  hilos.emplace_back([&] {  // lo que lee el panel cada 3 s, sin pausa
    while (!parar) {
      for (const Printer& p : puente->ctx.printers()) {
        Live l = taller().copiaLive(p.id);
        Uso u = usoDe(puente->ctx, p.id);
        (void)l;
        (void)u;
      }
      (void)taller().cloudErr();
      (void)logLineas();
      ++lecturas;
    }
  });
  hilos.emplace_back([&] {
    const char* acciones[] = {"pausar", "reanudar", "cama_lista", "foto"};
    int i = 0;
    while (!parar) {
      (void)taller().cmdLocal(i % 2 ? "imp-1" : "imp-2", acciones[i % 4]);
      ++i;
      ++ordenes;
    }
  });
  hilos.emplace_back([&] {
    while (!parar) {
      (void)taller().subirFoto(impresora("imp-1"), "");
      s1.fijarFase(s1.fase() == sim::Fase::libre ? sim::Fase::imprimiendo : sim::Fase::libre);
    }
  });

  // Que cada hilo avance: si alguno se traba, la espera vence y la prueba falla.
  EXPECT_TRUE(
      ayuda::esperarQue([&] { return ciclos >= 15 && lecturas >= 15 && ordenes >= 15; }, 60s));
  parar = true;
  for (auto& h : hilos) h.join();
  taller().esperarTareas();
  // Todos los comandos de la web se cerraron.
  for (const json& f : nube.filas("comandos")) EXPECT_EQ(f["hecho"], true) << f.dump();
}

}  // namespace
