// Fotos de la cámara por familia, contra las impresoras simuladas en 127.0.0.1.
#include "photos/camara.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ayuda/esperar.h"
#include "drivers/ayuda.h"
#include "sim/impresoras/impresoras.h"

namespace {

using J = nlohmann::json;

// JPEG start bytes padded with 'x' to exactly n bytes. It probes the size floor: 201 bytes pass,
// 200 do not.
std::string jpeg(size_t n) {
  std::string s("\xFF\xD8\xFF\xE0", 4);
  s.resize(n, 'x');
  return s;
}

// Counts the GETs for /webcam/ that the simulator recorded, meaning snapshot fetches that reached
// it.
int fotosPedidas(const sim::Impresora& s) {
  return static_cast<int>(llegadas(s, "GET", "/webcam/").size());
}

TEST(UrlCamara, CaminosYCamarasVistasDesdeLaImpresora) {
  struct Caso {
    const char* url;
    const char* host;
    const char* esperada;
  };
  const Caso casos[] = {
      {"/webcam/?action=snapshot", "10.0.0.5", "http://10.0.0.5/webcam/?action=snapshot"},
      {"/webcam/?action=snapshot", "10.0.0.5:5000", "http://10.0.0.5:5000/webcam/?action=snapshot"},
      {"http://localhost:8080/?action=snapshot", "10.0.0.5:5000",
       "http://10.0.0.5:8080/?action=snapshot"},
      {"http://127.0.0.1/snap.jpg", "10.0.0.5:5000", "http://10.0.0.5/snap.jpg"},
      {"http://0.0.0.0:8081/x", "impresora.lan", "http://impresora.lan:8081/x"},
      {"http://localhost:8080/", "[fe80::1]:80", "http://[fe80::1]:8080/"},
      {"/snap", "fe80::1", "http://[fe80::1]/snap"},
      {"http://camara.lan/webcam?action=snapshot", "10.0.0.5",
       "http://camara.lan/webcam?action=snapshot"},
      {"https://camara.lan:8443", "10.0.0.5", "https://camara.lan:8443/"},
      {"webcam/?action=snapshot", "10.0.0.5", ""},
      {"", "10.0.0.5", ""},
      {"http://", "10.0.0.5", ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(urlCamara(c.url, c.host), c.esperada);
  }
}

// Only status 200 with a JPEG body over 200 bytes and at most kFotoCamaraMax passes. HTML fails
// even with 200, and a photo fails under 404.
TEST(BajarJPEG, SoloUnaFotoEnteraConStatus200) {
  sim::Moonraker s;
  ASSERT_TRUE(s.start());
  const std::string foto = sim::fotoJpeg(0.5);
  struct Caso {
    const char* nombre;
    sim::Respuesta r;
    std::string error;  // vacío: sale bien
  };
  const std::string noFoto = "La cámara no contestó con una foto";
  // The same simulator serves every case; each iteration replaces the /foto response.
  const Caso casos[] = {
      {"foto", {200, foto, "image/jpeg", {}}, ""},
      {"201 bytes", {200, jpeg(201), "image/jpeg", {}}, ""},
      {"HTML",
       {200, "<html><body>" + std::string(400, 'x') + "</body></html>", "text/html", {}},
       noFoto},
      {"200 bytes", {200, jpeg(200), "image/jpeg", {}}, noFoto},
      {"404 con foto", {404, foto, "image/jpeg", {}}, noFoto},
      {"vacía", {200, "", "image/jpeg", {}}, noFoto},
      {"enorme", {200, jpeg(kFotoCamaraMax + 1), "image/jpeg", {}}, "mandó demasiado"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    s.responder("GET", "/foto", c.r);
    Resultado<std::string> r = bajarJPEG(s.url() + "/foto", {});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.valor(), c.r.cuerpo);
    } else {
      ASSERT_FALSE(r.ok());
      // Errors are matched as substrings, because "mandó demasiado" sits inside a longer message.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

// Escucha serves one fixed raw response whose Content-Length claims 500 more bytes than are sent,
// so the body ends short.
TEST(BajarJPEG, UnaFotoCortadaNoEsUnaFoto) {
  // Anuncia más bytes de los que manda: lo que llega empieza como JPEG, pero no es la foto.
  const std::string foto = sim::fotoJpeg(0);
  Escucha e("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
            std::to_string(foto.size() + 500) + "\r\n\r\n" + foto);
  Resultado<std::string> r = bajarJPEG("http://127.0.0.1:" + std::to_string(e.puerto) + "/", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "La cámara no contestó con una foto");
}

// klipper and octo require their API keys. otra stands for a camera elsewhere, and tests check it
// receives no request.
class Camaras : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(klipper.start());
    ASSERT_TRUE(octo.start());
    ASSERT_TRUE(otra.start());
    klipper.apiKey("clave-k");
    octo.apiKey("clave-o");
  }
  // Wraps the list as {"result":{"webcams":...}}, the shape the list reply takes here.
  void listaKlipper(const J& webcams) {
    klipper.responder("GET", "/server/webcams/list",
                      ::json(J({{"result", {{"webcams", webcams}}}}).dump()));
  }
  void ajustesOcto(const std::string& cuerpo) {
    octo.responder("GET", "/api/settings", ::json(cuerpo));
  }

  sim::Moonraker klipper;
  sim::OctoPrint octo;
  sim::Moonraker otra;  // una cámara que no debe recibir nada
};

// With default simulator answers, each family fetches its camera exactly once and gets
// fotoJpeg(0).
TEST_F(Camaras, KlipperYOctoPrintDanLaFotoDeSuCamara) {
  for (sim::Impresora* s :
       {static_cast<sim::Impresora*>(&klipper), static_cast<sim::Impresora*>(&octo)}) {
    SCOPED_TRACE(s->tipo());
    Resultado<std::string> r = fotoCamara(s->impresora());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.valor(), sim::fotoJpeg(0));
    EXPECT_EQ(fotosPedidas(*s), 1);
  }
  // La lista y los ajustes llevan la clave; la cámara no la pide.
  EXPECT_EQ(llegadas(klipper, "GET", "/server/webcams/list").at(0).cabecera("X-Api-Key"),
            "clave-k");
  // The settings request must carry OctoPrint's key, and the list request above must carry
  // Klipper's.
  EXPECT_EQ(llegadas(octo, "GET", "/api/settings").at(0).cabecera("X-Api-Key"), "clave-o");
}

// Disabled entries, an empty snapshot_url and a path without a leading slash are skipped. An entry
// with no "enabled" key counts as enabled: "buena" has none and is used, its localhost URL mapping
// back to klipper's port.
TEST_F(Camaras, KlipperSaltaLasCamarasApagadasYLasQueNoSirven) {
  const std::string propia =
      "http://localhost:" + std::to_string(klipper.port()) + "/webcam/?action=snapshot";
  listaKlipper(J::array({
      {{"name", "apagada"},
       {"enabled", false},
       {"snapshot_url", otra.url() + "/webcam/?action=snapshot"}},
      {{"name", "sin url"}, {"snapshot_url", ""}},
      {{"name", "relativa"}, {"snapshot_url", "webcam/?action=snapshot"}},
      {{"name", "buena"}, {"snapshot_url", propia}},
  }));
  Resultado<std::string> r = fotoMoonraker(klipper.impresora());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fotosPedidas(klipper), 1);
  EXPECT_TRUE(otra.recibidas().empty());
}

