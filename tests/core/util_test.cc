#include "core/util.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <ctime>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/patrones.h"
#include "core/tarea.h"

namespace {

TEST(PliegueDeAcentos, LosCuarentaYOchoParesYNadaMas) {
  const std::vector<std::pair<std::string, char>> pares = {
      {"á", 'a'}, {"à", 'a'}, {"ä", 'a'}, {"â", 'a'}, {"ã", 'a'}, {"é", 'e'}, {"è", 'e'},
      {"ë", 'e'}, {"ê", 'e'}, {"í", 'i'}, {"ì", 'i'}, {"ï", 'i'}, {"î", 'i'}, {"ó", 'o'},
      {"ò", 'o'}, {"ö", 'o'}, {"ô", 'o'}, {"õ", 'o'}, {"ú", 'u'}, {"ù", 'u'}, {"ü", 'u'},
      {"û", 'u'}, {"ñ", 'n'}, {"ç", 'c'}, {"Á", 'A'}, {"À", 'A'}, {"Ä", 'A'}, {"Â", 'A'},
      {"Ã", 'A'}, {"É", 'E'}, {"È", 'E'}, {"Ë", 'E'}, {"Ê", 'E'}, {"Í", 'I'}, {"Ì", 'I'},
      {"Ï", 'I'}, {"Î", 'I'}, {"Ó", 'O'}, {"Ò", 'O'}, {"Ö", 'O'}, {"Ô", 'O'}, {"Õ", 'O'},
      {"Ú", 'U'}, {"Ù", 'U'}, {"Ü", 'U'}, {"Û", 'U'}, {"Ñ", 'N'}, {"Ç", 'C'}};
  ASSERT_EQ(pares.size(), 48u);
  std::set<std::string> plegables;
  for (const auto& [letra, simple] : pares) {
    SCOPED_TRACE(letra);
    EXPECT_EQ(accentFold("x" + letra + "y"), std::string("x") + simple + "y");
    plegables.insert(letra);
  }
  // Cualquier otra letra de dos bytes que empiece con 0xC3 (Å, Ø, ß, ÿ, ×…) queda igual.
  for (int segundo = 0x80; segundo < 0xC0; ++segundo) {
    std::string letra = {static_cast<char>(0xC3), static_cast<char>(segundo)};
    if (plegables.count(letra)) continue;
    SCOPED_TRACE(letra);
    EXPECT_EQ(accentFold(letra), letra);
  }
  EXPECT_EQ(accentFold("Ω ē ŀ"), "Ω ē ŀ");
  // Un 0xC3 suelto al final o seguido de algo que no es su pareja no se toca.
  EXPECT_EQ(accentFold("a\xC3"), "a\xC3");
  EXPECT_EQ(accentFold("\xC3"
                       "a"),
            "\xC3"
            "a");
}

TEST(NombreSeguro, Casos) {
  struct Caso {
    std::string entrada, salida;
  };
  const std::string cien = std::string(10, 'a') + std::string(86, 'b') + ".stl";
  const Caso casos[] = {
      {"", "pieza"},
      {"Pieza número 1.stl", "Pieza_numero_1.stl"},
      {"a//b", "a_b"},
      {"a__b", "a_b"},
      {"a_/_b", "a_b"},
      {"  dos  espacios ", "_dos_espacios_"},
      {"Año Ñandú.3mf", "Ano_Nandu.3mf"},
      {"日本.gcode", "_.gcode"},
      {"Ørsted Å.stl", "_rsted_.stl"},
      {"\xff\xfe.g", "_.g"},
      {"v1.2-final_ok.gcode", "v1.2-final_ok.gcode"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {cien, cien.substr(10)},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.entrada);
    EXPECT_EQ(safeName(c.entrada), c.salida);
  }
  // El recorte es por el final: se queda la extensión.
  EXPECT_EQ(safeName(cien).size(), 90u);
}

TEST(Fechas, IsoConTresDecimalesSiempre) {
  struct Caso {
    int64_t ms;
    const char* texto;
  };
  const Caso casos[] = {
      {1714979289012, "2024-05-06T07:08:09.012Z"},
      {1714979289000, "2024-05-06T07:08:09.000Z"},
      {1714979289999, "2024-05-06T07:08:09.999Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(isoDeMs(c.ms), c.texto);
  }

  // nowISO es la hora real truncada al milisegundo.
  int64_t antes = nowMs();
  std::string iso = nowISO();
  int64_t despues = nowMs();
  ASSERT_TRUE(RE2::FullMatch(iso, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")) << iso;
  struct tm t {};
  ASSERT_NE(strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &t), nullptr);
  int64_t ms = static_cast<int64_t>(timegm(&t)) * 1000 + std::stoi(iso.substr(20, 3));
  EXPECT_LE(antes, ms);
  EXPECT_LE(ms, despues);
}

TEST(Aleatorios, UuidVersionCuatroYHexDelLargoPedido) {
  std::set<std::string> vistos;
  for (int i = 0; i < 500; ++i) {
    std::string u = uuid();
    ASSERT_TRUE(
        RE2::FullMatch(u, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << u;
    vistos.insert(u);
  }
  EXPECT_EQ(vistos.size(), 500u);
  EXPECT_EQ(randHex(0), "");
  for (int n : {1, 16, 33}) {
    std::string h = randHex(n);
    EXPECT_TRUE(RE2::FullMatch(h, "[0-9a-f]*")) << h;
    EXPECT_EQ(h.size(), static_cast<size_t>(2 * n));
  }
  EXPECT_NE(randHex(16), randHex(16));
}

TEST(Resumen, Md5) {
  EXPECT_EQ(md5hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Un byte nulo no corta el texto.
  EXPECT_NE(md5hex(std::string("a\0b", 3)), md5hex("a"));
}

TEST(Duraciones, ParseDurSumaCadaParte) {
  struct Caso {
    const char* texto;
    double horas;
  };
  const Caso casos[] = {
      {"", 0},
      {"sin números", 0},
      {"2H", 2},
      {"1d 2h 30m", 26.5},
      {"1d2h", 26},
      {"45s", 0.0125},
      {"1.5h", 1.5},
      {"2 h 15 M", 2.25},
      {"total: 3h 0m 36s", 3.01},
      {"90m", 1.5},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_NEAR(parseDur(c.texto), c.horas, 1e-12);
  }
}

TEST(Numeros, FloatsSaltaLoIlegible) {
  struct Caso {
    const char* texto;
    const RE2* sep;
    std::vector<double> numeros;
  };
  const RE2* lista = &patrones().reListSep;
  const Caso casos[] = {
      {"1.5, x, 2", nullptr, {1.5, 2}},
      {"", nullptr, {}},
      {" 4 ", nullptr, {4}},
      {"1,,2", nullptr, {1, 2}},
      {"inf, nan, 3, 1e400, -2e-3", nullptr, {3, -0.002}},
      {"1;2,3", lista, {1, 2, 3}},
      {"1;2,3", nullptr, {3}},
      {"0x10, 7", nullptr, {7}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(floats(c.texto, c.sep), c.numeros);
  }
}

TEST(Numeros, LeerRealEsEstricto) {
  struct Caso {
    const char* texto;
    bool ok;
    double valor;
  };
  const Caso casos[] = {
      {"1.5", true, 1.5},  {"-2", true, -2},  {"+3", true, 3},     {"1e-3", true, 0.001},
      {".5", true, 0.5},   {"", false, 0},    {" 1", false, 0},    {"1 ", false, 0},
      {"1,5", false, 0},   {"abc", false, 0}, {"0x1p3", false, 0}, {"1e999", false, 0},
      {"1.5.2", false, 0},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.texto);
    double x = -99;
    EXPECT_EQ(leerReal(c.texto, x), c.ok);
    if (c.ok) {
      EXPECT_EQ(x, c.valor);
    }
  }
}

TEST(Numeros, FormaCortaComoLaLeeElPanel) {
  struct Caso {
    double x;
    const char* texto;
  };
  const Caso casos[] = {
      {7125, "7125"},     {1.5, "1.5"},       {1e6, "1e+06"},
      {1e-5, "1e-05"},    {123456, "123456"}, {1234567, "1.234567e+06"},
      {999999, "999999"}, {0.0001, "0.0001"}, {0.00009, "9e-05"},
      {-2.5, "-2.5"},     {0, "0"},           {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},    {1e100, "1e+100"},  {-1234567.5, "-1.2345675e+06"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(numeroTexto(c.x), c.texto);
  }
}

TEST(Listas, StrListSoloDeListas) {
  using nlohmann::json;
  EXPECT_EQ(strList(json::parse(R"(["PLA","PETG"])")), (std::vector<std::string>{"PLA", "PETG"}));
  EXPECT_EQ(strList(json::parse(R"(["a", 2, true, 1.5])")),
            (std::vector<std::string>{"a", "2", "true", "1.5"}));
  for (const char* otro : {"null", "\"PLA\"", "{\"a\":1}", "3"}) {
    SCOPED_TRACE(otro);
    EXPECT_TRUE(strList(json::parse(otro)).empty());
  }
  EXPECT_TRUE(strList(json()).empty());
}

TEST(Base64, IdaYVueltaYEntradaRota) {
  for (std::string datos : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\0\xff\x10", 3)}) {
    std::string vuelta;
    ASSERT_TRUE(deBase64(base64(datos), vuelta));
    EXPECT_EQ(vuelta, datos);
  }
  EXPECT_EQ(base64("hola"), "aG9sYQ==");
  for (const char* roto : {"abc", "ab=c", "a===", "!!!!", "aG9s YQ==", "=aG9"}) {
    SCOPED_TRACE(roto);
    std::string salida = "intacta";
    EXPECT_FALSE(deBase64(roto, salida));
    EXPECT_EQ(salida, "intacta");
  }
}

TEST(Textos, RecortarRedondearFormato) {
  EXPECT_EQ(recortar(" \t\r\nhola mundo\n "), "hola mundo");
  EXPECT_EQ(recortar("   "), "");
  EXPECT_EQ(redondear(2.5, 0), 3);
  EXPECT_EQ(redondear(-2.5, 0), -3);
  EXPECT_DOUBLE_EQ(redondear(1.23456, 2), 1.23);
  EXPECT_EQ(formato("%s:%d", "a", 7), "a:7");
  EXPECT_EQ(formato("%s", std::string(5000, 'x').c_str()).size(), 5000u);
}

TEST(JsonDeAfuera, LoAnidadoDeMasSeDescartaSinRecursion) {
  struct Caso {
    std::string texto;
    bool valido;
  };
  const Caso casos[] = {
      {std::string(64, '[') + std::string(64, ']'), true},
      {std::string(65, '[') + std::string(65, ']'), false},
      // Los corchetes dentro de un texto, con comillas escapadas, no cuentan.
      {"{\"a\":\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"}", true},
      {std::string(30000, '{'), false},
      {"{\"a\":", false},
      {"", false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.texto.substr(0, 40));
    EXPECT_EQ(!leerJson(c.texto).is_discarded(), c.valido);
  }
  // 30 000 niveles, en un hilo con la pila de 1 MiB de las tareas.
  std::promise<bool> p;
  lanzar([&] {
    p.set_value(leerJson(std::string(30000, '[') + std::string(30000, ']')).is_discarded());
  });
  EXPECT_TRUE(p.get_future().get());
}

}  // namespace
