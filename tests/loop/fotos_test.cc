// Fotos de la cámara publicadas en la nube: a pedido y automáticas mientras se imprime.
#include "ayuda/entorno.h"
#include "banco.h"

namespace {

using banco::Banco;
using banco::json;
using namespace std::chrono_literals;

class Fotos : public Banco {
 protected:
  void SetUp() override {
    Banco::SetUp();
    nube.crearBalde("camara");
    imp = &agregarKlipper("imp-1", "Impresora 1");
    taller().camara = [this](const Printer& p) {
      ++capturas;
      if (falla) return Resultado<std::string>::fallo("La cámara no contestó con una foto");
      return Resultado<std::string>::bien("\xFF\xD8\xFF foto de " + p.id);
    };
  }

  // Un ciclo y las fotos que lanzó.
  int cicloCapturas() {
    int antes = capturas;
    taller().tick();
    taller().esperarTareas();
    return capturas - antes;
  }

  std::string objeto() { return usuario.id + "/imp-1.jpg"; }

  ayuda::VariableTemporal camSeg{"QUOBEL_CAM_SEG", std::nullopt};
  sim::Impresora* imp = nullptr;
  std::atomic<int> capturas{0};
  std::atomic<bool> falla{false};
};

TEST_F(Fotos, SubeLaFotoConSuNombreYTipo) {
  Printer p = impresora("imp-1");
  ASSERT_TRUE(taller().subirFoto(p, "así quedó").ok());
  auto a = nube.archivo("camara", objeto());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes, "\xFF\xD8\xFF foto de imp-1");
  EXPECT_EQ(a->tipo, "image/jpeg");
  Live l = taller().copiaLive("imp-1");
  EXPECT_FALSE(l.FotoT.empty());
  EXPECT_EQ(l.FotoErr, "");
  EXPECT_TRUE(banco::enRegistro("Impresora 1: foto de la cámara (así quedó)"));

  // Sale en la fila publicada.
  taller().tick();
  EXPECT_EQ(nube.fila("impresoras", "imp-1").value()["estado"]["foto_t"], l.FotoT);
}

TEST_F(Fotos, SinCuentaNoSeIntenta) {
  {
    std::shared_ptr<Live> l = taller().live("imp-1");
    std::lock_guard<std::mutex> g(taller().liveMu);
    l->FotoErr = "anterior";
  }
  {
    std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
    puente->ctx.cfg.session.reset();
  }
  Error e = taller().subirFoto(impresora("imp-1"), "");
  EXPECT_EQ(e.error(), "Entra con tu cuenta para ver la cámara desde fuera");
  EXPECT_EQ(capturas, 0);
  EXPECT_EQ(taller().copiaLive("imp-1").FotoErr, "anterior");
}

TEST_F(Fotos, CapturaLentaFallaConSuEtiqueta) {
  taller().limites.foto = 100ms;
  taller().camara = [](const Printer&) {
    std::this_thread::sleep_for(500ms);
    return Resultado<std::string>::bien("tarde");
  };
  Error e = taller().subirFoto(impresora("imp-1"), "");
  EXPECT_EQ(e.error(), "La cámara tardó demasiado");
  EXPECT_EQ(taller().copiaLive("imp-1").FotoErr, "La cámara tardó demasiado");
}

TEST_F(Fotos, AutomaticasSoloMientrasImprimeYConSuIntervalo) {
  EXPECT_EQ(cicloCapturas(), 0);  // libre: nada
  imp->imprimir("pieza.gcode");
  ::setenv("QUOBEL_CAM_SEG", "10", 1);
  EXPECT_EQ(cicloCapturas(), 1);  // la primera tras arrancar, enseguida
  adelantar(9999ms);
  EXPECT_EQ(cicloCapturas(), 0);
  adelantar(1ms);
  EXPECT_EQ(cicloCapturas(), 1);
  imp->pausar();
  adelantar(10s);
  EXPECT_EQ(cicloCapturas(), 1);  // pausada también

  // Un valor inválido vuelve a los 60 s.
  ::setenv("QUOBEL_CAM_SEG", "cero", 1);
  adelantar(30s);
  EXPECT_EQ(cicloCapturas(), 0);
  adelantar(30s);
  EXPECT_EQ(cicloCapturas(), 1);
}

TEST_F(Fotos, TrasUnaFallaLasAutomaticasEsperanDiezMinutos) {
  imp->imprimir("pieza.gcode");
  falla = true;
  EXPECT_EQ(cicloCapturas(), 1);
  EXPECT_EQ(taller().copiaLive("imp-1").FotoErr, "La cámara no contestó con una foto");
  adelantar(5min);
  EXPECT_EQ(cicloCapturas(), 0);
  adelantar(5min);
  EXPECT_EQ(cicloCapturas(), 1);  // se vuelve a intentar (y vuelve a fallar)

  // Una foto pedida desde la web se intenta igual, y al salir bien levanta la pausa.
  falla = false;
  adelantar(1min);
  nube.insertar("comandos",
                json{{"id", 1}, {"impresora_id", "imp-1"}, {"accion", "foto"}, {"hecho", false}},
                usuario.id);
  EXPECT_EQ(cicloCapturas(), 1);
  EXPECT_TRUE(nube.archivo("camara", objeto()));
  EXPECT_EQ(taller().copiaLive("imp-1").FotoErr, "");
  EXPECT_TRUE(banco::enRegistro("Impresora 1: foto de la cámara (la pidieron desde la web)"));
  adelantar(1min);
  EXPECT_EQ(cicloCapturas(), 1);
}

TEST_F(Fotos, SubidaFallidaNoCuentaComoFallaDeCaptura) {
  imp->imprimir("pieza.gcode");
  sim::Falla f;
  f.ruta = "storage";
  f.status = 500;
  f.cuerpo = "roto";
  nube.agregarFalla(f);
  EXPECT_EQ(cicloCapturas(), 1);
  EXPECT_EQ(taller().copiaLive("imp-1").FotoErr, "No se pudo subir la foto (500): roto");
  // La captura sí salió: el intervalo corre desde ella y no hay pausa de diez minutos.
  adelantar(30s);
  EXPECT_EQ(cicloCapturas(), 0);
  adelantar(30s);
  EXPECT_EQ(cicloCapturas(), 1);
  EXPECT_EQ(taller().copiaLive("imp-1").FotoErr, "");
}

TEST_F(Fotos, FotoDeLaWebQueFallaSeAnota) {
  falla = true;
  nube.insertar("comandos",
                json{{"id", 2}, {"impresora_id", "imp-1"}, {"accion", "foto"}, {"hecho", false}},
                usuario.id);
  EXPECT_EQ(cicloCapturas(), 1);
  EXPECT_EQ(nube.fila("comandos", 2).value()["hecho"], true);
  EXPECT_TRUE(banco::enRegistro(
      "Impresora 1: no se pudo tomar la foto: La cámara no contestó con una foto"));
}

}  // namespace
