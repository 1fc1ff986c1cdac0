#include "slicing/cotizacion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ayuda/carpeta.h"
#include "ayuda/esperar.h"
#include "ayuda/memoria.h"
#include "cloud/escena.h"
#include "core/log.h"
#include "core/patrones.h"
#include "slicing/metadatos.h"
#include "slicing/orca_ayuda.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kHex32 = "0f3c9a7be21d4c58a6e0b9d7c3f1a2e4";

// Una nube con la cuenta ya abierta, el Orca de mentira y dos impresoras con su juego de perfiles:
// una Voron (Klipper, G-code suelto) y una A1 (Bambu, proyecto .gcode.3mf).
class Cotizacion : public Escena {
 protected:
  void SetUp() override {
    Escena::SetUp();
    entrar();
    {
      std::lock_guard<std::mutex> l(ctx->cfgMu);
      ctx->cfg.orca.exe = orcaprueba::kSimOrca;
      ctx->cfg.orca.perfiles.emplace();
      (*ctx->cfg.orca.perfiles)["voron"] = {
          {"maquina", orcaprueba::kUsuario + "/machine/Voron 2.4 350 0.4 nozzle - Bay 3.json"},
          {"proceso", orcaprueba::kSistema + "/Voron/process/0.20mm Standard @Voron.json"},
          {"filamento",
           orcaprueba::kSistema + "/OrcaFilamentLibrary/filament/Generic PLA @System.json"}};
      (*ctx->cfg.orca.perfiles)["a1"] = {
          {"maquina", orcaprueba::kSistema + "/BBL/machine/Bambu Lab A1 0.4 nozzle.json"},
          {"proceso", orcaprueba::kUsuario + "/process/0.20mm Standard @BBL A1 - 4 walls.json"},
          {"filamento",
           orcaprueba::kUsuario + "/filament/Bambu PLA Basic @BBL A1 - Workshop Red.json"}};
    }
    crearCarpeta(ctx->aj.tmpDir);
    voron.id = "voron";
    voron.nombre = "Voron del fondo";
    voron.tipo = "klipper";
    a1.id = "a1";
    a1.nombre = "A1 Taller";
    a1.tipo = "bambu";
  }

  // Sube el modelo y crea la fila por_laminar; devuelve la fila como la daría el ciclo.
  json cotizacion(const std::string& archivo, const json& datos, const std::string& impresora,
                  const std::string& id = "") {
    const std::string prefijo = "cotizar:";
    if (archivo.rfind(prefijo, 0) == 0) {
      nube.ponerArchivo("cotizar", archivo.substr(prefijo.size()), modelo);
    } else {
      nube.ponerArchivo("rovuzo", archivo, modelo);
    }
    json fila = {{"estado", "por_laminar"},
                 {"impresora_id", impresora},
                 {"nombre", "modelo original"},
                 {"archivo", archivo},
                 {"datos", datos}};
    if (!id.empty()) fila["id"] = id;
    return nube.insertar("trabajos", fila, usuario.id)[0];
  }

  json filaEnLaNube(const json& f) { return nube.fila("trabajos", f["id"]).value_or(json()); }

  // La última línea del registro, sin la hora.
  static std::string ultimaLinea() {
    std::vector<std::string> l = logLineas();
    return l.empty() ? "" : l.back().substr(l.back().find("  ") + 2);
  }

  Printer voron, a1;
  std::string modelo = "solid pieza\n" + std::string(30000, 'v') + "\nendsolid pieza\n";
  orcaprueba::Entorno datosOrca_{"QUOBEL_ORCA_DATA", orcaprueba::kPerfiles};
  orcaprueba::Entorno sistemaOrca_{"QUOBEL_ORCA_SYS", orcaprueba::kSistema};
};

