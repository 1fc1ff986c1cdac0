// El taller de demostración (scripts/demo) con los programas ya compilados: arranca, lleva al menos
// un trabajo hasta "terminado" con mantenimiento e inventario al día y las fotos de las cámaras
// publicadas, la Bambu también imprime el suyo (laminado, subido por FTPS, arrancado por MQTT), y
// Ctrl-C lo para todo, su mosquitto incluido.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ayuda/carpeta.h"
#include "ayuda/cliente_http.h"
#include "ayuda/proceso.h"
#include "core/http.h"
#include "sim/bambu/pares.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Lee una tabla de la nube simulada con la clave de servicio.
json tabla(const ClienteHttp& http, const json& info, const std::string& consulta) {
  PeticionHttp p;
  p.url = info.value("url", "") + "/rest/v1/" + consulta;
  const std::string clave = info.value("claveServicio", "");
  p.cabeceras = {{"apikey", clave}, {"Authorization", "Bearer " + clave}};
  p.limiteMs = 5000;
  RespuestaHttp r = http.hacer(p);
  if (!r.ok || r.status != 200) return json::array();
  return json::parse(r.body, nullptr, false);
}

// Un objeto del almacenamiento de la nube simulada; vacío si no está.
std::string objeto(const ClienteHttp& http, const json& info, const std::string& camino) {
  PeticionHttp p;
  p.url = info.value("url", "") + "/storage/v1/object/" + camino;
  const std::string clave = info.value("claveServicio", "");
  p.cabeceras = {{"apikey", clave}, {"Authorization", "Bearer " + clave}};
  p.limiteMs = 5000;
  RespuestaHttp r = http.hacer(p);
  return r.ok && r.status == 200 ? r.body : std::string();
}

// Espera con plazo a que cond sea cierta, revisando cada medio segundo.
template <typename F>
bool esperar(F cond, std::chrono::seconds plazo) {
  auto fin = std::chrono::steady_clock::now() + plazo;
  while (std::chrono::steady_clock::now() < fin) {
    if (cond()) return true;
    std::this_thread::sleep_for(500ms);
  }
  return cond();
}

