#include "loop/uso.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ayuda/carpeta.h"

namespace {

class UsoLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<Contexto>(ajustesCon(dir_.ruta()));
    p_.id = "imp-1";
    p_.nombre = "Taller 1";
  }

  Job trabajo(nlohmann::json gramos) {
    Job j;
    j.ID = "t1";
    j.Nombre = "Pieza";
    j.Datos = {{"gramos", std::move(gramos)}};
    return j;
  }

  ayuda::CarpetaTemporal dir_;
  std::unique_ptr<Contexto> ctx_;
  Printer p_;
};

TEST_F(UsoLocal, ImpresoraSinRegistroDaCeros) {
  Uso u = usoDe(*ctx_, "otra");
  EXPECT_EQ(u, Uso());
}

TEST_F(UsoLocal, PrimerTrabajoCreaElRegistroYSeGuarda) {
  registrarUso(*ctx_, p_, trabajo({10, 5}), "terminado", 1.5, 1);
  Uso u = usoDe(*ctx_, p_.id);
  EXPECT_EQ(u.trabajos, 1);
  EXPECT_EQ(u.ok, 1);
  EXPECT_EQ(u.fallidos, 0);
  EXPECT_DOUBLE_EQ(u.horas, 1.5);
  EXPECT_DOUBLE_EQ(u.gramos, 15);
  EXPECT_EQ(u.ultimo, "Pieza");
  EXPECT_EQ(u.ultFin, "terminado");
  EXPECT_FALSE(u.desde.empty());
  EXPECT_FALSE(u.ultFecha.empty());
  // Queda en el archivo: un contexto nuevo lo lee.
  Contexto otro(ajustesCon(dir_.ruta()));
  EXPECT_EQ(usoDe(otro, p_.id), u);
}

TEST_F(UsoLocal, GramosSegunComoTermino) {
  struct Caso {
    const char* fin;
    double progreso;
    nlohmann::json gramos;
    double esperado;
    int ok, fallidos;
  };
  const Caso casos[] = {
      {"cancelado", 0.25, {40}, 10, 0, 0},
      {"error", 1.7, {40}, 40, 0, 1},                 // más de 1 cuenta como 1
      {"error", -0.5, {40}, 0, 0, 1},                 // menos de 0 cuenta como 0
      {"terminado", 0.3, {40}, 40, 1, 0},             // terminado cuenta todo
      {"terminado", 1, {12.25, "x", 3}, 15.3, 1, 0},  // lo que no es número se salta
      {"terminado", 1, "40", 0, 1, 0},                // no es lista
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.fin) + " " + c.gramos.dump());
    {
      std::lock_guard<std::mutex> l(ctx_->cfgMu);
      ctx_->cfg.uso.reset();
    }
    registrarUso(*ctx_, p_, trabajo(c.gramos), c.fin, 1, c.progreso);
    Uso u = usoDe(*ctx_, p_.id);
    EXPECT_EQ(u.trabajos, 1);
    EXPECT_EQ(u.ok, c.ok);
    EXPECT_EQ(u.fallidos, c.fallidos);
    EXPECT_DOUBLE_EQ(u.gramos, c.esperado);
    EXPECT_EQ(u.ultFin, c.fin);
  }
}

TEST_F(UsoLocal, HorasConDosDecimalesYNuncaNegativas) {
  registrarUso(*ctx_, p_, trabajo({}), "terminado", 1.0, 1);
  const std::string desde = usoDe(*ctx_, p_.id).desde;
  registrarUso(*ctx_, p_, trabajo({}), "terminado", 0.004, 1);
  EXPECT_DOUBLE_EQ(usoDe(*ctx_, p_.id).horas, 1.0);
  registrarUso(*ctx_, p_, trabajo({}), "error", -3, 0);
  Uso u = usoDe(*ctx_, p_.id);
  EXPECT_DOUBLE_EQ(u.horas, 1.0);
  EXPECT_EQ(u.trabajos, 3);
  EXPECT_EQ(u.desde, desde);  // se fija solo al crear el registro
}

}  // namespace