TEST_F(Cotizacion, LaminaGuardaYDejaLaFilaLaminada) {
  struct Caso {
    std::string archivo;
    const Printer* impresora;
    json datos;
    std::string nombre;
    std::string guardado;
  };
  const Caso casos[] = {
      {"cotizar:" + usuario.id + "/" + kHex32 + "-Soporte Grande.STL", &voron,
       json{{"cotizar", true}, {"pedido", "P-17"}}, "Soporte Grande", "Soporte_Grande.gcode"},
      {"cotizar:" + usuario.id + "/" + kHex32 + "-Soporte Grande.STL", &a1, json{{"cotizar", true}},
       "Soporte Grande", "Soporte_Grande.gcode.3mf"},
      // Prefijo de 16 (el mínimo) y datos que no son un objeto.
      {usuario.id + "/q/abcdefgh12345678-Engranaje recto.obj", &voron, nullptr, "Engranaje recto",
       "Engranaje_recto.gcode"},
      // Un prefijo con mayúsculas no es el de la subida y queda en el nombre.
      {usuario.id + "/q/ABCDEFGH12345678-Tapa.3mf", &voron, json::object(), "ABCDEFGH12345678-Tapa",
       "ABCDEFGH12345678-Tapa.gcode"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.archivo + " en " + c.impresora->nombre);
    json f = cotizacion(c.archivo, c.datos, c.impresora->id);
    const std::string id = f["id"];
    laminarCotiza(*ctx, *cliente, *c.impresora, f);

    json fila = filaEnLaNube(f);
    const std::string ruta = usuario.id + "/" + id + "/" + c.guardado;
    EXPECT_EQ(fila["estado"], "laminado");
    EXPECT_EQ(fila["nombre"], c.nombre);
    EXPECT_EQ(fila["archivo"], ruta);
    EXPECT_FALSE(fila["actualizado"].is_null());
    std::optional<sim::Archivo> guardado = nube.archivo("rovuzo", ruta);
    ASSERT_TRUE(guardado.has_value());

    // Los datos de la fila se conservan, y se suman los metadatos del archivo laminado.
    json esperados = c.datos.is_object() ? c.datos : json::object();
    json info = fileInfo(c.guardado, guardado->bytes);
    ASSERT_TRUE(info.contains("horas"));
    EXPECT_GT(info["horas"].get<double>(), 0);
    EXPECT_FALSE(info["gramos"].empty());
    esperados.update(info);
    esperados["laminado_por"] = "orca";
    esperados["archivo_laminado"] = ruta;
    esperados["impresora"] = c.impresora->nombre;
    EXPECT_EQ(fila["datos"], esperados);

    EXPECT_EQ(ultimaLinea(), "Cotización lista: \"" + c.nombre + "\" laminado con Orca");
    // Ni la copia del modelo ni la carpeta de trabajo de Orca quedan en el disco.
    EXPECT_EQ(ayuda::listar(ctx->aj.tmpDir), std::vector<std::string>{});
  }
}

// La web pide imprimir mientras Orca lamina: la fila se vuelve a leer después de laminar. La
// copia del modelo que Orca está leyendo es privada y lleva la extensión del modelo.
TEST_F(Cotizacion, LoQuePideLaWebMientrasLaminaDecideElEstado) {
  struct Caso {
    const char* que;
    json autoImprimir;  // null: no se toca
    bool fallaRelectura;
    std::string estado;
  };
  const Caso casos[] = {
      {"pide imprimir", true, false, "pendiente"},
      {"un texto no es true", "true", false, "laminado"},
      {"apagado", false, false, "laminado"},
      {"la relectura falla", true, true, "laminado"},
  };
  ayuda::CarpetaTemporal t;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    const std::string args = t / (std::string(c.que) + ".args");
    const std::string seguir = t / (std::string(c.que) + ".seguir");
    orcaprueba::Entorno a("QUOBEL_SIM_ORCA_ARGS", args);
    orcaprueba::Entorno e("QUOBEL_SIM_ORCA_ESPERA", seguir);
    json f = cotizacion("cotizar:" + usuario.id + "/" + kHex32 + "-Soporte Grande.STL",
                        json{{"cotizar", true}}, "voron");
    std::jthread tarea([&] { laminarCotiza(*ctx, *cliente, voron, f); });

    ASSERT_TRUE(ayuda::esperarQue([&] { return ayuda::existe(args); }, std::chrono::seconds(20)));
    EXPECT_EQ(filaEnLaNube(f)["estado"], "laminando");
    const std::string copia = json::parse(ayuda::leerArchivo(args))[0];
    EXPECT_EQ(fs::path(copia).parent_path(), fs::path(ctx->aj.tmpDir));
    EXPECT_TRUE(RE2::FullMatch(fs::path(copia).filename().string(),
                               "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
                               "\\.STL"));
    EXPECT_EQ(ayuda::permisos(copia), 0600);
    EXPECT_EQ(ayuda::leerArchivo(copia), modelo);

    if (!c.autoImprimir.is_null()) {
      json datos = filaEnLaNube(f)["datos"];
      datos["auto_imprimir"] = c.autoImprimir;
      nube.cambiar("trabajos", "id=eq." + f["id"].get<std::string>(), json{{"datos", datos}});
    }
    if (c.fallaRelectura)
      nube.agregarFalla(sim::Falla{"GET", "select=datos", 1, 0, 500, R"({"message":"caída"})"});
    ayuda::escribirArchivo(seguir, "");
    tarea.join();

    json fila = filaEnLaNube(f);
    EXPECT_EQ(fila["estado"], c.estado);
    if (c.estado == "pendiente") {
      EXPECT_EQ(fila["datos"]["auto_imprimir"], true);
      EXPECT_EQ(ultimaLinea(), "\"Soporte Grande\" laminado con Orca y mandado a imprimir");
    } else {
      // Lo que la web escribió durante el laminado no se copia si no pide imprimir.
      EXPECT_FALSE(fila["datos"].contains("auto_imprimir"));
      EXPECT_EQ(ultimaLinea(), "Cotización lista: \"Soporte Grande\" laminado con Orca");
    }
    EXPECT_EQ(ayuda::listar(ctx->aj.tmpDir), std::vector<std::string>{});
    nube.quitarFallas();
  }
}

