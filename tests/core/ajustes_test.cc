#include "core/ajustes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ayuda/carpeta.h"
#include "ayuda/entorno.h"

namespace {

using ayuda::VariableTemporal;

TEST(Entorno, EnteroSoloDeUnoEnAdelante) {
  struct Caso {
    std::optional<std::string> valor;
    int64_t puerto;
  };
  const Caso casos[] = {
      {std::nullopt, 7317}, {"", 7317},      {"0", 7317},
      {"-5", 7317},         {"abc", 7317},   {"7318", 7318},
      {"+7318", 7318},      {"1", 1},        {"7318x", 7317},
      {" 7318", 7317},      {"7318 ", 7317}, {"1.5", 7317},
      {"0x10", 7317},       {"+", 7317},     {"99999999999999999999", 7317},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.valor.value_or("(sin definir)"));
    VariableTemporal v("QUOBEL_PORT", c.valor);
    EXPECT_EQ(envInt("QUOBEL_PORT", 7317), c.puerto);
    EXPECT_EQ(ajustesDelEntorno().panelPort, c.puerto);
  }
}

TEST(Entorno, RealConCualquierSignoYVacioComoIlegible) {
  struct Caso {
    std::optional<std::string> valor;
    double horas;
  };
  const Caso casos[] = {
      {std::nullopt, 0.02}, {"", 0.02},     {"abc", 0.02}, {"0", 0},      {"-1.5", -1.5},
      {"0.5", 0.5},         {"1e-3", 1e-3}, {" 1", 0.02},  {"1,5", 0.02}, {"1e999", 0.02},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.valor.value_or("(sin definir)"));
    VariableTemporal v("QUOBEL_MIN_H", c.valor);
    EXPECT_EQ(envFloat("QUOBEL_MIN_H", 0.02), c.horas);
    EXPECT_EQ(ajustesDelEntorno().minHoras, c.horas);
  }
}

TEST(Entorno, CarpetaDeDatosYTextos) {
  VariableTemporal casa("HOME", "/casa/taller");
  {
    for (std::optional<std::string> vacio :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
      VariableTemporal dir("QUOBEL_DIR", vacio);
      Ajustes a = ajustesDelEntorno();
      EXPECT_EQ(a.dataDir, "/casa/taller/.quobel-puente");
      EXPECT_EQ(a.cfgPath, "/casa/taller/.quobel-puente/config.json");
      EXPECT_EQ(a.logPath, "/casa/taller/.quobel-puente/puente.log");
      EXPECT_EQ(a.tmpDir, "/casa/taller/.quobel-puente/tmp");
    }
  }
  {
    VariableTemporal dir("QUOBEL_DIR", "/datos/puente/");
    Ajustes a = ajustesDelEntorno();
    EXPECT_EQ(a.dataDir, "/datos/puente/");
    EXPECT_EQ(a.cfgPath, "/datos/puente/config.json");
  }
  {
    VariableTemporal url("QUOBEL_SUPABASE_URL", "");
    VariableTemporal web("QUOBEL_WEB", "http://127.0.0.1:9");
    VariableTemporal clave("QUOBEL_SUPABASE_KEY", std::nullopt);
    Ajustes a = ajustesDelEntorno();
    EXPECT_FALSE(a.sbURL.empty()) << "vacío usa el valor propio del servicio";
    EXPECT_EQ(a.webURL, "http://127.0.0.1:9");
    EXPECT_FALSE(a.sbKey.empty());
  }
}

TEST(Entorno, CrearCarpetaConPadresYPermisos0700) {
  ayuda::CarpetaTemporal base;
  const std::string honda = base / "a/b/tmp";
  ASSERT_TRUE(crearCarpeta(honda));
  EXPECT_EQ(ayuda::permisos(base / "a"), 0700);
  EXPECT_EQ(ayuda::permisos(base / "a/b"), 0700);
  EXPECT_EQ(ayuda::permisos(honda), 0700);
  EXPECT_TRUE(crearCarpeta(honda)) << "ya existe: no es un error";
  ayuda::escribirArchivo(base / "archivo", "x");
  EXPECT_FALSE(crearCarpeta(base / "archivo"));
  EXPECT_FALSE(crearCarpeta(base / "archivo/debajo"));
}

}  // namespace