TEST_F(Camaras, UnCaminoDeKlipperVaAlHostSinElPuertoDeLaAPI) {
  // Sin la lista simulada del puerto 80, el intento muestra adónde fue: al host pelado.
  listaKlipper(J::array({{{"enabled", true}, {"snapshot_url", "/webcam/?action=snapshot"}}}));
  Printer p = klipper.impresora();
  p.host = "127.0.0.1";
  Resultado<std::string> r = fotoMoonraker(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find(std::to_string(klipper.port())), std::string::npos) << r.error();
  EXPECT_EQ(fotosPedidas(klipper), 0);
}

// An empty list, only disabled cameras, or a non-array all give the same "no camera" message.
TEST_F(Camaras, KlipperSinCamaraUtilLoDice) {
  const J listas[] = {
      J::array(),
      J::array({{{"enabled", false}, {"snapshot_url", otra.url() + "/webcam/?action=snapshot"}}}),
      J("no es lista"),
  };
  for (const J& l : listas) {
    SCOPED_TRACE(l.dump());
    listaKlipper(l);
    Resultado<std::string> r = fotoMoonraker(klipper.impresora());
    EXPECT_EQ(r.error(), "Tu Klipper no tiene cámara dada de alta");
  }
  // Broken 500 replies only need to fail with some non-empty error.
  for (const Rota& rota : respuestasRotas()) {
    SCOPED_TRACE(rota.nombre);
    klipper.responder("GET", "/server/webcams/list", ::json(rota.cuerpo, 500));
    Resultado<std::string> r = fotoMoonraker(klipper.impresora());
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_TRUE(otra.recibidas().empty());
}

// The camera is reached but answers HTML, and bajarJPEG's message passes through unchanged.
TEST_F(Camaras, UnaCamaraDadaDeAltaQueNoContestaDiceQuePaso) {
  otra.responder("GET", "/webcam/", sim::Respuesta{200, "<html>login</html>", "text/html", {}});
  listaKlipper(J::array({{{"snapshot_url", otra.url() + "/webcam/?action=snapshot"}}}));
  EXPECT_EQ(fotoMoonraker(klipper.impresora()).error(), "La cámara no contestó con una foto");
}

// An empty webcam.snapshotUrl falls back to the classicwebcam plugin's snapshot. Its path, unlike
// Klipper's, goes to OctoPrint's own port.
TEST_F(Camaras, OctoPrintUsaElPluginClasicoYSuPuerto) {
  // OctoPrint 1.9 y después: webcam.snapshotUrl vacía, la URL en el plugin; un camino va al
  // puerto de OctoPrint.
  ajustesOcto(J({{"webcam", {{"snapshotUrl", ""}}},
                 {"plugins", {{"classicwebcam", {{"snapshot", "/webcam/?action=snapshot"}}}}}})
                  .dump());
  Resultado<std::string> r = fotoOcto(octo.impresora());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fotosPedidas(octo), 1);
}

