// Una Bambu de punta a punta, como la agrega y la usa un operador: se agrega por "/api/agregar"
// (dirección, serie y código), toma un STL de la nube, OrcaSlicer (el de reemplazo) lo lamina a
// .gcode.3mf, la expulsión va en la placa, sube por FTPS, arranca por MQTT, avanza y termina.
// La impresora es la simulada: su broker es un mosquitto de verdad y su FTPS el del simulador, que
// exige retomar la sesión TLS como la impresora.
#include "ayuda/entorno.h"
#include "ayuda/zip.h"
#include "eject/expulsion.h"
#include "panel/mesa.h"
#include "sim/bambu/camara.h"
#include "sim/bambu/ftps.h"
#include "sim/bambu/impresora.h"
#include "sim/bambu/pares.h"

namespace {

using mesa::json;
using namespace std::chrono_literals;

const char* kCodigoPanel = "40318127";
const char* kSeriePanel = "03919C452100877";
const std::string kPerfilesOrca = QUOBEL_FUENTES "/tests/datos/orca-instalacion";

class PanelBambu : public mesa::Mesa {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.listo());
    ASSERT_TRUE(std::filesystem::create_directories(tarjeta));
    sim::OpcionesBambu op;
    op.serial = kSeriePanel;
    op.codigo = kCodigoPanel;
    op.tarjeta = tarjeta;
    op.duracion = 3s;
    op.cadaInforme = 100ms;
    impresora = std::make_unique<sim::ImpresoraBambu>(broker.puerto(), op);
    ASSERT_TRUE(impresora->conectada());
    Mesa::SetUp();
    // El envío y la cámara de verdad, en lugar de los de la mesa.
    Taller& t = puente->taller;
    t.despachar = [&t](const Printer& p, const json& fila, std::shared_ptr<Live> l) {
      t.sendJob(p, fila, std::move(l));
    };
    t.camara = fotoCamara;
  }
  void TearDown() override {
    Mesa::TearDown();
    impresora.reset();
  }

  ayuda::CarpetaTemporal carpetaSim;
  std::string tarjeta = carpetaSim / "sdcard";
  sim::Mosquitto broker{carpetaSim.ruta(), kCodigoPanel};
  sim::FtpsBambu ftps{broker.certificado(), kCodigoPanel, tarjeta};
  sim::CamaraBambu camara{broker.certificado(), kCodigoPanel};
  std::unique_ptr<sim::ImpresoraBambu> impresora;
  // Los puertos de la impresora no se cargan en el panel: son los de siempre, que aquí cambian.
  ayuda::VariableTemporal puertoMqtt{"QUOBEL_BAMBU_MQTT", std::to_string(broker.puerto())};
  ayuda::VariableTemporal puertoFtp{"QUOBEL_BAMBU_FTP", std::to_string(ftps.puerto())};
  ayuda::VariableTemporal puertoCam{"QUOBEL_BAMBU_CAM", std::to_string(camara.puerto())};
  ayuda::VariableTemporal orcaDatos{"QUOBEL_ORCA_DATA", kPerfilesOrca};
  ayuda::VariableTemporal orcaSistema{"QUOBEL_ORCA_SYS", kPerfilesOrca + "/profiles"};
};

