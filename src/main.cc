// main.cc: solo el cableado del arranque.
//
// Hilos del proceso (ninguno crece con el número de impresoras, salvo los de cada Bambu):
// - el principal: arma todo y se queda bloqueado para siempre;
// - el servidor del panel: a lo sumo 18 hilos (cuáles, en panel/servidor.h);
// - el reloj: cada 3 s lanza tick en una tarea nueva; tickMu hace que los ciclos no se encimen, así
//   que a lo sumo hay un ciclo corriendo y un tic que se salta;
// - el bucle HTTP de las impresoras: las consultas de estado de todas las Klipper, OctoPrint y
//   PrusaLink en un solo hilo (drivers/peticion.h);
// - las colas con tope (core/tarea.h): estado (Bambu) 8, envíos 6, general 8, cámaras 4;
// - una tarea de refresco por comando del ciclo, que el ciclo espera;
// - por cada Bambu con sesión abierta, la lectora y la de pings de su MQTT;
// - durante una búsqueda de impresoras, hasta 64 pruebas y la escucha de anuncios;
// - los trabajadores de withTimeout (la prueba de una impresora nueva, una resolución de nombre
//   de la búsqueda), que pueden seguir después de que su llamador dejó de esperarlos;
// - libcurl resuelve cada nombre (no un IP) que no está en su caché en un hilo propio y corto.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "core/ajustes.h"
#include "core/candado.h"
#include "core/log.h"
#include "core/patrones.h"
#include "core/tarea.h"
#include "core/ticker.h"
#include "loop/puente.h"
#include "panel/servidor.h"
#include "slicing/posproceso.h"

namespace {

// El bucle HTTP guarda una conexión por impresora: con cientos de impresoras, el tope común de
// 1024 archivos abiertos no alcanza. Se sube el propio hasta el que permite el sistema.
void subirTopeDeArchivos() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t quiero = std::min<rlim_t>(lim.rlim_max, 65536);
  if (lim.rlim_cur >= quiero) return;
  lim.rlim_cur = quiero;
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // una conexión cortada no debe tumbar el proceso
  subirTopeDeArchivos();
  patrones();
  Ajustes aj = ajustesDelEntorno();
  const bool modoOrca = argc > 1 && std::string(argv[1]) == "orca";
  // Antes de leer o escribir nada de la carpeta: otro puente con la misma carpeta la pisaría.
  // El modo orca lo llama OrcaSlicer mientras el puente corre, y no la toma.
  if (!modoOrca) {
    crearCarpeta(aj.dataDir);
    if (Error e = tomarCarpeta(aj.dataDir); !e.ok()) {
      std::printf("%s\n", e.error().c_str());
      std::fflush(stdout);
      return 1;
    }
  }
  logRuta(aj.logPath);
  Puente puente(aj);
  puente.ctx.hostName = leerHostName();
  crearCarpeta(aj.tmpDir);

  if (modoOrca) {
    if (argc > 2) {
      orcaMode(puente.ctx, puente.nube, argv[2]);
    } else {
      std::printf("Uso: quobel-taller orca <archivo.gcode>\n");
    }
    std::fflush(stdout);
    return 0;
  }
  bool abrir = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--abrir") abrir = true;

  Panel panel(puente);
  registrarRutas(panel);
  panel.startPanel(abrir);

  // El fin de un ciclo cambia lo que muestra "/api/estado".
  auto ciclo = [&puente, &panel] {
    puente.taller.tick();
    panel.invalidar();
  };
  lanzar(ciclo);
  Ticker reloj(std::chrono::seconds(3), ciclo);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
