#include "core/archivos.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "ayuda/carpeta.h"

namespace {

TEST(LeerArchivo, TodoOElMotivo) {
  ayuda::CarpetaTemporal t;
  const std::string datos("G28\0\xff fin", 9);
  ayuda::escribirArchivo(t / "pieza.gcode", datos);
  struct Caso {
    std::string ruta;
    int64_t limite;
    int error;
  };
  const Caso casos[] = {
      {t / "pieza.gcode", -1, 0},  {t / "pieza.gcode", 9, 0}, {t / "pieza.gcode", 8, EFBIG},
      {t / "no-esta", -1, ENOENT}, {t.ruta(), -1, EISDIR},    {"/dev/null", -1, EINVAL},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.ruta + " " + std::to_string(c.limite));
    std::string salida = "antes";
    EXPECT_EQ(leerArchivo(c.ruta, salida, c.limite), c.error);
    EXPECT_EQ(salida, c.error == 0 ? datos : "antes");
  }
}

TEST(EscribirPrivado, NuevoNoPisaYReemplazarSi) {
  ayuda::CarpetaTemporal t;
  const std::string ruta = t / "modelo.stl";
  EXPECT_EQ(escribirPrivado(ruta, "uno", true), 0);
  EXPECT_EQ(ayuda::permisos(ruta), 0600);
  EXPECT_EQ(escribirPrivado(ruta, "dos", true), EEXIST);
  EXPECT_EQ(ayuda::leerArchivo(ruta), "uno");
  EXPECT_EQ(escribirPrivado(ruta, "tres", false), 0);
  EXPECT_EQ(ayuda::leerArchivo(ruta), "tres");
  EXPECT_EQ(escribirPrivado(t / "falta/modelo.stl", "x", true), ENOENT);
}

// Las fallas de disco llegan al registro y al panel en español, nunca con el texto del sistema.
TEST(TextoErrno, FallasDeDiscoEnEspanol) {
  struct Caso {
    int e;
    const char* texto;
  };
  const Caso casos[] = {
      {ENOSPC, "el disco está lleno"},
      {EDQUOT, "el disco está lleno"},
      {EFBIG, "el archivo es demasiado grande"},
      {EROFS, "el disco es de solo lectura"},
      {EACCES, "no hay permiso"},
      {EIO, "falló el disco"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.e);
    EXPECT_EQ(textoErrno(c.e), c.texto);
  }
  // Los demás, como los dice el sistema: algo que leer, no un número.
  EXPECT_FALSE(textoErrno(ECONNRESET).empty());
}

}  // namespace
