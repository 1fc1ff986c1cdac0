// La cámara de las Bambu contra la cámara simulada (TLS, entrada de 80 bytes, cuadros).
#include "photos/bambu.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ayuda/carpeta.h"
#include "photos/camara.h"
#include "sim/bambu/camara.h"

namespace {

using namespace std::chrono_literals;

// A temporary folder and self-signed certificate for the simulated camera. cortos passes two 2 s
// limits so failing cases end quickly.
class CamaraBambu : public ::testing::Test {
 protected:
  ayuda::CarpetaTemporal carpeta;
  sim::Certificado cert = sim::crearCertificado(carpeta.ruta());
  LimitesCamaraBambu cortos{2s, 2s};
};

// Each case starts a fresh simulated camera that accepts "12345678" and plays its scripted frames.
// fotoBambu must return the photo or exactly the expected error.
TEST_F(CamaraBambu, CuadrosYSusFallas) {
  const std::string foto = sim::jpegGris(64, 48);
  // sinFin replaces the JPEG end marker with "xx", so its frames arrive whole but the picture
  // inside is unfinished.
  const std::string sinFin = foto.substr(0, foto.size() - 2) + "xx";
  auto cuadro = [](const std::string& d) {
    return sim::cabeceraCuadro(static_cast<uint32_t>(d.size())) + d;
  };
  struct Caso {
    const char* nombre;
    std::vector<std::string> guion;
    std::string codigo;
    std::string esperado;  // la foto, o el error
  };
  // One unfinished frame followed by a good one still yields the photo. Five unfinished frames
  // make it give up before the sixth.
  const Caso casos[] = {
      {"incompleto y después completo", {cuadro(sinFin), cuadro(foto)}, "12345678", foto},
      {"cuadro de 5.000.000 bytes",
       {sim::cabeceraCuadro(5000000)},
       "12345678",
       "La cámara mandó algo raro"},
      {"cuadro vacío", {sim::cabeceraCuadro(0)}, "12345678", "La cámara mandó algo raro"},
      // De 152 bytes no es una foto, y la cámara no manda otro cuadro.
      {"chico",
       {cuadro(foto.substr(0, 150) + "\xFF\xD9")},
       "12345678",
       "La cámara no mandó la foto (revisa el código de acceso)"},
      {"cinco sin foto completa",
       {cuadro(sinFin), cuadro(sinFin), cuadro(sinFin), cuadro(sinFin), cuadro(sinFin),
        cuadro(foto)},
       "12345678",
       "La cámara no mandó una foto completa"},
      {"código equivocado",
       {cuadro(foto)},
       "87654321",
       "La cámara no mandó la foto (revisa el código de acceso)"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    sim::CamaraBambu cam(cert, "12345678");
    cam.guion(c.guion);
    // c.codigo can differ from the camera's. The "código equivocado" case shows a rejected login
    // reads the same as a tiny frame.
    Resultado<std::string> r = fotoBambu("127.0.0.1", c.codigo, cam.puerto(), cortos);
    if (c.esperado == foto) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.valor(), foto);
    } else {
      EXPECT_EQ(r.error(), c.esperado);
    }
  }
  // With no camera listening, the error points at LAN mode.
  EXPECT_EQ(fotoBambu("127.0.0.1", "x", sim::puertoLibre(), cortos).error(),
            "No se pudo abrir la cámara (¿está prendido el Modo LAN?)");
}

// A 40-character code is cut to its first 32 characters. The 80-byte login is a 16-byte header
// compared verbatim, "bblp" zero-padded to 32 bytes, then the 32-byte code.
TEST_F(CamaraBambu, CodigoLargoSeCortaEn32) {
  const std::string codigo(40, 'k');
  sim::CamaraBambu cam(cert, codigo.substr(0, 32));
  Resultado<std::string> r = fotoBambu("127.0.0.1", codigo, cam.puerto(), cortos);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(cam.logins().size(), 1u);
  const std::string l = cam.logins()[0];
  EXPECT_EQ(l.substr(0, 16), std::string("\x40\0\0\0\0\x30\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(l.substr(16, 32), "bblp" + std::string(28, '\0'));
  EXPECT_EQ(l.substr(48), std::string(32, 'k'));
}

// QUOBEL_BAMBU_CAM points fotoCamara at the simulated camera. X1 and H2D models are refused
// without opening any connection, and P1S opens exactly one.
TEST_F(CamaraBambu, X1YH2MandanVideoSinAbrirNada) {
  sim::CamaraBambu cam(cert, "12345678");
  ::setenv("QUOBEL_BAMBU_CAM", std::to_string(cam.puerto()).c_str(), 1);
  Printer p;
  p.tipo = "bambu";
  p.host = "127.0.0.1";
  p.key = "12345678";
  p.equipo = "Bambu Lab X1 Carbon";
  EXPECT_EQ(fotoCamara(p).error(),
            "Tu Bambu Lab X1 Carbon manda video (RTSP); por ahora la cámara funciona con A1, A1 "
            "mini y P1");
  p.equipo = "Bambu Lab H2D";
  EXPECT_FALSE(fotoCamara(p).ok());
  EXPECT_EQ(cam.conexiones(), 0);
  p.equipo = "Bambu Lab P1S";
  Resultado<std::string> r = fotoCamara(p);
  ::unsetenv("QUOBEL_BAMBU_CAM");
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(cam.conexiones(), 1);
}

}  // namespace
