// "/api/estado": la forma de la foto del panel, por HTTP contra el panel dentro del proceso.
#include <set>

#include "eject/expulsa.h"
#include "mesa.h"
#include "slicing/posproceso.h"

namespace {

using mesa::Contestado;
using mesa::json;
using mesa::Mesa;

std::set<std::string> claves(const json& o) {
  std::set<std::string> r;
  for (const auto& [k, v] : o.items()) r.insert(k);
  return r;
}

TEST_F(Mesa, EstadoSinImpresoras) {
  json e = estado();
  EXPECT_EQ(claves(e), (std::set<std::string>{"user", "cloudErr", "log", "orca", "script",
                                              "googleUrl", "printers", "version", "plantillas"}));
  EXPECT_TRUE(e["user"].is_null());
  EXPECT_EQ(e["cloudErr"], "");
  EXPECT_TRUE(e["log"].is_array());
  EXPECT_EQ(e["printers"], json::array());
  EXPECT_EQ(e["version"], "2.7.0");
  EXPECT_EQ(e["script"], scriptLine());
  const std::string google = nube.url() +
                             "/auth/v1/authorize?provider=google&redirect_to="
                             "http%3A%2F%2Flocalhost%3A" +
                             std::to_string(puerto) + "%2Fauth%3Fsello%3D";
  EXPECT_EQ(e["googleUrl"].get<std::string>().substr(0, google.size()), google);
  EXPECT_EQ(claves(e["orca"]),
            (std::set<std::string>{"exe", "perfiles", "autoFila", "impresoraDefault"}));
  EXPECT_TRUE(e["orca"]["perfiles"].is_null());
  EXPECT_EQ(e["plantillas"], json({{"a1", plantillas[0].texto}, {"a1m", plantillas[1].texto}}));

  // La página lo pide con GET; sin la cabecera del panel no se contesta.
  ayuda::RespuestaHttp get = ayuda::pedir(puerto, "GET", "/api/estado", {{"X-Quobel", "1"}});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(json::parse(get.cuerpo)["version"], "2.7.0");
  EXPECT_EQ(ayuda::pedir(puerto, "GET", "/api/estado").status, 403);
}

TEST_F(Mesa, EstadoDeCadaImpresoraSinConsultar) {
  auto imp = [](const std::string& id, const std::string& tipo, const std::string& modelo) {
    Printer p;
    p.id = id;
    p.nombre = "Nombre " + id;
    p.tipo = tipo;
    p.host = "192.0.2.1";
    p.modelo = modelo;
    return p;
  };
  {
    std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
    Config& c = puente->ctx.cfg;
    c.printers = {imp("k1", "klipper", ""),     imp("o1", "octoprint", "torre"),
                  imp("p1", "prusalink", ""),   imp("b1", "bambu", ""),
                  imp("k2", "klipper", "mini"), imp("r1", "rara", "caja")};
    c.printers[1].expulsa =
        Expulsa{.activo = true, .min = 5, .gcode = "G28", .probado = true, .confiar = false};
    c.camas["o1"] = "ocupada";
    c.camaPed["o1"] = {"pedido-1", "pedido-2"};
    c.uso.emplace();
    (*c.uso)["k1"] = Uso{.trabajos = 4,
                         .ok = 3,
                         .fallidos = 1,
                         .horas = 12.5,
                         .gramos = 310.2,
                         .ultimo = "Soporte",
                         .ultFin = "terminado",
                         .ultFecha = "2025-01-02T03:04:05.000Z",
                         .desde = "2024-12-01T00:00:00.000Z"};
  }
  json e = estado();
  ASSERT_EQ(e["printers"].size(), 6u);
  struct Caso {
    const char* id;
    const char* modelo;
    const char* tipoNombre;
  };
  const Caso casos[] = {{"k1", "caja", "Klipper (Moonraker)"}, {"o1", "cama", "OctoPrint"},
                        {"p1", "cama", "PrusaLink (Prusa)"},   {"b1", "cama", "Bambu Lab (LAN)"},
                        {"k2", "mini", "Klipper (Moonraker)"}, {"r1", "caja", "rara"}};
  for (size_t i = 0; i < std::size(casos); ++i) {
    const Caso& c = casos[i];
    SCOPED_TRACE(c.id);
    const json& p = e["printers"][i];  // en el orden de la configuración
    EXPECT_EQ(claves(p),
              (std::set<std::string>{
                  "id",       "nombre",        "tipo",    "tipoNombre", "host",        "estado",
                  "err",      "expulsa",       "modelo",  "foto",       "progreso",    "restante",
                  "boquilla", "camaTemp",      "archivo", "detalle",    "trabajo",     "cama",
                  "esperan",  "uso",           "edadMs",  "retirada",   "camaOcupada", "plantillas",
                  "fotoCam",  "fotoCamEdadMs", "paso",    "pasoTam",    "pasoMs"}));
    EXPECT_TRUE(p["paso"].is_null()) << "sin envío en curso";
    EXPECT_EQ(p["id"], c.id);
    EXPECT_EQ(p["nombre"], std::string("Nombre ") + c.id);
    EXPECT_EQ(p["host"], "192.0.2.1");
    EXPECT_EQ(p["modelo"], c.modelo);
    EXPECT_EQ(p["tipoNombre"], c.tipoNombre);
    EXPECT_EQ(p["estado"], "desconectada");
    EXPECT_EQ(p["err"], "");
    EXPECT_TRUE(p["edadMs"].is_null());  // nunca dio un estado
    EXPECT_TRUE(p["boquilla"].is_null());
    EXPECT_TRUE(p["camaTemp"].is_null());
    EXPECT_TRUE(p["trabajo"].is_null());
    EXPECT_EQ(p["foto"], 0);
    EXPECT_EQ(p["progreso"], 0);
    EXPECT_EQ(p["cama"], std::string(c.id) == "o1" ? "ocupada" : "libre");
    EXPECT_EQ(p["esperan"], std::string(c.id) == "o1" ? 2 : 0);
    EXPECT_EQ(p["camaOcupada"], std::string(c.id) == "o1");
    EXPECT_TRUE(p["edadMs"].is_null()) << "nunca contestó";
    EXPECT_EQ(p["plantillas"], json::array()) << "sin equipo, ninguna plantilla";
    if (std::string(c.id) == "o1") {
      EXPECT_EQ(p["expulsa"],
                json({{"activo", true}, {"min", 5}, {"gcode", "G28"}, {"probado", true}}));
    } else {
      EXPECT_TRUE(p["expulsa"].is_null());
    }
  }
  EXPECT_EQ(e["printers"][0]["uso"], json({{"trabajos", 4},
                                           {"ok", 3},
                                           {"fallidos", 1},
                                           {"horas", 12.5},
                                           {"gramos", 310.2},
                                           {"ultimo", "Soporte"},
                                           {"ultFin", "terminado"},
                                           {"ultFecha", "2025-01-02T03:04:05.000Z"},
                                           {"desde", "2024-12-01T00:00:00.000Z"}}));
  EXPECT_EQ(e["printers"][1]["uso"],
            json({{"trabajos", 0}, {"ok", 0}, {"fallidos", 0}, {"horas", 0}, {"gramos", 0}}));
}

TEST_F(Mesa, EstadoVivoTrasUnTic) {
  sim::Impresora& conTemp = simulador("klipper");
  conTemp.temperaturas(215.5, 60);
  conTemp.imprimir("soporte.gcode");
  conTemp.fijarProgreso(0.25);
  sim::Impresora& sinTemp = simulador("octoprint");
  sinTemp.modoTemperaturas(sim::Temperaturas::ausentes);
  const std::string a = agregar(conTemp, "Con temperaturas");
  const std::string b = agregar(sinTemp, "Sin temperaturas");

  // Recién agregadas y sin consultar todavía.
  EXPECT_EQ(entradaDe(a)["estado"], "desconectada");
  tic();
  json pa = entradaDe(a);
  EXPECT_EQ(pa["estado"], "imprimiendo");
  EXPECT_EQ(pa["boquilla"], 215.5);
  EXPECT_EQ(pa["camaTemp"], 60);
  EXPECT_EQ(pa["archivo"], "soporte.gcode");
  EXPECT_NEAR(pa["progreso"].get<double>(), 0.25, 0.05);
  EXPECT_GT(pa["restante"].get<double>(), 0);
  EXPECT_GE(pa["edadMs"].get<int64_t>(), 0);
  EXPECT_LT(pa["edadMs"].get<int64_t>(), 60000);
  json pb = entradaDe(b);
  EXPECT_EQ(pb["estado"], "libre");
  EXPECT_TRUE(pb["boquilla"].is_null());  // sin dato es null, nunca 0
  EXPECT_TRUE(pb["camaTemp"].is_null());

  // Sin palabra de estado, null; un trabajo de la nube se ve por su nombre.
  {
    std::shared_ptr<Live> l = puente->taller.live(b);
    std::lock_guard<std::mutex> g(puente->taller.liveMu);
    l->St.Estado = "";
    l->Err = "No se pudo conectar";
    l->Job.emplace();
    l->Job->ID = "t1";
    l->Job->Nombre = "Pieza del pedido";
  }
  pb = entradaDe(b);
  EXPECT_TRUE(pb["estado"].is_null());
  EXPECT_EQ(pb["err"], "No se pudo conectar");
  EXPECT_EQ(pb["trabajo"], "Pieza del pedido");
}

// Una Klipper sigue diciendo "terminado" hasta el trabajo siguiente: "Ya retiré la pieza" deja la
// cama libre igual, y solo un trabajo nuevo vuelve a contar su "terminado" como pieza en la cama.
TEST_F(Mesa, YaRetireLaPiezaVaciaLaCamaDeUnaQueSigueEnTerminado) {
  sim::Impresora& k = simulador("klipper");
  const std::string id = agregar(k, "Terminada");
  k.imprimir("soporte.gcode");
  k.terminar(sim::Fase::terminado);
  tic();
  ASSERT_EQ(entradaDe(id)["estado"], "terminado");
  EXPECT_EQ(entradaDe(id)["camaOcupada"], true);
  Contestado c = api("/api/cmd", {{"id", id}, {"accion", "cama_lista"}});
  ASSERT_EQ(c.status, 200) << c.cuerpo.dump();
  tic();
  json p = entradaDe(id);
  EXPECT_EQ(p["estado"], "terminado");
  EXPECT_EQ(p["retirada"], true);
  EXPECT_EQ(p["camaOcupada"], false);
  k.imprimir("otra.gcode");
  tic();
  EXPECT_EQ(entradaDe(id)["retirada"], false);
  k.terminar(sim::Fase::terminado);
  tic();
  EXPECT_EQ(entradaDe(id)["camaOcupada"], true);
}

TEST_F(Mesa, EstadoMuestraLasOchentaLineasMasNuevas) {
  for (int i = 0; i < 200; ++i) logf("linea de prueba del estado", i);
  json log = estado()["log"];
  ASSERT_EQ(log.size(), 80u);
  auto termina = [](const json& l, const std::string& fin) {
    const std::string s = l.get<std::string>();
    return s.size() >= fin.size() && s.compare(s.size() - fin.size(), fin.size(), fin) == 0;
  };
  EXPECT_TRUE(termina(log.front(), "linea de prueba del estado 120")) << log.front();
  EXPECT_TRUE(termina(log.back(), "linea de prueba del estado 199")) << log.back();
}

TEST_F(Mesa, EstadoDeLaCuentaYDelCiclo) {
  {
    // Una impresora que no contesta: el ciclo igual pide comandos y trabajos a la nube.
    std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
    Printer p;
    p.id = "imp-apagada";
    p.nombre = "Apagada";
    p.tipo = "klipper";
    p.host = "127.0.0.1";
    p.port = 1;
    puente->ctx.cfg.printers.push_back(p);
  }
  entrar();
  nube.agregarFalla(sim::Falla{.ruta = "/rest/v1/", .veces = -1, .status = 500});
  tic();
  const std::string error = estado()["cloudErr"];
  EXPECT_FALSE(error.empty());

  // Salir de la cuenta no borra el error; un ciclo sin sesión tampoco.
  EXPECT_EQ(api("/api/logout").status, 200);
  tic();
  json e = estado();
  EXPECT_TRUE(e["user"].is_null());
  EXPECT_EQ(e["cloudErr"], error);

  // Un ciclo con sesión que sale bien lo limpia.
  nube.quitarFallas();
  entrar();
  tic();
  EXPECT_EQ(estado()["cloudErr"], "");

  // Una sesión guardada sin usuario no muestra usuario.
  {
    std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
    puente->ctx.cfg.session->user.reset();
  }
  EXPECT_TRUE(estado()["user"].is_null());
}

}  // namespace
