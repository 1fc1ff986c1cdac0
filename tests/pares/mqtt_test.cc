// El cliente MQTT contra un mosquitto de verdad (TLS, usuario "bblp") y contra servidores TLS
// de prueba que hacen lo que un broker sano no hace: callarse, cortar, mandar paquetes rotos.
#include "drivers/mqtt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <vector>

#include "ayuda/carpeta.h"
#include "ayuda/esperar.h"
#include "sim/bambu/pares.h"

namespace {

using namespace std::chrono_literals;
using ayuda::esperarQue;

// Access code the shared mosquitto is started with; a client built with any other code, like
// "otro" below, must fail login.
const char* kCodigoBroker = "12345678";

// The whole suite shares one temporary folder and one mosquitto. SetUpTestSuite creates both once,
// and TearDownTestSuite deletes the broker before the folder it was started in.
class Broker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    carpeta_ = new ayuda::CarpetaTemporal();
    broker_ = new sim::Mosquitto(carpeta_->ruta(), kCodigoBroker);
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete carpeta_;
  }
  // An ASSERT in SetUp stops the test body, so no test runs against a broker that failed to start.
  void SetUp() override { ASSERT_TRUE(broker_->listo()) << "mosquitto no arrancó"; }

  // Being inline statics lets both suite hooks and every test share the same pointers without an
  // out-of-class definition.
  static inline ayuda::CarpetaTemporal* carpeta_ = nullptr;
  static inline sim::Mosquitto* broker_ = nullptr;
};

// Collects what a client's message callback delivers. Tests poll it while the client may still be
// delivering, so every access to llegados holds mu.
struct Buzon {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> llegados;
  // The callback captures this, so the Buzon must outlive any Mqtt it is given. Each test declares
  // it before the client, so it is destroyed after it.
  Mqtt::OnMsg fn() {
    return [this](const std::string& t, const std::string& p) {
      std::lock_guard<std::mutex> l(mu);
      llegados.emplace_back(t, p);
    };
  }
  // Locked count, used as the polling condition inside esperarQue.
  size_t cuantos() {
    std::lock_guard<std::mutex> l(mu);
    return llegados.size();
  }
};

// The listener subscribes and a separate client publishes. The listener must see the topic
// unchanged and a payload that parses back to the same JSON.
TEST_F(Broker, SeSuscribePublicaYRecibe) {
  Buzon b;
  Mqtt oyente("127.0.0.1", broker_->puerto(), "bblp", kCodigoBroker, "quobel-oyente", b.fn());
  ASSERT_TRUE(oyente.connect().ok());
  EXPECT_TRUE(oyente.ok());
  ASSERT_TRUE(oyente.sub("device/S1/report").ok());
  Mqtt emisor("127.0.0.1", broker_->puerto(), "bblp", kCodigoBroker, "quobel-emisor", nullptr);
  ASSERT_TRUE(emisor.connect().ok());
  // La suscripción llega al broker un momento después: publicar hasta que algo llegue.
  const nlohmann::json msg = {{"print", {{"mc_percent", 40}, {"b", std::string(300, 'x')}}}};
  // The 300-character field pushes the payload past 127 bytes, so MQTT must encode its remaining
  // length in more than one byte. Each outer round publishes again and waits up to 200 ms, which
  // retries publishes sent before the subscription took effect. Repeats may then arrive twice, so
  // only llegados[0] is checked.
  ASSERT_TRUE(esperarQue([&] {
    (void)emisor.pub("device/S1/report", msg);
    return esperarQue([&] { return b.cuantos() > 0; }, 200ms);
  }));
  // The lock stays held while reading, because a retried publish can still be arriving.
  std::lock_guard<std::mutex> l(b.mu);
  EXPECT_EQ(b.llegados[0].first, "device/S1/report");
  EXPECT_EQ(nlohmann::json::parse(b.llegados[0].second), msg);
  // Both clients end, and the listener must then report not ok.
  emisor.end();
  oyente.end();
  EXPECT_FALSE(oyente.ok());
}

