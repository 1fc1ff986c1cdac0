// El escaneo de verdad, dentro de dos espacios de red que crea esta prueba: el puente en
// 10.77.1.23/16 y las impresoras simuladas (HTTP y anuncios de Bambu) en sus propias direcciones
// del otro lado de un par veth. Nada sale de esos espacios.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ayuda/entorno.h"
#include "ayuda/espacio_red.h"
#include "ayuda/panel_prueba.h"
#include "discovery/escaneo.h"
#include "discovery/ssdp.h"
#include "sim/anuncio/anunciador.h"
#include "sim/impresoras/impresoras.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

ayuda::EspacioRed red;

// Sin espacios (sin root o sin `ip`) no corre ninguna prueba: todas mandan a direcciones que
// solo existen dentro de ellos.
class Espacios : public ::testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::string> dirs;
    for (const char* d : {"10", "20", "30", "40", "50", "60", "61", "62", "100"})
      dirs.push_back(std::string("10.77.1.") + d + "/16");
    dirs.push_back("10.77.2.5/16");
    const std::string sinRed = red.armar("10.77.1.23/16", dirs);
    if (!sinRed.empty()) GTEST_SKIP() << sinRed;
  }
  void TearDown() override { red.desarmar(); }
};
const ::testing::Environment* const espacios = ::testing::AddGlobalTestEnvironment(new Espacios);

// Cada prueba que corre lo hace dentro del espacio del puente, también una que se agregue
// mañana: si no, se corta todo antes de que mande algo a la red de la compu.
class SoloDentro : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& prueba) override {
    if (red.puente().empty() || red.dentro()) return;
    std::fprintf(stderr, "%s.%s: fuera del espacio de red de la prueba\n", prueba.test_suite_name(),
                 prueba.name());
    std::abort();
  }
};
const bool soloDentro = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SoloDentro);
  return true;
}();

// Los simuladores del taller, todos arrancados dentro del espacio de las impresoras.
struct Taller {
  Taller() {
    red.enImpresoras([this] {
      auto http = [this](const char* tipo, const char* ip, int puerto) {
        auto s = sim::crear(tipo);
        EXPECT_TRUE(s->start(puerto, ip)) << tipo << " en " << ip << ":" << puerto;
        sims[std::string(ip) + ":" + std::to_string(puerto)] = std::move(s);
      };
      http("klipper", "10.77.1.10", 7125);
      http("octoprint", "10.77.1.10", 80);  // nunca se prueba: ahí contesta Moonraker
      http("octoprint", "10.77.1.20", 80);
      http("prusalink", "10.77.1.30", 80);
      http("klipper", "10.77.1.40", 7125);  // configurada con host y puerto
      http("klipper", "10.77.1.50", 7125);  // configurada sin puerto: se reporta con puerto
      http("klipper", "10.77.1.100", 7125);
      http("octoprint", "10.77.2.5", 5000);  // fuera de la /24: solo por QUOBEL_SCAN_EXTRA
      sim::Digest dig;
      dig.clave = "x";
      static_cast<sim::PrusaLink&>(*sims["10.77.1.30:80"]).digest(dig);
      auto anuncio = [this](const char* ip, const char* serial, std::chrono::milliseconds cada) {
        sim::DatosAnuncio d;
        d.ip = ip;
        d.serial = serial;
        d.cada = cada;
        auto a = std::make_unique<sim::Anunciador>(d);
        EXPECT_TRUE(a->start()) << ip;
        anuncios[ip] = std::move(a);
      };
      anuncio("10.77.1.60", "01P00A000000060", 200ms);  // se anuncia muchas veces
      anuncio("10.77.1.61", "01P00A000000061", 200ms);  // ya configurada por su serial
      anuncio("10.77.1.62", "01P00A000000062", 0ms);    // solo contesta búsquedas
    });
  }
  sim::Impresora& s(const std::string& dir) { return *sims.at(dir); }

  std::map<std::string, std::unique_ptr<sim::Impresora>> sims;
  std::map<std::string, std::unique_ptr<sim::Anunciador>> anuncios;
};