TEST(Demo, ImprimeHastaTerminadoYCtrlCLoParaTodo) {
  ayuda::CarpetaTemporal t;
  const std::string dir = t / "demo";
  const int puerto = ayuda::puertoLibre();
  ASSERT_GT(puerto, 0);
  const char* path = std::getenv("PATH");
  ayuda::Entorno e = {{"PATH", path != nullptr ? path : "/usr/bin:/bin"},
                      {"HOME", t.ruta()},
                      {"TMPDIR", t.ruta()},
                      {"QUOBEL_DEMO_DIR", dir},
                      {"QUOBEL_PORT", std::to_string(puerto)},
                      {"QUOBEL_NO_BROWSER", "1"},
                      {"QUOBEL_DEMO_DURACION", "4"},
                      {"QUOBEL_MIN_H", "0.0002"}};
  ayuda::Proceso demo(QUOBEL_FUENTES "/scripts/demo", {QUOBEL_COMPILADO}, e);
  ASSERT_TRUE(demo.arranco());
  ASSERT_TRUE(demo.esperarTexto("Taller de demostración en marcha", 60s)) << demo.salida();
  EXPECT_TRUE(demo.esperarTexto("http://localhost:" + std::to_string(puerto), 1s));

  const json info = json::parse(ayuda::leerArchivo(dir + "/nube.json"), nullptr, false);
  ASSERT_TRUE(info.is_object()) << demo.salida();
  ClienteHttp http(OpcionesHttp{});

  bool terminado = esperar(
      [&] {
        for (const json& f : tabla(http, info, "trabajos?select=id,estado&estado=eq.terminado"))
          if (f.is_object()) return true;
        return false;
      },
      90s);
  ASSERT_TRUE(terminado) << demo.salida();
  EXPECT_TRUE(demo.esperarTexto("→ terminado", 5s)) << demo.salida();

  // La Bambu: su trabajo es un STL que se lamina a .gcode.3mf, llega a la tarjeta de la impresora
  // simulada por FTPS, arranca por MQTT y termina.
  EXPECT_TRUE(esperar(
      [&] {
        return !tabla(http, info, "trabajos?select=id&id=eq.demo-tapa-bambu&estado=eq.terminado")
                    .empty();
      },
      90s))
      << demo.salida() << ayuda::leerArchivo(dir + "/puente/puente.log");
  EXPECT_TRUE(std::filesystem::exists(dir + "/bambu/sdcard/Tapa_de_caja.gcode.3mf"));
  ayuda::RespuestaHttp vistaBambu = ayuda::pedir(puerto, "GET", "/camara?id=demo-bambu");
  EXPECT_EQ(vistaBambu.status, 200) << vistaBambu.cuerpo;
  EXPECT_TRUE(vistaBambu.cuerpo.starts_with("\xFF\xD8\xFF"));
  const std::string bambuLog = ayuda::leerArchivo(dir + "/bambu.log");
  const auto m = bambuLog.find("mqtt ");
  const int puertoMqtt = m == std::string::npos ? 0 : std::atoi(bambuLog.c_str() + m + 5);
  EXPECT_GT(puertoMqtt, 0) << bambuLog;

  // Cámaras: las impresoras que imprimen publican su foto en el balde "camara" y el panel muestra
  // la vista en vivo.
  const std::string uid = info.value("usuario", "");
  EXPECT_TRUE(esperar(
      [&] {
        for (const char* id : {"demo-klipper", "demo-octoprint"})
          if (objeto(http, info, "camara/" + uid + "/" + id + ".jpg").starts_with("\xFF\xD8\xFF"))
            return true;
        return false;
      },
      20s))
      << demo.salida();
  ayuda::RespuestaHttp vista = ayuda::pedir(puerto, "GET", "/camara?id=demo-octoprint");
  EXPECT_EQ(vista.status, 200) << vista.cuerpo;
  EXPECT_EQ(vista.cabecera("Content-Type"), "image/jpeg");

  // Mantenimiento: horas sumadas a alguna impresora; inventario: algún rollo gastado.
  EXPECT_TRUE(esperar(
      [&] {
        json k = tabla(http, info, "kit?select=data");
        if (!k.is_array() || k.empty()) return false;
        for (const json& imp : k[0]["data"].value("imps", json::array()))
          if (imp.value("h", 0.0) > 0) return true;
        return false;
      },
      20s))
      << demo.salida();
  EXPECT_TRUE(esperar(
      [&] {
        json d = tabla(http, info, "datos?select=data");
        if (!d.is_array() || d.empty()) return false;
        for (const json& rollo : d[0]["data"].value("rolls", json::array())) {
          const json& left = rollo["left"];
          const double quedan = left.is_number() ? left.get<double>() : 0;
          if (quedan != 1000 && quedan != 750 && quedan != 500 && quedan != 800) return true;
        }
        return false;
      },
      20s))
      << demo.salida();

  // Ctrl-C: el script para lo que lanzó y sale; no queda nadie de su grupo ni escuchando.
  ASSERT_EQ(::kill(demo.pid(), SIGINT), 0);
  auto codigo = demo.esperarFin(30s);
  ASSERT_TRUE(codigo) << demo.salida();
  EXPECT_EQ(*codigo, 130);
  EXPECT_TRUE(esperar([&] { return ::kill(-demo.pid(), 0) != 0 && errno == ESRCH; }, 5s));
  EXPECT_EQ(ayuda::pedir(puerto, "GET", "/").status, 0);
  EXPECT_EQ(ayuda::pedir(info.value("puerto", 0), "GET", "/").status, 0);
  // mosquitto corre en su propio grupo: el simulador de la Bambu lo para al salir.
  EXPECT_FALSE(sim::esperarPuerto("127.0.0.1", puertoMqtt, 200ms));
}

}  // namespace