// A wrong access code gets its own message. A port nobody listens on, from puertoLibre, gets the
// message that names the host.
TEST_F(Broker, CodigoEquivocadoYPuertoCerrado) {
  Mqtt malo("127.0.0.1", broker_->puerto(), "bblp", "otro", "quobel-malo", nullptr);
  Error e = malo.connect();
  EXPECT_EQ(e.error(), "Bambu: código de acceso incorrecto");
  EXPECT_FALSE(malo.ok());

  Mqtt cerrado("127.0.0.1", sim::puertoLibre(), "bblp", kCodigoBroker, "quobel-x", nullptr);
  EXPECT_EQ(cerrado.connect().error(),
            "No se pudo conectar a la Bambu en 127.0.0.1: revisa la IP y que tenga Modo LAN "
            "activado");
}

// Each test gets its own folder, certificate and hand-written TLS server. cortos() shrinks the
// client's limits so a misbehaving server makes the client fail within a second or two.
class ServidorRaro : public ::testing::Test {
 protected:
  ayuda::CarpetaTemporal carpeta;
  sim::Certificado cert = sim::crearCertificado(carpeta.ruta());
  LimitesMqtt cortos() {
    LimitesMqtt l;
    l.conectar = 2s;
    l.connack = 1s;
    l.escritura = 2s;
    // The 50 ms ping interval makes PINGREQs show up quickly in EndCortaLosPingsYCierra.
    l.ping = 50ms;
    return l;
  }
};

// Lee un paquete MQTT entero (cabecera fija incluida); vacío si el cliente cerró.
std::string paquete(sim::Sesion& s) {
  // Decodes MQTT's variable-length remaining length, seven bits per byte, low group first, while
  // bit 0x80 is set. For example, bytes 0xC1 0x02 give 65*1 + 2*128 = 321 body bytes.
  std::string b, r;
  if (!s.leer(b, 1)) return "";
  std::string todo = b;
  uint32_t largo = 0, mult = 1;
  do {
    if (!s.leer(b, 1)) return "";
    todo += b;
    largo += (static_cast<uint8_t>(b[0]) & 0x7F) * mult;
    mult *= 128;
  } while (static_cast<uint8_t>(b[0]) & 0x80);
  // Any short read returns "", which callers treat as the client having closed.
  if (!s.leer(r, largo)) return "";
  return todo + r;
}

// An MQTT CONNACK whose last byte, the return code, is zero (accepted). The "rechaza" cases below
// change only that byte.
const std::string kConnackBien("\x20\x02\x00\x00", 4);

