#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "ayuda/carpeta.h"
#include "ayuda/registro.h"
#include "core/contexto.h"

namespace {

using ayuda::CarpetaTemporal;
using ayuda::leerArchivo;

Config configCompleta() {
  Config c;
  Printer p1;
  p1.id = "p1";
  p1.nombre = "Taller 2";
  p1.tipo = "bambu";
  p1.host = "192.168.1.20";
  p1.port = 8080;
  p1.key = "12345678";
  p1.serial = "01S00C";
  p1.user = "maker";
  p1.pass = "secreto";
  p1.storage = "local";
  p1.mqttPort = 8883;
  p1.ftpPort = 990;
  p1.ams = true;
  p1.gcodeOk = true;
  p1.expulsa = Expulsa{true, 30, "G28\nG1 Y200", true, true};
  p1.modelo = "caja";
  p1.equipo = "P1S";
  Printer p2;
  p2.id = "p2";
  p2.nombre = "Mini";
  p2.tipo = "klipper";
  p2.host = "10.0.0.5";
  p2.expulsa = Expulsa{false, 5, "", false, false};
  c.printers = {p1, p2};
  c.orca.exe = "/opt/orca/orca-slicer";
  c.orca.perfiles = std::map<std::string, JuegoPerfiles>{
      {"p1", {{"proceso", "p.json"}, {"maquina", "m.json"}, {"filamento", "f.json"}}}};
  c.orca.autoFila = true;
  c.orca.impresoraDefault = "p1";
  c.session = Session{"at", "rt", 1715000000.5, User{"u1", "taller@ejemplo.com"}};
  c.camas = {{"p2", "libre"}, {"p1", "ocupada"}};
  c.camaPed = {{"p1", {"ped1", "ped2"}}};
  c.uso = std::map<std::string, Uso>{
      {"p2", Uso{}},
      {"p1", Uso{3, 2, 1, 4.5, 120.25, "Soporte", "ok", "2024-05-06T07:08:09.012Z",
                 "2024-01-01T00:00:00.000Z"}}};
  return c;
}

// El archivo entero: claves en el orden del registro, mapas ordenados, vacíos omitidos.
constexpr const char* kTextoCompleto = R"({
  "printers": [
    {
      "id": "p1",
      "nombre": "Taller 2",
      "tipo": "bambu",
      "host": "192.168.1.20",
      "port": 8080,
      "key": "12345678",
      "serial": "01S00C",
      "user": "maker",
      "pass": "secreto",
      "storage": "local",
      "mqttPort": 8883,
      "ftpPort": 990,
      "ams": true,
      "gcodeOk": true,
      "expulsa": {
        "activo": true,
        "min": 30,
        "gcode": "G28\nG1 Y200",
        "probado": true,
        "confiar": true
      },
      "modelo": "caja",
      "equipo": "P1S"
    },
    {
      "id": "p2",
      "nombre": "Mini",
      "tipo": "klipper",
      "host": "10.0.0.5",
      "key": "",
      "serial": "",
      "user": "",
      "pass": "",
      "expulsa": {
        "activo": false,
        "min": 5,
        "gcode": ""
      }
    }
  ],
  "orca": {
    "exe": "/opt/orca/orca-slicer",
    "perfiles": {
      "p1": {
        "filamento": "f.json",
        "maquina": "m.json",
        "proceso": "p.json"
      }
    },
    "autoFila": true,
    "impresoraDefault": "p1"
  },
  "session": {
    "access_token": "at",
    "refresh_token": "rt",
    "expires_at": 1715000000.5,
    "user": {
      "id": "u1",
      "email": "taller@ejemplo.com"
    }
  },
  "camas": {
    "p1": "ocupada",
    "p2": "libre"
  },
  "camaPed": {
    "p1": [
      "ped1",
      "ped2"
    ]
  },
  "uso": {
    "p1": {
      "trabajos": 3,
      "ok": 2,
      "fallidos": 1,
      "horas": 4.5,
      "gramos": 120.25,
      "ultimo": "Soporte",
      "ultFin": "ok",
      "ultFecha": "2024-05-06T07:08:09.012Z",
      "desde": "2024-01-01T00:00:00.000Z"
    },
    "p2": {
      "trabajos": 0,
      "ok": 0,
      "fallidos": 0,
      "horas": 0.0,
      "gramos": 0.0
    }
  }
})";

constexpr const char* kTextoVacio = R"({
  "printers": [],
  "orca": {
    "exe": "",
    "perfiles": null,
    "autoFila": false,
    "impresoraDefault": ""
  },
  "session": null
})";

TEST(ArchivoDeConfiguracion, FormaExactaYVueltaCompleta) {
  Config c = configCompleta();
  EXPECT_EQ(configTexto(c), kTextoCompleto);
  EXPECT_EQ(configDeTexto(kTextoCompleto), c);
  EXPECT_EQ(configDeTexto(configTexto(c)), c);
  EXPECT_EQ(configTexto(Config()), kTextoVacio);
}