// Missing keys, null or empty values, HTML and a JSON array all give the same message.
TEST_F(Camaras, OctoPrintSinCamaraConfiguradaLoDice) {
  const std::string cuerpos[] = {
      "{}",
      J({{"webcam", {{"snapshotUrl", nullptr}}},
         {"plugins", {{"classicwebcam", {{"snapshot", ""}}}}}})
          .dump(),
      "<html>no</html>",
      "[1,2]",
  };
  for (const std::string& c : cuerpos) {
    SCOPED_TRACE(c);
    ajustesOcto(c);
    EXPECT_EQ(fotoOcto(octo.impresora()).error(), "Tu OctoPrint no tiene cámara configurada");
  }
}

// Prusalink gets the no-camera message without any request reaching the port it was given.
TEST_F(Camaras, FamiliasSinCamaraYImpresorasApagadas) {
  Printer prusa;
  prusa.tipo = "prusalink";
  prusa.host = "127.0.0.1";
  prusa.port = otra.port();
  EXPECT_EQ(fotoCamara(prusa).error(), "Esta impresora no comparte su cámara con la app");
  EXPECT_TRUE(otra.recibidas().empty());

  // With connections refused, the error names the host it tried.
  octo.rechazar(true);
  Resultado<std::string> r = fotoCamara(octo.impresora());
  EXPECT_NE(r.error().find("No se pudo conectar a 127.0.0.1:"), std::string::npos) << r.error();
}

// Una cámara que se queda esperando hasta que la prueba la suelta, y cuenta sus capturas.
struct CamaraLenta {
  std::atomic<int> capturas{0};
  std::atomic<bool> soltar{false};
  CapturaCompartida::Camara camara() {
    return [this](const Printer& p) {
      ++capturas;
      while (!soltar) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return Resultado<std::string>::bien("foto de " + p.id);
    };
  }
};

// Callers of tomar for the same printer id join a capture already running, each under its own time
// limit. A different id gets its own capture.
TEST(CapturaCompartida, QuienLlegaDuranteUnaCapturaEsperaEsaMisma) {
  CapturaCompartida compartida;
  CamaraLenta lenta;
  Printer p;
  p.id = "imp-1";
  Resultado<std::string> primera = Resultado<std::string>::fallo("sin correr");
  std::thread a(
      [&] { primera = compartida.tomar(lenta.camara(), p, std::chrono::seconds(5), "La cámara"); });
  // Thread a is now inside the camera callback.
  ASSERT_TRUE(ayuda::esperarQue([&] { return lenta.capturas == 1; }));

  // Llega otro mientras tanto: no abre otra captura; si su límite vence, se va sin ella.
  EXPECT_EQ(compartida.tomar(lenta.camara(), p, std::chrono::milliseconds(30), "La cámara").error(),
            "La cámara tardó demasiado");
  Resultado<std::string> segunda = Resultado<std::string>::fallo("sin correr");
  std::thread b(
      [&] { segunda = compartida.tomar(lenta.camara(), p, std::chrono::seconds(5), "La cámara"); });
  // esperando counts a and b on imp-1. The 30 ms caller has already left, so the count is 2.
  ASSERT_TRUE(ayuda::esperarQue([&] { return compartida.esperando("imp-1") == 2; }));
  // Otra impresora sí tiene su propia captura.
  Printer q = p;
  q.id = "imp-2";
  std::thread c(
      [&] { (void)compartida.tomar(lenta.camara(), q, std::chrono::seconds(5), "La cámara"); });
  // capturas reaching 2 proves imp-2 started its own capture while imp-1's was still running.
  ASSERT_TRUE(ayuda::esperarQue([&] { return lenta.capturas == 2; }));
  lenta.soltar = true;
  a.join();
  b.join();
  c.join();
  // Three callers on two printers gave two captures, and b received a's photo.
  EXPECT_EQ(lenta.capturas, 2);
  ASSERT_TRUE(primera.ok());
  EXPECT_EQ(primera.valor(), "foto de imp-1");
  EXPECT_EQ(segunda.valor(), "foto de imp-1");

  // Terminada, la próxima es una captura nueva; una que lanza una excepción no traba a nadie.
  EXPECT_TRUE(compartida.tomar(lenta.camara(), p, std::chrono::seconds(5), "La cámara").ok());
  EXPECT_EQ(lenta.capturas, 3);
  // The thrown exception becomes a failed Resultado. The next call succeeds, so the entry for
  // imp-1 was not left busy.
  auto rota = [](const Printer&) -> Resultado<std::string> {
    throw std::runtime_error("sin memoria");
  };
  EXPECT_FALSE(compartida.tomar(rota, p, std::chrono::seconds(5), "La cámara").ok());
  EXPECT_TRUE(compartida.tomar(lenta.camara(), p, std::chrono::seconds(5), "La cámara").ok());
}

}  // namespace
