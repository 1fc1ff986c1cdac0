#include "eject/expulsa.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lineas(const std::string& t) {
  std::vector<std::string> r;
  std::stringstream ss(t);
  std::string l;
  while (std::getline(ss, l)) r.push_back(l);
  return r;
}

const std::string& plantilla(const char* clave) {
  for (const Plantilla& p : plantillas)
    if (std::string(p.clave) == clave) return p.texto;
  static const std::string nada;
  return nada;
}

TEST(Plantillas, A1ConComentariosEnLaColumna21) {
  const std::string& t = plantilla("a1");
  ASSERT_FALSE(t.empty());
  EXPECT_NE(t.back(), '\n');
  const std::vector<std::string> l = lineas(t);
  ASSERT_EQ(l.size(), 9u);
  EXPECT_EQ(l[0],
            "; Empuja la pieza hacia el frente con el costado de la cabeza (A1). PRUEBA PRIMERO "
            "CON LA CAMA VACÍA.");
  EXPECT_EQ(l[1], "G90");
  EXPECT_EQ(l[2], "G1 Z30 F1200        ; sube para no tocar la pieza");
  EXPECT_EQ(l[4], "G1 Y256 F6000       ; cama hasta atrás (la pieza queda delante de la cabeza)");
  EXPECT_EQ(l[6],
            "G1 Y0 F1500         ; la cama viene al frente: la cabeza empuja la pieza y cae a la "
            "caja");
  const char* movimientos[] = {"G1 Z30 F1200", "G1 X128 F6000", "G1 Y256 F6000", "G1 Z2 F600",
                               "G1 Y0 F1500",  "G1 Z30 F1200",  "G1 Y128 F6000"};
  const char* comentarios[] = {
      "; sube para no tocar la pieza",
      "; cabeza al centro",
      "; cama hasta atrás (la pieza queda delante de la cabeza)",
      "; baja a 2 mm sobre la cama",
      "; la cama viene al frente: la cabeza empuja la pieza y cae a la caja",
      "; sube",
      "; cama al centro"};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l[i + 2].find(movimientos[i]), 0u);
    EXPECT_EQ(l[i + 2].find(';'), 20u);
    EXPECT_EQ(l[i + 2].substr(20), comentarios[i]);
  }
}

TEST(Plantillas, A1MiniSinComentarios) {
  EXPECT_EQ(plantilla("a1m"),
            "; Empuja la pieza hacia el frente (A1 mini, cama de 180 mm). PRUEBA PRIMERO CON LA "
            "CAMA VACÍA.\nG90\nG1 Z30 F1200\nG1 X90 F6000\nG1 Y180 F6000\nG1 Z2 F600\nG1 Y0 "
            "F1500\nG1 Z30 F1200\nG1 Y90 F6000");
}

TEST(Plantillas, PasanLaValidacion) {
  for (const Plantilla& p : plantillas) {
    SCOPED_TRACE(p.clave);
    EXPECT_TRUE(validarPrueba(p.texto).ok());
  }
}

}  // namespace