TEST(ArchivoDeConfiguracion, GuardaCadaClaveQueSeLeeYSaltaSoloLasDeTipoEquivocado) {
  const char* texto = R"({
    "printers": [
      {"id": "p1", "nombre": "Buena", "tipo": "klipper", "host": "h", "port": "80", "key": 5,
       "ams": "true", "expulsa": 7, "modelo": "mini", "mqttPort": 1.5, "equipo": null,
       "serial": "S1", "ftpPort": 21},
      17,
      {"id": "p2", "nombre": "Con expulsa", "expulsa": {"activo": true, "min": "x", "gcode": "G1"},
       "port": 99999999999999999999999}
    ],
    "orca": {"exe": ["no"], "perfiles": {"p1": {"maquina": "m.json", "proceso": 3}, "p2": "no"},
             "autoFila": 1, "impresoraDefault": "p1"},
    "session": {"access_token": "at", "refresh_token": 9, "expires_at": "mañana", "user": "nadie"},
    "camas": {"p1": "ocupada", "p2": 1},
    "camaPed": {"p1": ["a", 2, "b"], "p2": "no"},
    "uso": {"p1": {"trabajos": 2, "horas": "mucho", "gramos": 3, "ultimo": "Pieza"}, "p2": []},
    "desconocida": {"x": 1}
  })";
  Config c = configDeTexto(texto);

  ASSERT_EQ(c.printers.size(), 2u);
  Printer p1;
  p1.id = "p1";
  p1.nombre = "Buena";
  p1.tipo = "klipper";
  p1.host = "h";
  p1.modelo = "mini";
  p1.serial = "S1";
  p1.ftpPort = 21;
  EXPECT_EQ(c.printers[0], p1);
  Printer p2;
  p2.id = "p2";
  p2.nombre = "Con expulsa";
  p2.expulsa = Expulsa{true, 0, "G1", false, false};
  EXPECT_EQ(c.printers[1], p2);

  Orca o;
  o.perfiles = std::map<std::string, JuegoPerfiles>{{"p1", {{"maquina", "m.json"}}}};
  o.impresoraDefault = "p1";
  EXPECT_EQ(c.orca, o);

  ASSERT_TRUE(c.session.has_value());
  EXPECT_EQ(*c.session, (Session{"at", "", 0, std::nullopt}));
  EXPECT_EQ(c.camas, (std::map<std::string, std::string>{{"p1", "ocupada"}}));
  EXPECT_EQ(c.camaPed, (std::map<std::string, std::vector<std::string>>{{"p1", {"a", "b"}}}));
  ASSERT_TRUE(c.uso.has_value());
  Uso u;
  u.trabajos = 2;
  u.gramos = 3;
  u.ultimo = "Pieza";
  EXPECT_EQ(*c.uso, (std::map<std::string, Uso>{{"p1", u}}));
}

TEST(ArchivoDeConfiguracion, UnArchivoIlegibleSeIgnoraEntero) {
  for (const char* texto :
       {"", "no es json", "[1, 2]", "null", "\"texto\"", "{\"printers\": [", "{\"printers\": null}",
        "{\"session\": null, \"camas\": null}", "\xff\xfe{}"}) {
    SCOPED_TRACE(texto);
    Config c = configDeTexto(texto);
    EXPECT_EQ(c, Config());
    EXPECT_EQ(configTexto(c), kTextoVacio);
  }
}

class Guardado : public ::testing::Test {
 protected:
  std::string ruta() const { return dir / "config.json"; }
  CarpetaTemporal dir;
};

TEST_F(Guardado, SinArchivoArrancaVacioYElPrimerGuardadoLoCrea0600) {
  Contexto ctx(ajustesCon(dir.ruta()));
  EXPECT_TRUE(ctx.printers().empty());
  EXPECT_FALSE(ctx.sesion().has_value());
  EXPECT_FALSE(ayuda::existe(ruta())) << "nada cambió, nada se escribe";

  ctx.saveCfg();
  EXPECT_EQ(leerArchivo(ruta()), kTextoVacio);
  EXPECT_EQ(ayuda::permisos(ruta()), 0600);
  EXPECT_EQ(ayuda::listar(dir.ruta()), std::vector<std::string>{"config.json"});
}

TEST_F(Guardado, LeeElArchivoAlArrancarYReescribeEnteroCon0600) {
  ayuda::escribirArchivo(ruta(), kTextoCompleto, 0644);
  Contexto ctx(ajustesCon(dir.ruta()));
  EXPECT_EQ(ctx.cfg, configCompleta());

  std::vector<Printer> antes = ctx.printers();
  {
    std::lock_guard<std::mutex> l(ctx.cfgMu);
    ctx.cfg.printers.erase(ctx.cfg.printers.begin());
    ctx.cfg.session.reset();
  }
  ctx.saveCfg();
  // La copia tomada antes de quitar la impresora la sigue teniendo; la siguiente ya no.
  EXPECT_EQ(antes.size(), 2u);
  ASSERT_EQ(ctx.printers().size(), 1u);
  EXPECT_EQ(ctx.printers()[0].id, "p2");

  Config enDisco = configDeTexto(leerArchivo(ruta()));
  EXPECT_EQ(enDisco, ctx.cfg);
  EXPECT_FALSE(enDisco.session.has_value());
  EXPECT_EQ(ayuda::permisos(ruta()), 0600) << "un archivo que era 0644 queda solo para el dueño";
  EXPECT_EQ(ayuda::listar(dir.ruta()), std::vector<std::string>{"config.json"});
}

