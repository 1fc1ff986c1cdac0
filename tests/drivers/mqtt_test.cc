// Paquetes MQTT byte a byte; la conversación con un broker de verdad está en tests/pares.
#include "drivers/mqtt.h"

#include <gtest/gtest.h>

#include "core/tls.h"

namespace {

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

TEST(PaquetesMqtt, LargoRestanteEnSietesBits) {
  struct Caso {
    uint32_t n;
    const char* bytes;
  };
  const Caso casos[] = {{0, "00"},     {41, "29"},      {127, "7f"},       {128, "8001"},
                        {200, "c801"}, {16383, "ff7f"}, {16384, "808001"}, {268435455, "ffffff7f"}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(hex(mqtt::largoRestante(c.n)), c.bytes);
  }
}

TEST(PaquetesMqtt, ConnectConUsuarioContrasenaYSesionLimpia) {
  // Id de 13, usuario de 4 y contraseña de 8: 10 + 15 + 6 + 10 = 41.
  const std::string p = mqtt::paqueteConnect("quobel-a1b2c3", "bblp", "12345678");
  EXPECT_EQ(hex(p),
            "1029"
            "00044d51545404c2003c"
            "000d" +
                hex("quobel-a1b2c3") + "0004" + hex("bblp") + "0008" + hex("12345678"));
}

TEST(PaquetesMqtt, SubscribeYPublish) {
  EXPECT_EQ(hex(mqtt::paqueteSubscribe(1, "a/b")),
            "8208"
            "0001"
            "0003" +
                hex("a/b") + "00");
  EXPECT_EQ(hex(mqtt::paqueteSubscribe(0x1234, "t")),
            "8206"
            "1234"
            "0001" +
                hex("t") + "00");
  // 2 del largo del tópico + 1 + 197 de carga = 200.
  const std::string p = mqtt::paquetePublish("t", std::string(197, 'x'));
  EXPECT_EQ(hex(p.substr(0, 6)), "30c801000174");
  EXPECT_EQ(p.size(), 203u);
}

TEST(PaquetesMqtt, DireccionConCorchetesSoloParaIpv6) {
  EXPECT_EQ(direccion("fe80::1", 8883), "[fe80::1]:8883");
  EXPECT_EQ(direccion("192.168.1.20", 8883), "192.168.1.20:8883");
  EXPECT_EQ(direccion("impresora.local", 990), "impresora.local:990");
}

}  // namespace
