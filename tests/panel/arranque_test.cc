// El programa quobel-taller de verdad: arranque, línea de listo, modo orca, segunda copia,
// puerto por omisión y apertura de la ventana según la configuración.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <string>
#include <vector>

#include "ayuda/carpeta.h"
#include "ayuda/cliente_http.h"
#include "ayuda/esperar.h"
#include "ayuda/proceso.h"
#include "ayuda/puente_real.h"
#include "core/config.h"
#include "loop/puente.h"

namespace {

using namespace std::chrono_literals;
using ayuda::CarpetaTemporal;
using ayuda::Entorno;
using ayuda::Proceso;

// Línea de listo completa: la hora local, dos espacios y el mensaje.
bool esLineaListo(const std::string& linea, int puerto) {
  return RE2::FullMatch(linea, R"(\d\d:\d\d:\d\d  )" + RE2::QuoteMeta(ayuda::mensajeListo(puerto)));
}

// Un navegador de mentira que anota con qué argumentos lo llamaron, uno por línea.
std::string navegadorFalso(const CarpetaTemporal& dir) {
  const std::string ruta = dir / "navegador.sh";
  ayuda::escribirArchivo(ruta,
                         "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "navegador.txt") +
                             ".tmp\"\nmv \"" + (dir / "navegador.txt") + ".tmp\" \"" +
                             (dir / "navegador.txt") + "\"\n",
                         0755);
  return ruta;
}

std::vector<std::string> argumentosVentana(const std::string& datos, int puerto) {
  return {"--app=http://localhost:" + std::to_string(puerto) + "/",
          "--user-data-dir=" + datos + "/ventana",
          "--window-size=1240,880",
          "--no-first-run",
          "--no-default-browser-check",
          "--class=quobel-taller"};
}

TEST(Arranque, LineaDeListoEnLaSalidaYEnElRegistroYCarpetasPrivadas) {
  CarpetaTemporal dir;
  const std::string datos = dir / "datos";  // todavía no existe: la crea el puente
  const int puerto = ayuda::puertoLibre();
  Entorno e = ayuda::entornoPuente(datos, puerto);
  Proceso puente(ayuda::kBinario, {}, e);
  ASSERT_TRUE(puente.arranco());
  auto listo = puente.esperarLinea([&](const std::string& l) { return esLineaListo(l, puerto); });
  ASSERT_TRUE(listo) << puente.salida();

  // El archivo se escribe justo después de la salida estándar.
  std::vector<std::string> registro;
  ASSERT_TRUE(ayuda::esperarQue([&] {
    registro = ayuda::lineas(ayuda::leerArchivo(datos + "/puente.log"));
    return !registro.empty();
  }));
  EXPECT_EQ(registro[0], *listo);
  EXPECT_EQ(ayuda::permisos(datos + "/puente.log"), 0600);
  EXPECT_EQ(ayuda::permisos(datos), 0700);
  EXPECT_EQ(ayuda::permisos(datos + "/tmp"), 0700);
  EXPECT_FALSE(ayuda::existe(datos + "/config.json")) << "sin cambios no se escribe nada";

  ayuda::RespuestaHttp pagina = ayuda::pedir(puerto, "GET", "/");
  EXPECT_EQ(pagina.status, 200);
  EXPECT_NE(pagina.cuerpo.find("<html"), std::string::npos);
}

TEST(Arranque, SinQuobelDirUsaLaCarpetaDeLaCasa) {
  CarpetaTemporal casa;
  const int puerto = ayuda::puertoLibre();
  Entorno e = ayuda::entornoPuente(casa.ruta(), puerto);
  e["QUOBEL_DIR"] = "";
  Proceso puente(ayuda::kBinario, {}, e);
  ASSERT_TRUE(puente.esperarLinea([&](const std::string& l) { return esLineaListo(l, puerto); }))
      << puente.salida();
  EXPECT_TRUE(ayuda::existe(casa / ".quobel-puente/tmp"));
  EXPECT_TRUE(ayuda::esperarQue([&] {
    return ayuda::leerArchivo(casa / ".quobel-puente/puente.log")
               .find(ayuda::mensajeListo(puerto)) != std::string::npos;
  }));
}

TEST(Arranque, ModoOrca) {
  CarpetaTemporal dir;
  const int puerto = ayuda::puertoLibre();
  // Solo la palabra: la línea de uso y estado 0, sin panel.
  {
    Proceso orca(ayuda::kBinario, {"orca"}, ayuda::entornoPuente(dir.ruta(), puerto));
    EXPECT_EQ(orca.esperarFin(10s), 0);
    EXPECT_EQ(orca.salida(), "Uso: quobel-taller orca <archivo.gcode>\n");
  }
  // Con archivo y algo más: corre el modo orca sobre ese archivo, termina con 0 y no abre el panel.
  {
    ayuda::escribirArchivo(dir / "pieza.gcode", "G28\n");
    Proceso orca(ayuda::kBinario, {"orca", dir / "pieza.gcode", "--abrir"},
                 ayuda::entornoPuente(dir.ruta(), puerto));
    EXPECT_EQ(orca.esperarFin(10s), 0);
    EXPECT_EQ(orca.salida().find("Uso:"), std::string::npos);
    EXPECT_EQ(orca.salida().find("listo"), std::string::npos);
  }
  ayuda::PuertoTomado libre(puerto);
  EXPECT_TRUE(libre.ok()) << "el modo orca no tomó el puerto del panel";
}

TEST(Arranque, UnaSegundaCopiaAvisaYTerminaConCero) {
  CarpetaTemporal dir;
  const int puerto = ayuda::puertoLibre();
  Proceso primera(ayuda::kBinario, {}, ayuda::entornoPuente(dir / "primera", puerto));
  ASSERT_TRUE(primera.esperarLinea([&](const std::string& l) { return esLineaListo(l, puerto); }))
      << primera.salida();

  Proceso segunda(ayuda::kBinario, {}, ayuda::entornoPuente(dir / "segunda", puerto));
  EXPECT_EQ(segunda.esperarFin(10s), 0);
  EXPECT_EQ(segunda.salida(), ayuda::lineaYaAbierto(puerto) + "\n");
  EXPECT_FALSE(ayuda::existe(dir / "segunda/puente.log")) << "la segunda copia no registra nada";
  // La primera sigue atendiendo.
  EXPECT_EQ(ayuda::pedir(puerto, "GET", "/").status, 200);
}

TEST(Arranque, OtroPuenteConLaMismaCarpetaTerminaConErrorSinTocarla) {
  CarpetaTemporal dir;
  const std::string datos = dir / "datos";
  const int puerto = ayuda::puertoLibre();
  Proceso primera(ayuda::kBinario, {}, ayuda::entornoPuente(datos, puerto));
  ASSERT_TRUE(primera.esperarLinea([&](const std::string& l) { return esLineaListo(l, puerto); }))
      << primera.salida();
  // El archivo se escribe justo después de la salida estándar.
  std::string registro;
  ASSERT_TRUE(ayuda::esperarQue([&] {
    registro = ayuda::leerArchivo(datos + "/puente.log");
    return !registro.empty();
  }));
  const std::vector<std::string> antes = ayuda::listar(datos);

  // Otro puerto, la misma carpeta.
  const int otro = ayuda::puertoLibre();
  Proceso segunda(ayuda::kBinario, {}, ayuda::entornoPuente(datos, otro));
  EXPECT_EQ(segunda.esperarFin(10s), 1);
  EXPECT_EQ(segunda.salida(), "Ya hay otro puente usando la carpeta de datos " + datos +
                                  " (proceso " + std::to_string(primera.pid()) +
                                  "): ciérralo antes de abrir otro, o usa otra carpeta con "
                                  "QUOBEL_DIR.\n");
  EXPECT_EQ(ayuda::listar(datos), antes);
  EXPECT_EQ(ayuda::leerArchivo(datos + "/puente.log"), registro);
  EXPECT_EQ(ayuda::pedir(otro, "GET", "/").status, 0) << "la segunda no abrió su panel";
  EXPECT_EQ(ayuda::pedir(puerto, "GET", "/").status, 200);
}

TEST(Arranque, PuertoInvalidoUsa7317) {
  // Se toma el 7317 para que el puente lo encuentre ocupado y lo diga, sin servir en él. Si otro
  // programa ya lo tiene, el puente lo encuentra igual de ocupado.
  ayuda::PuertoTomado p7317(7317);
  CarpetaTemporal dir;
  for (const char* valor : {"0", "-5", "abc", ""}) {
    SCOPED_TRACE(valor);
    Entorno e = ayuda::entornoPuente(dir.ruta(), 0);
    e["QUOBEL_PORT"] = valor;
    Proceso puente(ayuda::kBinario, {}, e);
    EXPECT_EQ(puente.esperarFin(10s), 0);
    EXPECT_EQ(puente.salida(), ayuda::lineaYaAbierto(7317) + "\n");
  }
}

TEST(Arranque, ConAbrirLaSegundaCopiaAbreLaVentanaDelPanelQueYaCorre) {
  CarpetaTemporal dir;
  ayuda::PuertoTomado ocupado;
  ASSERT_TRUE(ocupado.ok());
  const int puerto = ocupado.puerto();
  Entorno e = ayuda::entornoPuente(dir / "datos", puerto);
  e.erase("QUOBEL_NO_BROWSER");
  e["QUOBEL_NAVEGADOR"] = navegadorFalso(dir);

  // Sin --abrir termina enseguida y no abre nada.
  {
    Proceso puente(ayuda::kBinario, {}, e);
    EXPECT_EQ(puente.esperarFin(10s), 0);
    EXPECT_EQ(puente.salida(), ayuda::lineaYaAbierto(puerto) + "\n");
    EXPECT_FALSE(ayuda::esperarQue([&] { return ayuda::existe(dir / "navegador.txt"); }, 300ms));
  }
  // Con --abrir lanza el navegador sobre el panel que ya corre y espera antes de terminar.
  auto inicio = std::chrono::steady_clock::now();
  Proceso puente(ayuda::kBinario, {"--abrir"}, e);
  EXPECT_EQ(puente.esperarFin(10s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, 1400ms);
  EXPECT_EQ(puente.salida(), ayuda::lineaYaAbierto(puerto) + "\n");
  ASSERT_TRUE(ayuda::esperarQue([&] { return ayuda::existe(dir / "navegador.txt"); }));
  EXPECT_EQ(ayuda::lineas(ayuda::leerArchivo(dir / "navegador.txt")),
            argumentosVentana(dir / "datos", puerto));
}

TEST(Arranque, LaVentanaSeAbreSinCuentaSinImpresorasOConAbrir) {
  const std::string conTodo = R"({"printers": [{"id": "p1", "nombre": "Mini", "tipo": "klipper",
      "host": "127.0.0.1", "port": 9}],
      "session": {"access_token": "a", "refresh_token": "r", "expires_at": 4102444800,
                  "user": {"id": "u1", "email": "taller@ejemplo.com"}}})";
  const std::string sinCuenta = R"({"printers": [{"id": "p1", "nombre": "Mini",
      "tipo": "klipper", "host": "127.0.0.1", "port": 9}], "session": null})";
  const std::string sinImpresoras = R"({"printers": [], "session": {"access_token": "a",
      "refresh_token": "r", "expires_at": 4102444800, "user": {"id": "u1", "email": "x@y.z"}}})";
  struct Caso {
    const char* nombre;
    std::string config;  // vacío: sin archivo
    std::vector<std::string> args;
    bool abre;
  };
  const Caso casos[] = {
      {"taller nuevo", "", {}, true},
      {"sin cuenta", sinCuenta, {}, true},
      {"sin impresoras", sinImpresoras, {}, true},
      {"todo listo", conTodo, {}, false},
      {"todo listo con --abrir", conTodo, {"otra-cosa", "--abrir"}, true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    CarpetaTemporal dir;
    const std::string datos = dir / "datos";
    ASSERT_TRUE(crearCarpeta(datos));
    if (!c.config.empty()) ayuda::escribirArchivo(datos + "/config.json", c.config, 0600);
    const int puerto = ayuda::puertoLibre();
    Entorno e = ayuda::entornoPuente(datos, puerto);
    e.erase("QUOBEL_NO_BROWSER");
    e["QUOBEL_NAVEGADOR"] = navegadorFalso(dir);
    Proceso puente(ayuda::kBinario, c.args, e);
    ASSERT_TRUE(puente.esperarLinea([&](const std::string& l) { return esLineaListo(l, puerto); }))
        << puente.salida();
    bool abrio = ayuda::esperarQue([&] { return ayuda::existe(dir / "navegador.txt"); },
                                   c.abre ? 5000ms : 500ms);
    EXPECT_EQ(abrio, c.abre);
    if (abrio) {
      EXPECT_EQ(ayuda::lineas(ayuda::leerArchivo(dir / "navegador.txt")),
                argumentosVentana(datos, puerto));
    }
    // Leer la configuración al arrancar no la reescribe.
    if (!c.config.empty()) {
      EXPECT_EQ(ayuda::leerArchivo(datos + "/config.json"), c.config);
    }
  }
}

