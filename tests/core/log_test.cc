#include "core/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ayuda/carpeta.h"
#include "ayuda/salida.h"

namespace {

using ayuda::lineas;

// Hora local "HH:MM:SS" de ahora.
std::string horaLocal(time_t t) {
  struct tm l {};
  localtime_r(&t, &l);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &l);
  return buf;
}

std::string ultima() {
  std::vector<std::string> ring = logLineas();
  return ring.empty() ? std::string() : ring.back();
}

// Quita la hora y los dos espacios; vacío si la línea no tiene esa forma.
std::string mensaje(const std::string& linea) {
  std::string m;
  return RE2::FullMatch(linea, R"(\d\d:\d\d:\d\d  (.*))", &m) ? m : std::string();
}

// Pone la ruta de puente.log mientras dura la prueba.
struct RutaDeLog {
  explicit RutaDeLog(const std::string& ruta, int64_t tope = kTopeRegistro) { logRuta(ruta, tope); }
  ~RutaDeLog() { logRuta(""); }
};

TEST(Registro, LineaConHoraLocalYValoresUnidosPorEspacios) {
  ayuda::CapturaSalida captura;
  time_t antes = time(nullptr);
  logf("a", 3);
  std::string conHora = ultima();
  time_t despues = time(nullptr);
  logf("Cuenta:", Error::fallo("No hay conexión con la nube."));
  std::string conError = ultima();
  logf("mapa", nlohmann::json{{"b", 1}, {"a", "x"}});
  std::string conMapa = ultima();
  logf("lista", nlohmann::json::array({1, "dos"}));
  std::string conLista = ultima();
  logf("varios", 1.5, true, std::string("texto"), int64_t{-7}, 0.25f);
  std::string varios = ultima();
  logf("nan", std::nan(""), std::numeric_limits<double>::infinity());
  std::string sinForma = ultima();
  logf("Impresora 3: terminó Pieza.gcode");
  std::string frase = ultima();
  std::string salida = captura.terminar();

  std::string hora = conHora.substr(0, 8);
  EXPECT_TRUE(hora == horaLocal(antes) || hora == horaLocal(despues)) << conHora;
  EXPECT_EQ(mensaje(conHora), "a 3");
  EXPECT_EQ(mensaje(conError), "Cuenta: No hay conexión con la nube.");
  EXPECT_EQ(mensaje(conMapa), R"(mapa {"a":"x","b":1})");
  EXPECT_EQ(mensaje(conLista), R"(lista [1,"dos"])");
  EXPECT_EQ(mensaje(varios), "varios 1.5 true texto -7 0.25");
  EXPECT_EQ(mensaje(sinForma), "nan  ") << "lo que no tiene forma JSON queda vacío";
  EXPECT_EQ(mensaje(frase), "Impresora 3: terminó Pieza.gcode");

  // Las mismas líneas, una por renglón, en la salida estándar.
  EXPECT_EQ(lineas(salida), (std::vector<std::string>{conHora, conError, conMapa, conLista, varios,
                                                      sinForma, frase}));
}

TEST(Registro, ElAnilloGuardaLasUltimas200) {
  {
    ayuda::CapturaSalida captura;
    for (int i = 1; i <= 201; ++i) logf("linea-" + std::to_string(i));
  }
  std::vector<std::string> ring = logLineas();
  ASSERT_EQ(ring.size(), 200u);
  EXPECT_EQ(mensaje(ring.front()), "linea-2");
  EXPECT_EQ(mensaje(ring.back()), "linea-201");
}

