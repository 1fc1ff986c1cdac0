// tests/cloud/escena.h: una nube simulada, un puente con su carpeta de datos y su Nube, y una
// cuenta ya creada en la nube. El reloj del puente queda fijo hasta que la prueba lo mueve.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/nube.h"
#include "core/ajustes.h"
#include "core/http.h"
#include "core/util.h"
#include "sim/nube/nube_sim.h"

class Escena : public ::testing::Test {
 protected:
  static constexpr const char* kCorreo = "taller@ejemplo.test";
  static constexpr const char* kClave = "clave-de-prueba";

  void SetUp() override {
    ASSERT_TRUE(nube.iniciar());
    char plantilla[] = "/tmp/prueba-nube-XXXXXX";
    ASSERT_NE(mkdtemp(plantilla), nullptr);
    dir = plantilla;
    usuario = nube.crearUsuario(kCorreo, kClave);
    armar();
  }

  void TearDown() override {
    cliente.reset();
    ctx.reset();
    nube.detener();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Un Contexto y una Nube nuevos sobre la misma carpeta (como un reinicio del puente).
  void armar() {
    cliente.reset();
    Ajustes a = ajustesCon(dir);
    a.sbURL = nube.url();
    a.sbKey = nube.apiKey();
    ctx = std::make_unique<Contexto>(a);
    ctx->reloj = [this] { return ahoraMs.load(); };
    cliente = std::make_unique<Nube>(*ctx);
    cliente->pausa = [this](int64_t ms) {
      std::lock_guard<std::mutex> l(pausasMu);
      pausas.push_back(ms);
    };
  }

  void entrar() {
    auto r = cliente->sbLogin(kCorreo, kClave);
    ASSERT_TRUE(r.ok()) << r.error();
  }

  int64_t ahoraSeg() const { return ahoraMs.load() / 1000; }

  // La nube pasa a usar relojNube (se llama antes de que haya peticiones en curso).
  void fijarRelojDeLaNube() {
    relojNube = ::nowMs();
    nube.relojMs = [this] { return relojNube.load(); };
  }

  Session sesion() const {
    auto s = ctx->sesion();
    EXPECT_TRUE(s.has_value());
    return s.value_or(Session{});
  }

  void ponerVencimiento(double expiresAt) {
    std::lock_guard<std::mutex> l(ctx->cfgMu);
    ctx->cfg.session->expires_at = expiresAt;
  }

  std::vector<int64_t> pausasHechas() {
    std::lock_guard<std::mutex> l(pausasMu);
    return pausas;
  }

  // Peticiones recibidas con este método cuyo camino empieza así.
  int recibidas(const std::string& metodo, const std::string& camino) const {
    return nube.contar([&](const sim::PeticionNube& p) {
      return p.metodo == metodo && p.ruta.rfind(camino, 0) == 0;
    });
  }

  // Una petición directa a la nube simulada, sin pasar por la Nube del puente.
  RespuestaHttp pedir(const std::string& metodo, const std::string& objetivo,
                      std::vector<std::pair<std::string, std::string>> cabeceras = {},
                      std::optional<std::string> cuerpo = std::nullopt) const {
    PeticionHttp p;
    p.metodo = metodo;
    p.url = nube.url() + objetivo;
    p.cabeceras = std::move(cabeceras);
    p.cuerpo = std::move(cuerpo);
    p.limiteMs = 10000;
    return http.hacer(p);
  }

  sim::NubeSim nube;
  std::string dir;
  sim::Usuario usuario;
  std::atomic<int64_t> ahoraMs{::nowMs()};
  std::atomic<int64_t> relojNube{0};
  std::unique_ptr<Contexto> ctx;
  std::unique_ptr<Nube> cliente;
  std::mutex pausasMu;
  std::vector<int64_t> pausas;
  ClienteHttp http{OpcionesHttp{}};
};