TEST(Arranque, ElEstadoDeLaCamaSobreviveAUnReinicio) {
  CarpetaTemporal dir;
  {
    Puente primero(ajustesCon(dir.ruta()));
    std::shared_ptr<Live> l = primero.taller.live("p1");
    EXPECT_EQ(l->Cama, "libre");
    EXPECT_EQ(l->St.Estado, "desconectada");
    primero.taller.setCama("p1", *l, "ocupada");
    EXPECT_EQ(l->Cama, "ocupada");
    // Apenas vuelve, el archivo ya tiene la palabra nueva.
    Config enDisco = configDeTexto(ayuda::leerArchivo(dir / "config.json"));
    EXPECT_EQ(enDisco.camas, (std::map<std::string, std::string>{{"p1", "ocupada"}}));
    EXPECT_EQ(ayuda::permisos(dir / "config.json"), 0600);
  }
  Puente segundo(ajustesCon(dir.ruta()));
  std::shared_ptr<Live> l = segundo.taller.live("p1");
  EXPECT_EQ(l->Cama, "ocupada");
  EXPECT_EQ(l->St.Estado, "desconectada");
  EXPECT_EQ(segundo.taller.live("otra")->Cama, "libre");
  EXPECT_EQ(segundo.taller.live("p1"), l) << "un solo registro vivo por impresora";
}

}  // namespace