const char* kConfig = R"({"printers": [
  {"id": "a", "nombre": "Conocida", "tipo": "klipper", "host": "10.77.1.40", "port": 7125},
  {"id": "b", "nombre": "Sin puerto", "tipo": "klipper", "host": "10.77.1.50"},
  {"id": "c", "nombre": "Bambu", "tipo": "bambu", "host": "10.77.9.9", "serial": "01P00A000000061"}
]})";

TEST(Red, CandidatosDeLasInterfacesDelEspacio) {
  std::vector<std::string> h = hostsRed();
  EXPECT_EQ(h.size(), 253u);
  EXPECT_EQ(h.front(), "10.77.1.1");
  EXPECT_EQ(h.back(), "10.77.1.254");
  EXPECT_EQ(std::count(h.begin(), h.end(), "10.77.1.23"), 0);
}

TEST(Red, BuscarPorElPanel) {
  Taller t;
  // El puente mismo sirve algo en su propia dirección: no se prueba.
  sim::OctoPrint propio;
  ASSERT_TRUE(propio.start(80, "10.77.1.23"));
  ayuda::PanelDePrueba panel(kConfig);
  ASSERT_GT(panel.puerto, 0);
  ayuda::VariableTemporal extra("QUOBEL_SCAN_EXTRA", " 10.77.2.5:5000 ,");
  ayuda::VariableTemporal ssdp("QUOBEL_SSDP_PORT", std::nullopt);

  auto r = panel.api("/api/buscar", R"({"seg": "2"})");
  ASSERT_EQ(r.status, 200) << r.cuerpo;
  json esperado = {{"encontradas",
                    {{{"tipo", "bambu"},
                      {"host", "10.77.1.60"},
                      {"serial", "01P00A000000060"},
                      {"nombre", "3DP-01P-426"},
                      {"modelo", "caja"},
                      {"equipo", "Bambu Lab P1S"},
                      {"pide", "codigo"}},
                     {{"tipo", "bambu"},
                      {"host", "10.77.1.62"},
                      {"serial", "01P00A000000062"},
                      {"nombre", "3DP-01P-426"},
                      {"modelo", "caja"},
                      {"equipo", "Bambu Lab P1S"},
                      {"pide", "codigo"}},
                     // Orden de bytes del texto: "10.77.1.100:" va antes que "10.77.1.10:" ("0"
                     // antes que ":") y que "10.77.1.50:".
                     {{"tipo", "klipper"},
                      {"host", "10.77.1.100:7125"},
                      {"nombre", "quobel-sim"},
                      {"modelo", "caja"},
                      {"equipo", "Klipper"}},
                     {{"tipo", "klipper"},
                      {"host", "10.77.1.10:7125"},
                      {"nombre", "quobel-sim"},
                      {"modelo", "caja"},
                      {"equipo", "Klipper"}},
                     {{"tipo", "klipper"},
                      {"host", "10.77.1.50:7125"},
                      {"nombre", "quobel-sim"},
                      {"modelo", "caja"},
                      {"equipo", "Klipper"}},
                     {{"tipo", "octoprint"},
                      {"host", "10.77.1.20"},
                      {"nombre", "OctoPrint"},
                      {"modelo", "cama"},
                      {"equipo", "OctoPrint"},
                      {"pide", "permitir"}},
                     {{"tipo", "octoprint"},
                      {"host", "10.77.2.5:5000"},
                      {"nombre", "OctoPrint"},
                      {"modelo", "cama"},
                      {"equipo", "OctoPrint"},
                      {"pide", "permitir"}},
                     {{"tipo", "prusalink"},
                      {"host", "10.77.1.30"},
                      {"nombre", "Prusa"},
                      {"modelo", "cama"},
                      {"equipo", "Prusa (PrusaLink)"},
                      {"pide", "password"}}}}};
  EXPECT_EQ(json::parse(r.cuerpo, nullptr, false), esperado) << r.cuerpo;

  // La misma Bambu se anunció varias veces y salió una sola.
  EXPECT_GE(t.anuncios["10.77.1.60"]->anuncios(), 3);
  // Donde contesta Moonraker no se prueba el puerto 80; la dirección propia no se prueba.
  EXPECT_TRUE(t.s("10.77.1.10:80").recibidas().empty());
  EXPECT_TRUE(propio.recibidas().empty());
  // La dirección extra se prueba tal cual, una vez: Klipper y después OctoPrint.
  std::vector<std::string> caminos;
  for (const auto& x : t.s("10.77.2.5:5000").recibidas()) caminos.push_back(x.camino);
  EXPECT_EQ(caminos, (std::vector<std::string>{"/server/info", "/plugin/appkeys/probe"}));
}

