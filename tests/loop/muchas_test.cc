// Un taller de cientos de Klipper: sanas, lentas, mudas, que rechazan y que aparecen y
// desaparecen, consultadas ciclo tras ciclo. Con el caché de conexiones de libcurl compartido
// entre hilos, este escenario corrompía el montón en menos de un minuto.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ayuda/carpeta.h"
#include "ayuda/esperar.h"
#include "cloud/nube.h"
#include "core/ajustes.h"
#include "core/contexto.h"
#include "core/tarea.h"
#include "drivers/driver.h"
#include "loop/taller.h"
#include "sim/muchas/muchas.h"

namespace {

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

int64_t hilosDelProceso() {
  std::ifstream f("/proc/self/status");
  std::string l;
  while (std::getline(f, l))
    if (l.rfind("Threads:", 0) == 0) return std::stoll(l.substr(8));
  return -1;
}

sim::ModoMuchas modoDe(int i) {
  switch (i % 25) {
    case 3:
      return sim::ModoMuchas::muda;
    case 8:
      return sim::ModoMuchas::lenta;
    case 13:
      return sim::ModoMuchas::rechaza;
    default:
      return sim::ModoMuchas::sana;
  }
}

TEST(MuchasImpresoras, QuinientasConsultadasCicloTrasCicloSinPerderNinguna) {
  constexpr int kImpresoras = 500;
  // Más corto en el CI; QUOBEL_MUCHAS_SEGUNDOS lo alarga para buscar fallas raras.
  const char* s = std::getenv("QUOBEL_MUCHAS_SEGUNDOS");
  const auto duracion = std::chrono::seconds(s != nullptr ? std::atoi(s) : 20);

  sim::Muchas sims;
  ASSERT_TRUE(sims.start(kImpresoras, 1500ms));
  ayuda::CarpetaTemporal carpeta;
  Contexto ctx(ajustesCon(carpeta.ruta()));
  {
    std::lock_guard<std::mutex> g(ctx.cfgMu);
    for (int i = 0; i < kImpresoras; ++i) {
      sims.modo(i, modoDe(i));
      ctx.cfg.printers.push_back(sims.impresora(i));
    }
  }
  Nube nube(ctx);
  Conexiones conexiones;
  Taller taller(ctx, nube, conexiones);
  taller.limites.estado = 3000ms;
  taller.limites.esperaCiclo = 500ms;

  int64_t hilosMax = 0;
  const auto fin = Reloj::now() + duracion;
  for (int ciclo = 0; Reloj::now() < fin; ++ciclo) {
    // Las que aparecen y desaparecen: un 4 % se apaga y se prende cada pocos ciclos.
    if (ciclo % 3 == 0)
      for (int i = 17; i < kImpresoras; i += 25)
        sims.modo(i, ciclo % 6 == 0 ? sim::ModoMuchas::rechaza : sim::ModoMuchas::sana);
    taller.tick();
    hilosMax = std::max(hilosMax, hilosDelProceso());
    std::this_thread::sleep_for(200ms);
  }
  for (int i = 17; i < kImpresoras; i += 25) sims.modo(i, sim::ModoMuchas::sana);
  // Un último par de ciclos con todas en su modo final, hasta que cada una diga lo suyo.
  ASSERT_TRUE(ayuda::esperarQue(
      [&] {
        taller.tick();
        for (int i = 0; i < kImpresoras; ++i) {
          const Live l = taller.copiaLive(sims.impresora(i).id);
          const bool contesta =
              modoDe(i) == sim::ModoMuchas::sana || modoDe(i) == sim::ModoMuchas::lenta;
          if (contesta != (l.St.Estado != estado::desconectada)) return false;
        }
        return true;
      },
      60s));

  for (int i = 0; i < kImpresoras; ++i) {
    SCOPED_TRACE(i);
    const Live l = taller.copiaLive(sims.impresora(i).id);
    switch (modoDe(i)) {
      case sim::ModoMuchas::sana:
      case sim::ModoMuchas::lenta:
        EXPECT_GT(sims.contestadas(i), 0);
        EXPECT_TRUE(l.St.Estado == estado::imprimiendo || l.St.Estado == estado::terminado)
            << l.St.Estado;
        EXPECT_TRUE(l.Err.empty()) << l.Err;
        break;
      case sim::ModoMuchas::muda:
        EXPECT_EQ(l.St.Estado, estado::desconectada);
        EXPECT_FALSE(l.Err.empty());
        break;
      case sim::ModoMuchas::rechaza:
        EXPECT_EQ(l.St.Estado, estado::desconectada);
        EXPECT_NE(l.Err.find("No se pudo conectar"), std::string::npos) << l.Err;
        break;
    }
  }
  // Los hilos no crecen con las impresoras: el principal, el del simulador, el bucle HTTP y las
  // colas con su tope (las consultas HTTP no usan ninguna).
  const int64_t tope = 3 + colaEstado().maxHilos() + colaGeneral().maxHilos() +
                       colaEnvios().maxHilos() + colaCamaras().maxHilos();
  EXPECT_LE(hilosMax, tope);
  RecordProperty("hilos_max", static_cast<int>(hilosMax));
}

}  // namespace
