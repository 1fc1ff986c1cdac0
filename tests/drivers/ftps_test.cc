// Las respuestas de la conexión de control FTP, leídas de bytes fijos; la subida entera contra un
// servidor FTPS de verdad está en tests/pares.
#include "drivers/ftps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Las respuestas de `flujo`, entregado de a `trozo` bytes, hasta la primera falla (que va al final
// como código -1 con su frase).
std::vector<RespuestasFtp::Respuesta> respuestas(const std::string& flujo, size_t trozo) {
  size_t pos = 0;
  RespuestasFtp resp([&](char* buf, size_t n) -> Resultado<size_t> {
    if (pos == flujo.size()) return Resultado<size_t>::fallo("127.0.0.1:990 cerró la conexión");
    const size_t k = std::min({n, trozo, flujo.size() - pos});
    flujo.copy(buf, k, pos);
    pos += k;
    return k;
  });
  std::vector<RespuestasFtp::Respuesta> r;
  for (;;) {
    auto x = resp.leer();
    if (!x.ok()) {
      r.push_back({-1, x.error()});
      return r;
    }
    r.push_back(x.valor());
  }
}

TEST(RespuestasFtp, SaltaContinuacionesYLineasQueNoSonRespuestas) {
  const std::string flujo =
      "220-Bienvenido\r\n220-  a la impresora\r\n220 listo\r\n"
      "\r\n"
      "abc texto suelto\n"
      "33 corta\r\n"
      "331 Password required\r\r\n"
      "230 \r\n" +
      std::string(10000, 'z') + "\n" + "150 sin fin de línea";
  for (size_t trozo : {size_t{1}, size_t{5}, size_t{4096}}) {
    SCOPED_TRACE(trozo);
    std::vector<RespuestasFtp::Respuesta> r = respuestas(flujo, trozo);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].codigo, 220);
    EXPECT_EQ(r[0].texto, "listo");
    EXPECT_EQ(r[1].codigo, 331);
    EXPECT_EQ(r[1].texto, "Password required");
    EXPECT_EQ(r[2].codigo, 230);
    EXPECT_EQ(r[2].texto, "");
    // La última línea nunca terminó: lo que queda es la falla de la conexión, tal cual.
    EXPECT_EQ(r[3].codigo, -1);
    EXPECT_EQ(r[3].texto, "127.0.0.1:990 cerró la conexión");
  }
}

TEST(RespuestasFtp, PuertoPasivo) {
  struct Caso {
    const char* texto;
    std::optional<int64_t> puerto;
  };
  const Caso casos[] = {
      {"Entering Passive Mode (192,168,1,50,39,16).", 10000},
      {"=127,0,0,1,0,21", 21},
      {"Entering Passive Mode (1,2,3,4,5)", std::nullopt},
      {"(1,2,3,4,5,99999999999)", std::nullopt},  // no cabe en un número
      {"", std::nullopt},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(puertoPasivo(c.texto), c.puerto);
  }
}

}  // namespace