// Otro puente (o la web) tomó la fila primero, o la nube no contesta al tomarla: nada se baja,
// nada se escribe y el registro no dice nada.
TEST_F(Cotizacion, FilaQueNoSePudoTomarNoDejaRastro) {
  struct Caso {
    const char* que;
    bool otroPuente;
    std::optional<sim::Falla> falla;
  };
  const Caso casos[] = {
      {"otro puente", true, std::nullopt},
      {"nube cortada", false, sim::Falla{"PATCH", "trabajos", -1, 0, 0, "", true}},
      {"nube con error", false, sim::Falla{"PATCH", "trabajos", -1, 0, 503, "{}"}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    json f = cotizacion("cotizar:" + usuario.id + "/" + kHex32 + "-Soporte Grande.STL",
                        json::object(), "voron");
    if (c.otroPuente)
      nube.cambiar("trabajos", "id=eq." + f["id"].get<std::string>(),
                   json{{"estado", "laminando"}});
    if (c.falla) nube.agregarFalla(*c.falla);
    const json antes = filaEnLaNube(f);
    const std::vector<std::string> registro = logLineas();
    nube.olvidarPeticiones();

    laminarCotiza(*ctx, *cliente, voron, f);

    EXPECT_EQ(logLineas(), registro);
    EXPECT_EQ(filaEnLaNube(f), antes);
    std::vector<sim::PeticionNube> p = nube.peticiones();
    ASSERT_FALSE(p.empty());
    for (const sim::PeticionNube& x : p) {
      // Tras un reclamo repetido por la red, la fila se relee por si el primero se aplicó.
      if (x.metodo == "GET") {
        EXPECT_NE(x.consulta.find("estado=eq.laminando"), std::string::npos) << x.objetivo();
        continue;
      }
      EXPECT_EQ(x.metodo, "PATCH");
      EXPECT_NE(x.consulta.find("estado=eq.por_laminar"), std::string::npos) << x.objetivo();
      EXPECT_EQ(x.cabecera("prefer"), "return=representation");
    }
    EXPECT_EQ(nube.archivos("rovuzo").size(), 0u);
    EXPECT_EQ(ayuda::listar(ctx->aj.tmpDir), std::vector<std::string>{});
    nube.quitarFallas();
  }
}

// Cada falla después de tomar la fila la deja en error con la frase, la registra y no deja ni la
// copia del modelo ni la carpeta de trabajo (tampoco cuando lo que falla es guardar el laminado).
TEST_F(Cotizacion, FallasDejanErrorYNoDejanArchivos) {
  struct Caso {
    const char* que;
    std::string archivo;
    std::string id;
    const char* variable;
    std::optional<sim::Falla> falla;
    std::string error;  // el comienzo de la frase
  };
  const std::string bueno = "cotizar:" + usuario.id + "/" + kHex32 + "-Soporte Grande.STL";
  const Caso casos[] = {
      {"el modelo no está", "cotizar:" + usuario.id + "/no-esta.stl", "", nullptr, std::nullopt,
       "No se pudo bajar el archivo (404)"},
      {"Orca falla", bueno, "", "QUOBEL_SIM_ORCA_FALLA", std::nullopt,
       "Orca no pudo laminar (código 3): "},
      {"Orca no deja nada", bueno, "", "QUOBEL_SIM_ORCA_VACIO", std::nullopt,
       "Orca no generó el G-code."},
      {"guardar el laminado falla", bueno, "", nullptr,
       sim::Falla{"POST", "^/storage/v1/object/rovuzo/", 1, 0, 500, R"({"message":"lleno"})"},
       "No se pudo subir el archivo (500)"},
      {"id que sale de su carpeta", bueno, "..", nullptr, std::nullopt,
       "El id de la cotización no sirve para nombrar la carpeta del archivo laminado."},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    json f = cotizacion(bueno, json{{"cotizar", true}}, "voron", c.id);
    f["archivo"] = c.archivo;  // lo que el ciclo leyó de la fila
    std::optional<orcaprueba::Entorno> v;
    if (c.variable != nullptr)
      v.emplace(c.variable, std::string(c.variable) == "QUOBEL_SIM_ORCA_FALLA" ? "3" : "1");
    if (c.falla) nube.agregarFalla(*c.falla);

    laminarCotiza(*ctx, *cliente, voron, f);

    json fila = filaEnLaNube(f);
    EXPECT_EQ(fila["estado"], "error");
    const std::string error = fila["error"].is_string() ? fila["error"].get<std::string>() : "";
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_FALSE(fila["actualizado"].is_null());
    EXPECT_EQ(fila["archivo"], bueno);  // no se toca
    EXPECT_EQ(ultimaLinea(), "Cotización: no se pudo laminar: " + error);
    EXPECT_EQ(nube.archivos("rovuzo").size(), 0u);
    EXPECT_EQ(ayuda::listar(ctx->aj.tmpDir), std::vector<std::string>{});
    nube.quitarFallas();
  }
}

// Sin perfiles para la impresora la copia del modelo ya estaba escrita: también se borra.
TEST_F(Cotizacion, ImpresoraSinPerfilesFallaSinDejarLaCopia) {
  Printer otra;
  otra.id = "sin-perfiles";
  otra.nombre = "Ender";
  otra.tipo = "octoprint";
  json f = cotizacion("cotizar:" + usuario.id + "/" + kHex32 + "-Soporte Grande.STL",
                      json::object(), otra.id);
  laminarCotiza(*ctx, *cliente, otra, f);
  json fila = filaEnLaNube(f);
  EXPECT_EQ(fila["estado"], "error");
  EXPECT_EQ(fila["error"],
            "Falta elegir los perfiles de Orca para Ender (panel del puente > Orca)");
  EXPECT_EQ(ayuda::listar(ctx->aj.tmpDir), std::vector<std::string>{});
}

// Un modelo mayor que todo lo demás de las pruebas, hecho aquí (disperso): bajarlo, laminarlo y
// subir lo laminado no lo pasa entero por la memoria. La cota es holgada: solo una copia entera la
// rompe.
TEST_F(Cotizacion, ModeloGrandeSinCargarloEnMemoria) {
  constexpr int64_t kTam = int64_t{128} << 20;
  ayuda::CarpetaTemporal t;
  const std::string local = t / "grande.stl";
  {
    std::ofstream f(local, std::ios::binary);
    f << "solid pieza\n";
    f.seekp(kTam - 16);
    f << "\nendsolid pieza\n";
  }
  modelo = "x";  // la fila se crea con uno chico y el objeto se reemplaza por el grande
  const std::string archivo = usuario.id + "/q/" + kHex32 + "-Grande.stl";
  json f = cotizacion(archivo, json::object(), "voron");
  nube.ponerArchivoLocal("rovuzo", archivo, local);

  ayuda::reiniciarPicoDeMemoria();
  const int64_t antes = ayuda::picoDeMemoria();
  laminarCotiza(*ctx, *cliente, voron, f);
  const int64_t pico = ayuda::picoDeMemoria() - antes;

  json fila = filaEnLaNube(f);
  ASSERT_EQ(fila["estado"], "laminado") << fila["error"];
  EXPECT_TRUE(nube.archivo("rovuzo", fila["archivo"].get<std::string>()).has_value());
#ifndef QUOBEL_CON_ASAN
  EXPECT_LT(pico, kTam / 4) << "pico de " << (pico >> 20) << " MiB";
#else
  (void)pico;
#endif
  EXPECT_EQ(ayuda::listar(ctx->aj.tmpDir), std::vector<std::string>{});
}

}  // namespace