TEST_F(PanelBambu, AgregadaPorElPanelLaminaSubeImprimeYTermina) {
  entrar();
  // OrcaSlicer primero: al agregar la impresora, sus perfiles se eligen solos por el modelo.
  ASSERT_EQ(api("/api/orca", {{"exe", QUOBEL_COMPILADO "/sim/quobel-sim-orca"}}).status, 200);
  mesa::Contestado c = api("/api/agregar", {{"host", "127.0.0.1"},
                                            {"nombre", "Bambu del rincón"},
                                            {"tipo", "bambu"},
                                            {"serial", kSeriePanel},
                                            {"key", kCodigoPanel},
                                            {"equipo", "Bambu Lab A1"}});
  ASSERT_EQ(c.status, 200) << c.cuerpo;
  EXPECT_EQ(c.cuerpo["estado"], "libre");
  std::string id;
  for (const Printer& p : puente->ctx.printers())
    if (p.tipo == "bambu") id = p.id;
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(ayuda::esperarQue(
      [&] {
        std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
        const auto& ps = puente->ctx.cfg.orca.perfiles;
        return ps && ps->count(id) == 1;
      },
      10s));
  const std::string gcodeExpulsa = "G1 Z150 F600\nG1 X128 Y256 F6000\nG1 Z2 F600\nG1 Y0 F1500";
  c = api("/api/expulsa", {{"id", id},
                           {"gcode", gcodeExpulsa},
                           {"activo", true},
                           {"probado", true},
                           {"confiar", true},
                           {"min", 1}});
  ASSERT_EQ(c.status, 200) << c.cuerpo;

  const std::string ruta = usuario.id + "/t-bambu/tapa.stl";
  nube.ponerArchivo("rovuzo", ruta, ayuda::leerArchivo(QUOBEL_FUENTES "/sim/demo/tapa.stl"));
  nube.insertar("trabajos",
                {{"id", "t-bambu"},
                 {"user_id", usuario.id},
                 {"impresora_id", id},
                 {"nombre", "Tapa.stl"},
                 {"archivo", ruta},
                 {"estado", "pendiente"},
                 {"datos", json::object()}},
                usuario.id);

  // El ciclo, a mano, hasta que el trabajo termina; se anotan los estados que pasan por la fila.
  std::vector<std::string> vistos;
  auto estadoFila = [&] {
    auto f = nube.fila("trabajos", "t-bambu");
    return f ? f->value("estado", "") : "";
  };
  ASSERT_TRUE(ayuda::esperarQue(
      [&] {
        tic();
        const std::string e = estadoFila();
        if (vistos.empty() || vistos.back() != e) vistos.push_back(e);
        std::this_thread::sleep_for(100ms);
        return e == "terminado";
      },
      60s))
      << "estados: " << json(vistos).dump() << "\n"
      << ayuda::leerArchivo(carpeta / "puente.log");
  EXPECT_NE(std::find(vistos.begin(), vistos.end(), "imprimiendo"), vistos.end())
      << json(vistos).dump();

  // Lo que llegó a la impresora: el .gcode.3mf laminado, con la expulsión en su placa.
  const std::string subido = tarjeta + "/Tapa.gcode.3mf";
  ASSERT_TRUE(std::filesystem::exists(subido)) << json(ayuda::listar(tarjeta)).dump();
  EXPECT_EQ(ftps.subidas(), 1);
  EXPECT_EQ(ftps.sinRetomar(), 0);
  Printer imp;
  for (const Printer& p : puente->ctx.printers())
    if (p.id == id) imp = p;
  const std::string placa = ayuda::leerDeZip(subido, "Metadata/plate_1.gcode");
  ASSERT_FALSE(placa.empty());
  EXPECT_NE(placa.find(bloqueExpulsa(imp)), std::string::npos);

  // El pedido de impresión por MQTT nombra el archivo subido.
  json proyecto;
  for (const json& p : impresora->pedidos())
    if (p.contains("print") && p["print"].value("command", "") == "project_file")
      proyecto = p["print"];
  ASSERT_TRUE(proyecto.is_object());
  EXPECT_EQ(proyecto["url"], "file:///sdcard/Tapa.gcode.3mf");
  EXPECT_EQ(proyecto["subtask_name"], "Tapa");
  EXPECT_EQ(impresora->estado(), "FINISH");

  // La vista de la cámara del panel muestra la foto de la impresora.
  ayuda::RespuestaHttp foto = ayuda::pedir(puerto, "GET", "/camara?id=" + id);
  EXPECT_EQ(foto.status, 200) << foto.cuerpo;
  EXPECT_EQ(foto.cuerpo, sim::jpegGris(64, 48));
}

}  // namespace
