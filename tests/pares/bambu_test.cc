// El driver Bambu con una impresora simulada sobre un mosquitto de verdad y, para subir archivos,
// un vsftpd de verdad.
#include "drivers/bambu.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include "ayuda/carpeta.h"
#include "ayuda/esperar.h"
#include "sim/bambu/impresora.h"
#include "sim/bambu/pares.h"

namespace {

using namespace std::chrono_literals;
using ayuda::esperarQue;

const char* kCodigo = "12345678";

class BambuSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    carpeta_ = new ayuda::CarpetaTemporal();
    broker_ = new sim::Mosquitto(carpeta_->ruta(), kCodigo);
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete carpeta_;
  }
  void SetUp() override {
    ASSERT_TRUE(broker_->listo());
    serial = "01S00A" + std::to_string(++n_);
    p.id = "b1";
    p.nombre = "Bambu 1";
    p.tipo = "bambu";
    p.host = "127.0.0.1";
    p.key = kCodigo;
    p.serial = serial;
    p.mqttPort = broker_->puerto();
    lim.primerInforme = 1s;
  }
  std::unique_ptr<sim::ImpresoraBambu> impresora(sim::OpcionesBambu op = {}) {
    op.serial = serial;
    op.codigo = kCodigo;
    auto i = std::make_unique<sim::ImpresoraBambu>(broker_->puerto(), op);
    EXPECT_TRUE(i->conectada());
    return i;
  }
  std::vector<std::string> ordenes(sim::ImpresoraBambu& i) {
    std::vector<std::string> r;
    for (const nlohmann::json& j : i.pedidos())
      if (j.contains("print")) r.push_back(j["print"].value("command", ""));
    return r;
  }

  static inline ayuda::CarpetaTemporal* carpeta_ = nullptr;
  static inline sim::Mosquitto* broker_ = nullptr;
  static inline int n_ = 0;
  std::string serial;
  Printer p;
  LimitesBambu lim;
};

TEST_F(BambuSim, EstadoDelInformeCompletoYDeLosParciales) {
  auto imp = impresora();
  Bambu b(p, lim);
  Resultado<St> s = b.Status();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s.valor().Estado, "libre");
  EXPECT_EQ(s.valor().Detalle, "IDLE");
  EXPECT_EQ(s.valor().Boquilla, 27.8125);  // del informe de la A1 de los fixtures
  EXPECT_EQ(s.valor().Cama, 29.75);

  // Cada parcial se espera hasta que el estado muestre todo lo que se pide de él.
  struct Caso {
    std::vector<const char*> mensajes;
    std::function<bool(const St&)> cumple;
  };
  const Caso casos[] = {
      {{R"({"print":{"gcode_state":"RUNNING","mc_percent":40,"subtask_name":"Caja"}})"},
       [](const St& st) {
         // Lo que el parcial no trae (las temperaturas) queda como estaba.
         return st.Estado == "imprimiendo" && st.Progreso == 0.4 && st.Boquilla == 27.8125 &&
                st.Archivo == "Caja";
       }},
      {{R"({"print":{"mc_remaining_time":12,"bed_temper":"60"}})"},
       [](const St& st) {
         // Un texto no es una temperatura.
         return st.Restante == 720 && !st.Cama.has_value() && st.Progreso == 0.4;
       }},
      {{R"({"print":{"subtask_name":"","gcode_file":"benchy.gcode","gcode_state":"FAILED"}})"},
       [](const St& st) { return st.Archivo == "benchy.gcode" && st.Estado == "error"; }},
      {{R"({"info":{"command":"get_version","gcode_file":"otro"}})", R"({"print":"roto"})",
        "no es JSON", R"({"print":{"mc_percent":55}})"},
       [](const St& st) { return st.Progreso == 0.55 && st.Archivo == "benchy.gcode"; }},
  };
  imp->callar(true);
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.mensajes.back());
    Mqtt m("127.0.0.1", broker_->puerto(), "bblp", kCodigo, "quobel-prueba", nullptr);
    ASSERT_TRUE(m.connect().ok());
    for (const char* x : c.mensajes) {
      std::string t = x;
      ASSERT_TRUE(m.write(mqtt::paquetePublish("device/" + serial + "/report", t)).ok());
    }
    EXPECT_TRUE(esperarQue([&] { return c.cumple(b.Status().valor()); }));
    m.end();
  }
  b.Close();
}

TEST_F(BambuSim, OrdenesPublicadas) {
  auto imp = impresora();
  Bambu b(p, lim);
  ASSERT_TRUE(b.Cmd("pausar").ok());
  ASSERT_TRUE(b.Cmd("reanudar").ok());
  ASSERT_TRUE(b.Cmd("cancelar").ok());
  EXPECT_EQ(b.Cmd("apagar").error(), "Acción no válida");
  ASSERT_TRUE(b.Gcode("  G28\nM104 S0 \n").ok());
  ASSERT_TRUE(esperarQue([&] { return ordenes(*imp).size() == 4; }));
  std::this_thread::sleep_for(200ms);  // nada más llega
  EXPECT_EQ(ordenes(*imp), (std::vector<std::string>{"pause", "resume", "stop", "gcode_line"}));
  EXPECT_EQ(imp->pedidos().back()["print"]["param"], "G28\nM104 S0\n");
  EXPECT_EQ(imp->pedidos().front()["pushing"]["command"], "pushall");
}

TEST_F(BambuSim, SerieEquivocadaYCodigoEquivocado) {
  auto imp = impresora();
  Printer otra = p;
  otra.serial = "OTRA";
  Bambu b(otra, lim);
  EXPECT_EQ(b.Status().error(), "La Bambu no manda su estado: revisa el número de serie");
  Printer mal = p;
  mal.key = "nope";
  Bambu c(mal, lim);
  EXPECT_EQ(c.Status().error(), "Bambu: código de acceso incorrecto");
}

TEST_F(BambuSim, SubeImprimeYTermina) {
  std::string error;
  if (!sim::usuarioFtp(kCodigo, error)) GTEST_SKIP() << error;
  ayuda::CarpetaTemporal c;
  ::chmod(c.ruta().c_str(), 0755);
  const std::string tarjeta = c / "sdcard";
  ::mkdir(tarjeta.c_str(), 0755);
  passwd* u = ::getpwnam("bblp");
  ASSERT_EQ(::chown(tarjeta.c_str(), u->pw_uid, u->pw_gid), 0);
  ayuda::CarpetaTemporal cf;
  sim::Vsftpd ftp(cf.ruta(), tarjeta);
  ASSERT_TRUE(ftp.listo());
  sim::OpcionesBambu op;
  op.tarjeta = tarjeta;
  op.duracion = 1500ms;
  op.cadaInforme = 100ms;
  auto imp = impresora(op);
  p.ftpPort = ftp.puerto();
  Bambu b(p, lim);
  ayuda::escribirArchivo(c / "local.3mf", std::string(100000, 'z'));
  Error e = b.subirArchivo("Caja.gcode.3mf", c / "local.3mf");
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(ayuda::leerArchivo(tarjeta + "/Caja.gcode.3mf"), std::string(100000, 'z'));
  ASSERT_TRUE(esperarQue([&] { return b.Status().valor().Estado == "imprimiendo"; }));
  EXPECT_EQ(b.Status().valor().Archivo, "Caja");
  ASSERT_TRUE(esperarQue([&] { return b.Status().valor().Estado == "terminado"; }));
  EXPECT_DOUBLE_EQ(b.Status().valor().Progreso, 1.0);
}

}  // namespace