// For each server behaviour after reading CONNECT, connect() must return that exact message. The
// server can stay silent until close, close at once, or answer with return code 3 (generic, code
// shown) or 5 (wrong access code).
TEST_F(ServidorRaro, LoginQueNoTerminaBien) {
  struct Caso {
    const char* nombre;
    std::function<void(sim::Sesion&)> luego;
    const char* error;
  };
  const Caso casos[] = {
      {"callado", [](sim::Sesion& s) { s.esperarCierre(5s); },
       "La impresora Bambu no respondió (¿modo LAN y desarrollador activados?)"},
      {"corta", [](sim::Sesion&) {},
       "La impresora Bambu cerró la conexión sin aceptarla: puede que ya tenga el máximo de "
       "clientes conectados (cierra Bambu Studio o Bambu Handy en otros equipos)"},
      {"rechaza 3", [](sim::Sesion& s) { s.escribir(std::string("\x20\x02\x00\x03", 4)); },
       "Bambu rechazó la conexión (3)"},
      {"rechaza 5", [](sim::Sesion& s) { s.escribir(std::string("\x20\x02\x00\x05", 4)); },
       "Bambu: código de acceso incorrecto"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    std::string connect;
    sim::ServidorTls srv(cert, [&](sim::Sesion& s) {
      connect = paquete(s);
      c.luego(s);
    });
    // Under cortos() the silent case fails on the 1 s connack limit long before the server's 5 s
    // wait ends. connect is read only after end(), once the client has closed.
    Mqtt m("127.0.0.1", srv.puerto(), "bblp", "12345678", "quobel-a1b2c3", nullptr, cortos());
    EXPECT_EQ(m.connect().error(), c.error);
    EXPECT_FALSE(m.ok());
    m.end();
    // Keep-alive de 1 s: el ping de la prueba es de 50 ms y el mínimo que se anuncia es 1 s.
    EXPECT_EQ(connect, mqtt::paqueteConnect("quobel-a1b2c3", "bblp", "12345678", 1));
  }
}

// A PUBLISH whose topic length exceeds its own packet must be dropped without losing the packet
// after it, so exactly one message arrives.
TEST_F(ServidorRaro, TopicoMasLargoQueElPaqueteSeDescarta) {
  sim::ServidorTls srv(cert, [&](sim::Sesion& s) {
    paquete(s);
    // Anuncia un tópico de 16 bytes en un paquete de 5, y después uno sano.
    s.escribir(kConnackBien +
               std::string("\x30\x05\x00\x10"
                           "abc",
                           7) +
               mqtt::paquetePublish("t/1", "{}"));
    s.esperarCierre(5s);
  });
  Buzon b;
  Mqtt m("127.0.0.1", srv.puerto(), "bblp", "x", "quobel-1", b.fn(), cortos());
  ASSERT_TRUE(m.connect().ok());
  ASSERT_TRUE(esperarQue([&] { return b.cuantos() == 1; }));
  std::lock_guard<std::mutex> l(b.mu);
  EXPECT_EQ(b.llegados[0], std::make_pair(std::string("t/1"), std::string("{}")));
  m.end();
}

// The length field has five bytes, four of them with the continuation bit set, which MQTT does not
// allow. The client's reading stops, and the only visible sign is ok() turning false. The bad
// bytes go out 100 ms after the CONNACK.
TEST_F(ServidorRaro, LargoMalformadoTerminaLaLectura) {
  sim::ServidorTls srv(cert, [&](sim::Sesion& s) {
    paquete(s);
    s.escribir(kConnackBien);
    std::this_thread::sleep_for(100ms);
    s.escribir(std::string("\x30\xFF\xFF\xFF\xFF\x7F", 6));
    s.esperarCierre(5s);
  });
  Mqtt m("127.0.0.1", srv.puerto(), "bblp", "x", "quobel-1", nullptr, cortos());
  ASSERT_TRUE(m.connect().ok());
  EXPECT_TRUE(esperarQue([&] { return !m.ok(); }));
  m.end();
}

// The server counts PINGREQs and notes a DISCONNECT until the client closes. Pings must repeat
// before end(), stop after it, and a write after end() must fail.
TEST_F(ServidorRaro, EndCortaLosPingsYCierra) {
  std::atomic_int pings{0};
  std::atomic_bool desconecta{false};
  sim::ServidorTls srv(cert, [&](sim::Sesion& s) {
    paquete(s);
    s.escribir(kConnackBien);
    for (;;) {
      std::string p = paquete(s);
      // An empty packet means the client closed, which ends the handler.
      if (p.empty()) return;
      if (p == std::string(mqtt::kPingreq)) ++pings;
      if (p == std::string(mqtt::kDisconnect)) desconecta = true;
    }
  });
  Mqtt m("127.0.0.1", srv.puerto(), "bblp", "x", "quobel-1", nullptr, cortos());
  ASSERT_TRUE(m.connect().ok());
  // Two pings show the timer fires repeatedly, not just once.
  ASSERT_TRUE(esperarQue([&] { return pings >= 2; }));
  m.end();
  EXPECT_TRUE(esperarQue([&] { return desconecta.load(); }));
  const int antes = pings;
  std::this_thread::sleep_for(300ms);  // seis intervalos de ping
  EXPECT_EQ(pings, antes);
  EXPECT_FALSE(m.ok());
  // Writing after end() returns an error instead of sending.
  EXPECT_FALSE(m.write(mqtt::kPingreq).ok());
}

}  // namespace
