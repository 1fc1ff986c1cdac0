// tests/panel/mesa.h: el panel de verdad dentro de la prueba, con su puente, la nube simulada (con
// una cuenta ya creada) e impresoras simuladas en 127.0.0.1. La prueba le habla solo por HTTP,
// como la página; el ciclo del taller corre cuando la prueba llama a tic().
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ayuda/carpeta.h"
#include "ayuda/cliente_http.h"
#include "ayuda/esperar.h"
#include "ayuda/registro.h"
#include "core/ajustes.h"
#include "core/log.h"
#include "loop/puente.h"
#include "panel/cuenta.h"
#include "panel/servidor.h"
#include "sim/impresoras/impresoras.h"
#include "sim/nube/nube_sim.h"

namespace mesa {

using nlohmann::json;

struct Contestado {
  int status = 0;
  json cuerpo;  // null si no era JSON
  std::string error() const {
    return cuerpo.is_object() ? cuerpo.value("error", std::string()) : std::string();
  }
};

using ayuda::enRegistro;

class Mesa : public ::testing::Test {
 protected:
  static constexpr const char* kCorreo = "taller@ejemplo.com";
  static constexpr const char* kClave = "  clave con espacios ";

  void SetUp() override {
    ASSERT_TRUE(nube.iniciar());
    usuario = nube.crearUsuario(kCorreo, kClave);
    // El puerto del panel va en la dirección de Google: uno fijo y libre, no "cualquiera".
    for (int intento = 0; intento < 5 && puerto == 0; ++intento) armar(ayuda::puertoLibre());
    ASSERT_GT(puerto, 0);
  }

  void TearDown() override {
    // Primero las impresoras: una consulta colgada en ellas se despierta y nada queda esperando.
    for (auto& s : sims) s->stop();
    panel.reset();
    puente.reset();
    sims.clear();
    nube.detener();
  }

  void armar(int puertoPanel) {
    panel.reset();
    puente.reset();
    Ajustes aj = ajustesCon(carpeta.ruta());
    aj.sbURL = nube.url();
    aj.sbKey = nube.apiKey();
    aj.webURL = "http://127.0.0.1:9";
    aj.panelPort = puertoPanel;
    puente = std::make_unique<Puente>(aj);
    puente->ctx.hostName = "compu-del-taller";
    Taller& t = puente->taller;
    t.limites.estado = std::chrono::milliseconds(5000);
    t.limites.refresco = std::chrono::milliseconds(5000);
    t.limites.pausaRefresco = std::chrono::milliseconds(0);
    t.despachar = [](const Printer&, const json&, std::shared_ptr<Live>) {};
    t.cotizar = [](const Printer&, const json&) {};
    t.camara = [](const Printer&) {
      return Resultado<std::string>::fallo("Esta impresora no comparte su cámara con la app");
    };
    panel = std::make_unique<Panel>(*puente);
    registrarRutas(*panel);
    limitePrueba(std::chrono::milliseconds(8000));
    puerto = panel->escuchar();
  }

  // Vuelve a registrar las rutas de la cuenta con otro límite para la prueba de conexión.
  void limitePrueba(std::chrono::milliseconds limite) {
    OpcionesCuenta op;
    op.limitePrueba = limite;
    op.esperaSalir = std::chrono::milliseconds(300);
    op.salir = [this](int codigo) {
      std::lock_guard<std::mutex> l(salidasMu);
      salidas.push_back({codigo, std::chrono::steady_clock::now()});
    };
    registrarCuenta(*panel, op);
  }

  Contestado api(const std::string& ruta, const json& cuerpo = json::object()) const {
    ayuda::RespuestaHttp r = ayuda::api(puerto, ruta, cuerpo.dump());
    Contestado c;
    c.status = r.status;
    c.cuerpo = json::parse(r.cuerpo, nullptr, false);
    if (c.cuerpo.is_discarded()) c.cuerpo = nullptr;
    return c;
  }

  // Las pruebas cambian la configuración y el estado vivo por detrás del puente: avisan al panel,
  // como lo hacen el ciclo y las acciones, para leer lo último y no lo armado antes.
  json estado() const {
    panel->invalidar();
    Contestado c = api("/api/estado");
    EXPECT_EQ(c.status, 200);
    return c.cuerpo;
  }

  // La entrada de la impresora en "/api/estado"; null si no está.
  json entradaDe(const std::string& id) const {
    json e = estado();
    for (const json& p : e["printers"])
      if (p["id"] == id) return p;
    return nullptr;
  }

  void entrar() {
    Contestado c = api("/api/login", {{"email", kCorreo}, {"password", kClave}});
    ASSERT_EQ(c.status, 200) << c.cuerpo;
  }

  // Un simulador encendido de ese tipo, con impresiones largas para que no terminen solas.
  sim::Impresora& simulador(const std::string& tipo) {
    sims.push_back(sim::crear(tipo));
    sim::Impresora& s = *sims.back();
    EXPECT_TRUE(s.start());
    s.duracion(std::chrono::hours(100));
    return s;
  }

  // Los argumentos de "/api/agregar" para apuntar a ese simulador, como los escribe el operador.
  json argumentosDe(const sim::Impresora& s, const std::string& nombre) const {
    Printer p = s.impresora("x", nombre);
    return {{"host", "http://127.0.0.1:" + std::to_string(s.port()) + "/"},
            {"nombre", nombre},
            {"tipo", p.tipo},
            {"key", p.key},
            {"user", p.user},
            {"pass", p.pass}};
  }

  // Agrega por el panel; devuelve el id que le tocó (vacío si falló).
  std::string agregar(const sim::Impresora& s, const std::string& nombre) {
    Contestado c = api("/api/agregar", argumentosDe(s, nombre));
    EXPECT_EQ(c.status, 200) << c.cuerpo;
    for (const Printer& p : puente->ctx.printers())
      if (p.nombre == nombre) return p.id;
    return "";
  }

  std::optional<Printer> impresora(const std::string& id) const {
    for (const Printer& p : puente->ctx.printers())
      if (p.id == id) return p;
    return std::nullopt;
  }

  void tic() { puente->taller.tick(); }

  int recibidas(const std::string& metodo, const std::string& ruta) const {
    return nube.contar(
        [&](const sim::PeticionNube& p) { return p.metodo == metodo && p.ruta == ruta; });
  }

  struct Salida {
    int codigo;
    std::chrono::steady_clock::time_point cuando;
  };
  std::vector<Salida> salidasHechas() {
    std::lock_guard<std::mutex> l(salidasMu);
    return salidas;
  }

  ayuda::CarpetaTemporal carpeta;  // la última en irse
  sim::NubeSim nube;
  sim::Usuario usuario;
  std::vector<std::unique_ptr<sim::Impresora>> sims;
  std::unique_ptr<Puente> puente;
  std::unique_ptr<Panel> panel;
  int puerto = 0;
  std::mutex salidasMu;
  std::vector<Salida> salidas;
};

}  // namespace mesa