TEST(Registro, ElArchivoRecibeCadaLineaEnteraAunqueEscribanVariosHilos) {
  ayuda::CarpetaTemporal dir;
  const std::string ruta = dir / "puente.log";
  RutaDeLog rl(ruta);
  {
    ayuda::CapturaSalida captura;
    std::vector<std::thread> hilos;
    for (int h = 0; h < 8; ++h) {
      hilos.emplace_back([h] {
        // Líneas largas para que una escritura partida se notara.
        const std::string relleno(300, static_cast<char>('a' + h));
        for (int i = 0; i < 50; ++i)
          logf("hilo-" + std::to_string(h) + "-" + std::to_string(i), relleno);
      });
    }
    for (std::thread& t : hilos) t.join();
  }
  std::vector<std::string> enArchivo = lineas(ayuda::leerArchivo(ruta));
  ASSERT_EQ(enArchivo.size(), 400u);
  std::set<std::string> vistos;
  for (const std::string& l : enArchivo) {
    std::string h, i, relleno;
    ASSERT_TRUE(
        RE2::FullMatch(l, R"(\d\d:\d\d:\d\d  hilo-(\d)-(\d+) ([a-h]{300}))", &h, &i, &relleno))
        << l.substr(0, 80);
    EXPECT_EQ(relleno, std::string(300, static_cast<char>('a' + std::stoi(h))));
    vistos.insert(h + "-" + i);
  }
  EXPECT_EQ(vistos.size(), 400u);
  EXPECT_EQ(ayuda::permisos(ruta), 0600);

  // Si alguien borra o mueve el archivo, la línea siguiente lo vuelve a crear.
  ASSERT_EQ(::unlink(ruta.c_str()), 0);
  {
    ayuda::CapturaSalida captura;
    logf("después de borrar");
  }
  enArchivo = lineas(ayuda::leerArchivo(ruta));
  ASSERT_EQ(enArchivo.size(), 1u);
  EXPECT_EQ(mensaje(enArchivo[0]), "después de borrar");
}

TEST(Registro, SinArchivoPosibleLaLineaIgualLlegaAlAnilloYALaSalida) {
  ayuda::CarpetaTemporal dir;
  RutaDeLog rl(dir / "no-existe/puente.log");
  ayuda::CapturaSalida captura;
  logf("sin archivo");
  std::string linea = ultima();
  std::string salida = captura.terminar();
  EXPECT_EQ(mensaje(linea), "sin archivo");
  EXPECT_EQ(lineas(salida), std::vector<std::string>{linea});
}

TEST(Registro, ElArchivoRotaAlPasarSuTopeYLaMismaLineaSeguidaSeCuenta) {
  ayuda::CarpetaTemporal dir;
  const std::string ruta = dir / "puente.log";
  RutaDeLog rl(ruta, 2000);
  ayuda::CapturaSalida captura;
  // 120 veces lo mismo: una línea, y la cuenta cuando llega otra.
  for (int i = 0; i < 120; ++i) logf("Impresora 3: no respondió");
  logf("Impresora 3: volvió");
  std::vector<std::string> enArchivo = lineas(ayuda::leerArchivo(ruta));
  ASSERT_EQ(enArchivo.size(), 3u);
  EXPECT_EQ(mensaje(enArchivo[0]), "Impresora 3: no respondió");
  EXPECT_EQ(mensaje(enArchivo[1]), "Impresora 3: no respondió (x120)");
  EXPECT_EQ(mensaje(enArchivo[2]), "Impresora 3: volvió");
  EXPECT_EQ(lineas(captura.terminar()), enArchivo);
  const std::vector<std::string> ring = logLineas();
  EXPECT_EQ(
      std::count_if(ring.begin(), ring.end(),
                    [](const std::string& l) { return mensaje(l) == "Impresora 3: no respondió"; }),
      120)
      << "el anillo del panel guarda cada una";

  // Pasado el tope, el archivo pasa a ser .1 (reemplazando al anterior) y empieza uno nuevo.
  for (int i = 0; i < 200; ++i) logf("linea-" + std::to_string(i), std::string(40, 'x'));
  EXPECT_LE(std::filesystem::file_size(ruta), 2000u);
  EXPECT_LE(std::filesystem::file_size(ruta + ".1"), 2000u);
  EXPECT_FALSE(ayuda::existe(ruta + ".2"));
  EXPECT_EQ(ayuda::permisos(ruta), 0600);
  enArchivo = lineas(ayuda::leerArchivo(ruta));
  ASSERT_FALSE(enArchivo.empty());
  EXPECT_EQ(mensaje(enArchivo.back()), "linea-199 " + std::string(40, 'x'));
  const std::vector<std::string> anterior = lineas(ayuda::leerArchivo(ruta + ".1"));
  ASSERT_FALSE(anterior.empty());
  // Las dos juntas son las últimas líneas, en orden y enteras.
  std::string n1, n2;
  ASSERT_TRUE(RE2::FullMatch(anterior.back(), R"(\d\d:\d\d:\d\d  linea-(\d+) x+)", &n1));
  ASSERT_TRUE(RE2::FullMatch(enArchivo.front(), R"(\d\d:\d\d:\d\d  linea-(\d+) x+)", &n2));
  EXPECT_EQ(std::stoi(n1) + 1, std::stoi(n2));
}

}  // namespace
