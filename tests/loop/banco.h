// tests/loop/banco.h: un puente entero dentro de la prueba, conectado a la nube simulada y a
// impresoras Klipper simuladas, con un reloj que la prueba adelanta a mano.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ayuda/carpeta.h"
#include "ayuda/esperar.h"
#include "ayuda/registro.h"
#include "core/log.h"
#include "core/util.h"
#include "loop/puente.h"
#include "sim/impresoras/impresoras.h"
#include "sim/nube/nube_sim.h"

namespace banco {

using nlohmann::json;

// Hora ISO con milisegundos y zona "+00:00" (la forma con desfase que también se acepta).
inline std::string isoDe(int64_t ms) {
  time_t s = static_cast<time_t>(ms / 1000);
  struct tm t {};
  gmtime_r(&s, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

using ayuda::enRegistro;

class Banco : public ::testing::Test {
 protected:
  static constexpr const char* kCorreo = "taller@ejemplo.com";
  static constexpr const char* kClave = "clave-de-prueba";

  void SetUp() override {
    ASSERT_TRUE(nube.iniciar());
    usuario = nube.crearUsuario(kCorreo, kClave);
    reloj = ::nowMs();
    arrancar();
    ASSERT_TRUE(entrar());
  }

  void TearDown() override {
    puente.reset();
    impresoras.clear();
    nube.detener();
  }

  // Un puente nuevo sobre la misma carpeta de datos (como tras reiniciar el proceso).
  void arrancar() {
    puente.reset();
    Ajustes aj = ajustesCon(carpeta_.ruta());
    aj.sbURL = nube.url();
    aj.sbKey = nube.apiKey();
    puente = std::make_unique<Puente>(aj);
    puente->ctx.hostName = "compu-del-taller";
    puente->ctx.reloj = [this] { return reloj.load(); };
    Taller& t = puente->taller;
    t.limites.estado = std::chrono::milliseconds(3000);
    // Cada ciclo ve la consulta de ese ciclo aunque la compu vaya lenta (ASan, qemu); las pruebas
    // de la impresora muda lo bajan.
    t.limites.esperaCiclo = t.limites.estado;
    t.limites.refresco = std::chrono::milliseconds(3000);
    t.limites.pausaRefresco = std::chrono::milliseconds(0);
    t.despachar = [this](const Printer& p, const json& fila, std::shared_ptr<Live>) {
      std::lock_guard<std::mutex> l(despMu_);
      despachados_.push_back(p.id + ":" + fila.value("id", ""));
    };
    t.cotizar = [](const Printer&, const json&) {};
    t.camara = [](const Printer&) {
      return Resultado<std::string>::fallo("Esta impresora no comparte su cámara con la app");
    };
  }

  bool entrar() { return puente->nube.sbLogin(kCorreo, kClave).ok(); }

  // Una impresora Klipper simulada, agregada a la configuración con ese id y nombre.
  sim::Impresora& agregarKlipper(const std::string& id, const std::string& nombre) {
    impresoras.push_back(std::make_unique<sim::Moonraker>());
    sim::Impresora& s = *impresoras.back();
    EXPECT_TRUE(s.start());
    // Impresiones largas: el progreso casi no se mueve durante la prueba.
    s.duracion(std::chrono::hours(100));
    Printer p = s.impresora(id, nombre);
    {
      std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
      puente->ctx.cfg.printers.push_back(p);
    }
    puente->ctx.saveCfg();
    return s;
  }

  Printer impresora(const std::string& id) {
    for (const Printer& p : puente->ctx.printers())
      if (p.id == id) return p;
    return Printer();
  }

  void adelantar(std::chrono::milliseconds d) { reloj += d.count(); }

  std::vector<std::string> despachados() {
    std::lock_guard<std::mutex> l(despMu_);
    return despachados_;
  }

  // Fila de un trabajo de la impresora con un estado; creado en orden de llegada.
  json trabajo(const std::string& id, const std::string& imp, const std::string& estado,
               json datos = json::object(), const std::string& creado = "") {
    json f = {{"id", id},
              {"user_id", usuario.id},
              {"impresora_id", imp},
              {"nombre", "Pieza " + id},
              {"archivo", usuario.id + "/" + id + "/pieza.gcode"},
              {"estado", estado},
              {"datos", std::move(datos)}};
    if (!creado.empty()) f["creado"] = creado;
    return nube.insertar("trabajos", f, usuario.id);
  }

  json filaTrabajo(const std::string& id) {
    auto f = nube.fila("trabajos", id);
    return f ? *f : json();
  }

  int contarRest(const std::string& metodo, const std::string& tabla) {
    return nube.contar([&](const sim::PeticionNube& p) {
      return p.metodo == metodo && p.ruta == "/rest/v1/" + tabla;
    });
  }

  Taller& taller() { return puente->taller; }

  // Lo que deja un envío al terminar: la fila "imprimiendo" de t1 y su trabajo, subido como
  // pieza.gcode, en el registro vivo de imp-1.
  void enviado(json datos = json::object(), bool errorPrevio = false) {
    trabajo("t1", "imp-1", "imprimiendo", datos);
    std::shared_ptr<Live> l = taller().live("imp-1");
    std::lock_guard<std::mutex> g(taller().liveMu);
    Job j;
    j.ID = "t1";
    j.Nombre = "Pieza t1";
    j.Archivo = "pieza.gcode";
    j.Datos = datos;
    j.Sent = reloj.load();
    j.ErrorPrevio = errorPrevio;
    l->Job = j;
  }

  bool conTrabajo() { return taller().copiaLive("imp-1").Job.has_value(); }

  ayuda::CarpetaTemporal carpeta_;  // la última en irse
  sim::NubeSim nube;
  sim::Usuario usuario;
  std::atomic<int64_t> reloj{0};
  std::unique_ptr<Puente> puente;
  std::vector<std::unique_ptr<sim::Impresora>> impresoras;

 private:
  std::mutex despMu_;
  std::vector<std::string> despachados_;
};

}  // namespace banco
