#include "loop/fechas.h"

#include <gtest/gtest.h>

namespace {

TEST(LeerRFC3339, ZonasYFracciones) {
  struct Caso {
    const char* texto;
    int64_t ms;
  };
  // 2024-05-01T10:00:00Z = 1714557600 s.
  const Caso casos[] = {
      {"2024-05-01T10:00:00Z", 1714557600000},
      {"2024-05-01T10:00:00.123Z", 1714557600123},
      {"2024-05-01T10:00:00.1234567Z", 1714557600123},
      {"2024-05-01T10:00:00.5+00:00", 1714557600500},
      {"2024-05-01T05:00:00-05:00", 1714557600000},
      {"2024-05-01T15:30:00+05:30", 1714557600000},
      {"2024-05-01t10:00:00z", 1714557600000},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800000},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.texto);
    int64_t ms = -1;
    ASSERT_TRUE(leerRFC3339(c.texto, ms));
    EXPECT_EQ(ms, c.ms);
  }
}

TEST(LeerRFC3339, TextoRotoNoSeLee) {
  const char* rotos[] = {
      "",
      "2024-05-01",
      "2024-05-01T10:00:00",       // sin zona
      "2024-05-01 10:00:00Z",      // espacio en vez de T
      "2024-05-01T10:00:00.Z",     // fracción vacía
      "2024-05-01T10:00:00+0500",  // zona sin dos puntos
      "2024-05-01T10:00:00+05",    // zona cortada
      "2024-13-01T10:00:00Z",      // mes 13
      "2023-02-29T10:00:00Z",      // no es bisiesto
      "2024-05-01T24:00:00Z",      // hora 24
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:00:61Z",
      "2024-05-01T10:00:00Zx",  // sobra texto
      "24-05-01T10:00:00Z",
      "2024-05-01T10:00:00+25:00",
      "hace dos horas",
      "2024-O5-01T10:00:00Z",  // letra O
  };
  for (const char* t : rotos) {
    SCOPED_TRACE(t);
    int64_t ms = 42;
    EXPECT_FALSE(leerRFC3339(t, ms));
    EXPECT_EQ(ms, 42);
  }
}

}  // namespace
