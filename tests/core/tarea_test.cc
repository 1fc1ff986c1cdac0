#include "core/tarea.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ayuda/esperar.h"
#include "core/ticker.h"
#include "drivers/driver.h"

namespace {

using namespace std::chrono_literals;
using ayuda::esperarQue;

// Una compuerta que la prueba abre cuando quiere; compartida para sobrevivir a tareas tardías.
struct Compuerta {
  std::mutex mu;
  std::condition_variable cv;
  bool abierta = false;
  void abrir() {
    std::lock_guard<std::mutex> l(mu);
    abierta = true;
    cv.notify_all();
  }
  void esperar() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [this] { return abierta; });
  }
};

TEST(LimiteDeTiempo, UnaLlamadaColgadaDaElErrorConLaEtiquetaYSuResultadoTardioSeDescarta) {
  auto compuerta = std::make_shared<Compuerta>();
  auto termino = std::make_shared<std::atomic<bool>>(false);
  Resultado<St> r = withTimeout<St>(
      [compuerta, termino] {
        compuerta->esperar();
        St s;
        s.Estado = "imprimiendo";
        s.Progreso = 0.5;
        termino->store(true);
        return Resultado<St>(s);
      },
      50ms, "Impresora 3");
  // Volvió mientras la llamada sigue colgada: no la esperó.
  EXPECT_FALSE(termino->load());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Impresora 3 tardó demasiado");
  EXPECT_EQ(r.valorO(), St{}) << "un estado en cero";

  // La llamada termina después; su resultado va a un canal que ya nadie lee.
  compuerta->abrir();
  EXPECT_TRUE(esperarQue([&] { return termino->load(); }));
}

TEST(LimiteDeTiempo, DentroDelLimitePasaElValorOElErrorTalCual) {
  Resultado<std::string> bien = withTimeout<std::string>(
      [] { return Resultado<std::string>("\xff\xd8jpeg"); }, 5s, "La cámara");
  ASSERT_TRUE(bien.ok());
  EXPECT_EQ(bien.valor(), "\xff\xd8jpeg");

  Resultado<std::string> mal = withTimeout<std::string>(
      [] { return Resultado<std::string>::fallo("La impresora no tiene cámara."); }, 5s,
      "La cámara");
  ASSERT_FALSE(mal.ok());
  EXPECT_EQ(mal.error(), "La impresora no tiene cámara.");
}

TEST(Ciclos, CorrerSinEsperarNoSeEncimaNiHaceCola) {
  std::mutex tickMu;
  Compuerta compuerta;
  std::atomic<bool> adentro{false};
  std::thread primero([&] {
    EXPECT_TRUE(correrSinEsperar(tickMu, [&] {
      adentro = true;
      compuerta.esperar();
    }));
  });
  ASSERT_TRUE(esperarQue([&] { return adentro.load(); }));

  // Con un ciclo en curso, otro vuelve enseguida sin correr.
  bool corrio = false;
  EXPECT_FALSE(correrSinEsperar(tickMu, [&] { corrio = true; }));
  EXPECT_FALSE(corrio);

  compuerta.abrir();
  primero.join();
  EXPECT_TRUE(correrSinEsperar(tickMu, [&] { corrio = true; }));
  EXPECT_TRUE(corrio);
}

// Lo que ven los tics; compartido con las tareas, que pueden terminar después de la prueba.
struct Cuenta {
  std::mutex tickMu;
  Compuerta primera;
  std::atomic<int> tics{0};
  std::atomic<int> corridas{0};
  std::atomic<int> saltados{0};
  std::atomic<int> dentro{0};
  std::atomic<int> maxDentro{0};
  std::atomic<int> enVuelo{0};
};

TEST(Ciclos, ElRelojLanzaCadaTicEnUnaTareaNuevaYLosCiclosLentosHacenSaltarTics) {
  auto c = std::make_shared<Cuenta>();
  {
    Ticker reloj(5ms, [c] {
      ++c->enVuelo;
      ++c->tics;
      bool corrio = correrSinEsperar(c->tickMu, [&] {
        int d = ++c->dentro;
        for (int m = c->maxDentro; d > m && !c->maxDentro.compare_exchange_weak(m, d);) {
        }
        // El primer ciclo es lento: no termina hasta que la prueba vio tics saltados.
        if (++c->corridas == 1) c->primera.esperar();
        --c->dentro;
      });
      if (!corrio) ++c->saltados;
      --c->enVuelo;
    });
    // Los tics siguen llegando mientras el primer ciclo está trabado: el reloj no lo espera.
    ASSERT_TRUE(esperarQue([&] { return c->saltados >= 5; }));
    EXPECT_EQ(c->corridas, 1);
    c->primera.abrir();
    ASSERT_TRUE(esperarQue([&] { return c->corridas >= 3; }));
  }
  // Destruido el reloj no empieza ningún tic más.
  ASSERT_TRUE(esperarQue([&] { return c->enVuelo == 0; }));
  int tics = c->tics;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(c->tics, tics);
  EXPECT_EQ(c->maxDentro, 1) << "dos ciclos no corren nunca a la vez";
  EXPECT_EQ(c->corridas + c->saltados, c->tics);
}

TEST(Ciclos, ElRelojNoDisparaAlCrearseYSeDetieneSinEsperarSuPeriodo) {
  auto tics = std::make_shared<std::atomic<int>>(0);
  auto inicio = std::chrono::steady_clock::now();
  {
    Ticker reloj(std::chrono::hours(1), [tics] { ++*tics; });
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(*tics, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::minutes(1));
}

TEST(Tareas, UnGrupoEsperaATodasYUnaExcepcionNoTumbaElProceso) {
  Grupo g;
  std::atomic<int> hechas{0};
  for (int i = 0; i < 16; ++i) {
    g.lanzar([&hechas, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
      ++hechas;
    });
  }
  g.lanzar([] { throw std::runtime_error("falla adentro"); });
  g.esperar();
  EXPECT_EQ(hechas, 16);
}

}  // namespace