// Con QUOBEL_SCAN_SOLO_EXTRA (el demo) solo se prueban las direcciones extra: ni la /24 ni
// anuncios, y no se espera la escucha de Bambu.
TEST(Red, SoloLasDireccionesExtra) {
  Taller t;
  ayuda::PanelDePrueba panel(kConfig);
  ASSERT_GT(panel.puerto, 0);
  ayuda::VariableTemporal extra("QUOBEL_SCAN_EXTRA", "10.77.2.5:5000");
  ayuda::VariableTemporal solo("QUOBEL_SCAN_SOLO_EXTRA", "1");
  ayuda::VariableTemporal ssdp("QUOBEL_SSDP_PORT", std::nullopt);

  const auto t0 = std::chrono::steady_clock::now();
  auto r = panel.api("/api/buscar", R"({"seg": "5"})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_EQ(r.status, 200) << r.cuerpo;
  json lista = json::parse(r.cuerpo, nullptr, false)["encontradas"];
  ASSERT_EQ(lista.size(), 1u) << r.cuerpo;
  EXPECT_EQ(lista[0]["host"], "10.77.2.5:5000");
  for (const char* dir : {"10.77.1.10:7125", "10.77.1.20:80", "10.77.1.100:7125"})
    EXPECT_TRUE(t.s(dir).recibidas().empty()) << dir;
  EXPECT_EQ(t.anuncios["10.77.1.62"]->busquedas(), 0);
}

TEST(Red, BambuConElPuertoTomado) {
  Taller t;
  // Otro programa ya escucha anuncios en el puerto: la búsqueda sale de otro y recibe solo las
  // respuestas directas, también de la que nunca se anuncia sola.
  int otro = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(2021);
  ASSERT_EQ(bind(otro, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  std::mutex mu;
  std::map<std::string, int> vistas;
  buscarBambu(
      1500ms,
      [&](const Encontrada& e) {
        std::lock_guard<std::mutex> l(mu);
        vistas[e.host]++;
      },
      2021);
  close(otro);
  EXPECT_EQ(vistas.count("10.77.1.60"), 1u);
  EXPECT_EQ(vistas.count("10.77.1.62"), 1u);
  EXPECT_GE(t.anuncios["10.77.1.62"]->busquedas(), 1);
}

TEST(Red, BambuSeReportaCadaVezQueSeAnuncia) {
  Taller t;
  std::map<std::string, int> vistas;
  buscarBambu(
      1500ms, [&](const Encontrada& e) { vistas[e.serial]++; }, 2021);
  // Los anuncios al broadcast llegan sin pedirlos; quien llama quita los repetidos.
  EXPECT_GE(vistas["01P00A000000060"], 3);
  EXPECT_GE(vistas["01P00A000000062"], 1);
}

TEST(Red, EmparejarUnOctoPrintPorElPanel) {
  Taller t;
  auto& octo = static_cast<sim::OctoPrint&>(t.s("10.77.1.20:80"));
  ayuda::PanelDePrueba panel;
  auto r = panel.api("/api/octo_pedir", R"({"host": "10.77.1.20"})");
  ASSERT_EQ(r.status, 200) << r.cuerpo;
  std::string token = json::parse(r.cuerpo)["token"];
  json ver = {{"host", "10.77.1.20"}, {"token", token}};
  r = panel.api("/api/octo_ver", ver.dump());
  EXPECT_EQ(json::parse(r.cuerpo), json({{"key", ""}, {"listo", false}}));
  octo.decidir(true, token);
  r = panel.api("/api/octo_ver", ver.dump());
  EXPECT_EQ(json::parse(r.cuerpo), json({{"key", octo.impresora().key}, {"listo", true}}));
}

}  // namespace