TEST_F(Guardado, SiNoSePuedeEscribirElArchivoAnteriorQuedaEntero) {
  ayuda::escribirArchivo(ruta(), kTextoCompleto, 0600);
  Contexto ctx(ajustesCon(dir.ruta()));
  {
    std::lock_guard<std::mutex> l(ctx.cfgMu);
    ctx.cfg.printers.clear();
  }

  // 1) El archivo nuevo ni siquiera se puede crear (su nombre está tomado por una carpeta).
  std::string nuevo = ruta() + ".nuevo";
  ASSERT_EQ(::mkdir(nuevo.c_str(), 0700), 0);
  ctx.saveCfg();
  EXPECT_EQ(leerArchivo(ruta()), kTextoCompleto);
  ASSERT_EQ(::rmdir(nuevo.c_str()), 0);

  // 2) La escritura se corta a la mitad (disco lleno, simulado con un tope de tamaño de archivo).
  rlimit antes{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &antes), 0);
  auto senal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tope = antes;
  tope.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tope), 0);
  ctx.saveCfg();
  ::setrlimit(RLIMIT_FSIZE, &antes);
  std::signal(SIGXFSZ, senal);
  EXPECT_EQ(leerArchivo(ruta()), kTextoCompleto) << "un guardado cortado no pisa el anterior";
  EXPECT_EQ(ayuda::listar(dir.ruta()), std::vector<std::string>{"config.json"})
      << "no queda el archivo a medias";
  // El cfg en memoria no cambió por el fallo, y el próximo guardado escribe todo.
  ctx.saveCfg();
  EXPECT_EQ(configDeTexto(leerArchivo(ruta())), ctx.cfg);
  EXPECT_TRUE(ctx.cfg.printers.empty());
}

TEST_F(Guardado, GuardadosSimultaneosDejanSiempreUnArchivoEntero) {
  Config inicial = configCompleta();
  ayuda::escribirArchivo(ruta(), configTexto(inicial), 0600);
  Contexto ctx(ajustesCon(dir.ruta()));
  std::vector<std::thread> hilos;
  for (int h = 0; h < 4; ++h) {
    hilos.emplace_back([&ctx, h] {
      for (int i = 0; i < 25; ++i) {
        {
          std::lock_guard<std::mutex> l(ctx.cfgMu);
          ctx.cfg.printers[h % 2].nombre = "n" + std::to_string(h) + "-" + std::to_string(i);
        }
        ctx.saveCfg();
      }
    });
  }
  // Mientras tanto el archivo se puede leer siempre y siempre es JSON completo.
  for (int i = 0; i < 200; ++i) {
    Config leida = configDeTexto(leerArchivo(ruta()));
    ASSERT_EQ(leida.printers.size(), 2u) << "lectura " << i;
  }
  for (std::thread& t : hilos) t.join();
  EXPECT_EQ(leerArchivo(ruta()), configTexto(ctx.cfg));
  EXPECT_EQ(ayuda::listar(dir.ruta()), std::vector<std::string>{"config.json"});
}

// Un config.json que no se entiende (una coma de más al editarlo a mano) se aparta con su nombre
// en el registro, y el primer guardado no pisa lo que tenía.
TEST_F(Guardado, UnArchivoQueNoSeEntiendeQuedaAparte) {
  const std::string casos[] = {
      R"({"printers": [{"id": "p1", "nombre": "Voron"},]})",  // coma de más
      R"({"printers": [{"id": "p1")",                         // cortado
      "[]",                                                   // no es un objeto
      "",                                                     // vacío
  };
  for (const std::string& texto : casos) {
    SCOPED_TRACE(texto);
    ayuda::escribirArchivo(ruta(), texto, 0600);
    Contexto ctx(ajustesCon(dir.ruta()));
    EXPECT_TRUE(ctx.printers().empty());
    std::vector<std::string> hay = ayuda::listar(dir.ruta());
    ASSERT_EQ(hay.size(), 1u);
    ASSERT_EQ(hay[0].rfind("config.json.malo-", 0), 0u) << hay[0];
    const std::string aparte = dir / hay[0];
    EXPECT_EQ(leerArchivo(aparte), texto);
    EXPECT_TRUE(ayuda::enRegistro("quedó aparte como " + aparte));

    ctx.saveCfg();
    EXPECT_EQ(leerArchivo(aparte), texto);
    EXPECT_EQ(leerArchivo(ruta()), kTextoVacio);
    ::unlink(aparte.c_str());
    ::unlink(ruta().c_str());
  }
}

}  // namespace
