// Paquetes MQTT byte a byte; la conversación con un broker de verdad está en tests/pares.
#include "drivers/mqtt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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
  // Id de 13, usuario de 4 y contraseña de 8: 10 + 15 + 6 + 10 = 41. Keep-alive de 30 s.
  const std::string p = mqtt::paqueteConnect("quobel-a1b2c3", "bblp", "12345678");
  EXPECT_EQ(hex(p),
            "1029"
            "00044d51545404c2001e"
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

// Los paquetes que arma el lector de lo que llega, cortado de a trozos de `trozo` bytes.
std::vector<mqtt::Paquete> leerTodo(const std::string& flujo, size_t trozo) {
  size_t pos = 0;
  mqtt::Lector lector([&](char* buf, size_t n) -> int64_t {
    const size_t k = std::min({n, trozo, flujo.size() - pos});
    flujo.copy(buf, k, pos);
    pos += k;
    return static_cast<int64_t>(k);
  });
  std::vector<mqtt::Paquete> r;
  while (auto p = lector.siguiente()) r.push_back(std::move(*p));
  return r;
}

TEST(LectorMqtt, ArmaLosPaquetesComoLleguenLosBytes) {
  // Un informe de 5000 bytes cruza el búfer de 4096; el PINGRESP no tiene cuerpo.
  const std::string informe(5000, 'x');
  const std::string flujo = std::string("\x20\x02\x00\x00", 4) +
                            mqtt::paquetePublish("device/S/report", informe) +
                            std::string("\xD0\x00", 2) + mqtt::paquetePublish("t", "{}");
  for (size_t trozo : {size_t{1}, size_t{3}, size_t{4096}, flujo.size()}) {
    SCOPED_TRACE(trozo);
    std::vector<mqtt::Paquete> ps = leerTodo(flujo, trozo);
    ASSERT_EQ(ps.size(), 4u);
    EXPECT_EQ(ps[0].tipo, 2);
    EXPECT_EQ(ps[1].tipo, 3);
    EXPECT_EQ(ps[2].tipo, 13);
    EXPECT_EQ(ps[2].cuerpo, "");
    auto m = mqtt::publicacion(ps[1].cuerpo);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first, "device/S/report");
    EXPECT_EQ(m->second, informe);
  }
}

TEST(LectorMqtt, UnLargoMalFormadoOCortadoTermina) {
  // Cinco bytes de largo restante: lo que sigue ya no se lee.
  EXPECT_TRUE(leerTodo(std::string("\x30\xFF\xFF\xFF\xFF\x01") + mqtt::paquetePublish("t", "x"), 64)
                  .empty());
  // Anuncia 268.435.455 bytes y manda 3: no hay paquete.
  EXPECT_TRUE(leerTodo(std::string("\x30\xFF\xFF\xFF\x7F\x00\x01"
                                   "t",
                                   8),
                       64)
                  .empty());
  // El largo cortado a la mitad.
  EXPECT_TRUE(leerTodo(std::string("\x30\x80"), 64).empty());
}

TEST(LectorMqtt, PublicacionYConnack) {
  EXPECT_FALSE(mqtt::publicacion(std::string("\x00", 1)));
  // El tema dice 5 bytes y el paquete trae 3: se descarta.
  EXPECT_FALSE(
      mqtt::publicacion(std::string("\x00\x05"
                                    "abc",
                                    5)));
  auto vacio =
      mqtt::publicacion(std::string("\x00\x03"
                                    "abc",
                                    5));
  ASSERT_TRUE(vacio);
  EXPECT_EQ(vacio->first, "abc");
  EXPECT_EQ(vacio->second, "");

  struct Caso {
    std::string cuerpo;
    const char* error;
  };
  const Caso casos[] = {
      {std::string("\x00\x00", 2), ""},
      {std::string("\x00", 1), ""},
      {std::string("\x00\x04", 2), "Bambu: código de acceso incorrecto"},
      {std::string("\x00\x05", 2), "Bambu: código de acceso incorrecto"},
      {std::string("\x00\x02", 2), "Bambu rechazó la conexión (2)"},
      {std::string("\x01\xFF", 2), "Bambu rechazó la conexión (255)"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(hex(c.cuerpo));
    EXPECT_EQ(mqtt::respuestaConnack(c.cuerpo).error(), c.error);
  }
}

}  // namespace
