// La vista en vivo de la cámara ("/camara") contra impresoras simuladas, por HTTP real.
#include "photos/camara.h"
#include "mesa.h"

namespace {

using mesa::json;
using namespace std::chrono_literals;

class Camara : public mesa::Mesa {
 protected:
  void SetUp() override {
    Mesa::SetUp();
    puente->taller.camara = fotoCamara;
  }

  ayuda::RespuestaHttp camara(const std::string& consulta) {
    return ayuda::pedir(puerto, "GET", "/camara" + consulta);
  }

  static int llegadasFoto(const sim::Impresora& s) {
    int n = 0;
    for (const sim::Recibida& x : s.recibidas()) n += x.camino == "/webcam/";
    return n;
  }

  static std::string error(const ayuda::RespuestaHttp& r) {
    json j = json::parse(r.cuerpo, nullptr, false);
    return j.is_object() ? j.value("error", std::string()) : std::string();
  }
};

TEST_F(Camara, CadaVistaEsUnaFotoNuevaDeLaImpresora) {
  for (const char* tipo : {"klipper", "octoprint"}) {
    SCOPED_TRACE(tipo);
    sim::Impresora& s = simulador(tipo);
    std::string id = agregar(s, std::string("Con cámara ") + tipo);
    s.imprimir("pieza.gcode");
    s.fijarProgreso(0.5);
    for (int vez = 0; vez < 2; ++vez) {
      ayuda::RespuestaHttp r = camara("?id=" + id);
      ASSERT_EQ(r.status, 200) << r.cuerpo;
      EXPECT_EQ(r.cabecera("Content-Type"), "image/jpeg");
      EXPECT_EQ(r.cabecera("Cache-Control"), "no-store");
      EXPECT_EQ(r.cuantas("X-Frame-Options"), 0u);
      EXPECT_TRUE(jpegCompleta(r.cuerpo));
    }
    EXPECT_EQ(llegadasFoto(s), 2);
  }
}

TEST_F(Camara, SinImpresoraOSinCamaraLoDice) {
  sim::Impresora& prusa = simulador("prusalink");
  std::string id = agregar(prusa, "Prusa");
  struct Caso {
    std::string consulta;
    int status;
    std::string error;
  };
  const Caso casos[] = {
      {"", 404, "No encontré esa impresora"},
      {"?id=", 404, "No encontré esa impresora"},
      {"?id=no-existe", 404, "No encontré esa impresora"},
      {"?id=" + id, 502, "Esta impresora no comparte su cámara con la app"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.consulta);
    ayuda::RespuestaHttp r = camara(c.consulta);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error(r), c.error);
  }
}

TEST_F(Camara, UnaCamaraQueNoContestaDa502AlVencerElLimite) {
  puente->taller.limites.foto = 300ms;
  sim::Impresora& s = simulador("klipper");
  std::string id = agregar(s, "Colgada");
  s.colgar(true);
  ayuda::RespuestaHttp r = camara("?id=" + id);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(error(r), "La cámara tardó demasiado");
  s.colgar(false);
}

// La última foto automática se sirve tal cual, sin pedirle otra a la cámara, y el estado dice
// de cuándo es.
TEST_F(Camara, LaUltimaFotoAutomaticaSinPedirOtra) {
  sim::Impresora& s = simulador("klipper");
  std::string id = agregar(s, "Con foto");
  EXPECT_EQ(camara("?id=" + id + "&ultima=1").status, 404);
  EXPECT_TRUE(entradaDe(id)["fotoCam"].is_null());
  int tomadas = 0;
  puente->taller.camara = [&tomadas](const Printer&) {
    ++tomadas;
    return Resultado<std::string>::bien("\xFF\xD8\xFF foto " + std::to_string(tomadas));
  };
  entrar();
  Printer p;
  for (const Printer& x : puente->ctx.printers())
    if (x.id == id) p = x;
  (void)puente->taller.subirFoto(p, "");
  ASSERT_EQ(tomadas, 1);
  for (int vez = 0; vez < 2; ++vez) {
    ayuda::RespuestaHttp r = camara("?id=" + id + "&ultima=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.cuerpo, "\xFF\xD8\xFF foto 1");
  }
  EXPECT_EQ(tomadas, 1) << "servir la última no toma otra";
  json e = entradaDe(id);
  EXPECT_TRUE(e["fotoCam"].is_number_integer());
  EXPECT_GE(e["fotoCamEdadMs"].get<int64_t>(), 0);
}

}  // namespace
