// El driver Bambu con una impresora simulada sobre un mosquitto de verdad y, para subir archivos,
// un vsftpd de verdad.
#include "drivers/bambu.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "ayuda/carpeta.h"
#include "ayuda/esperar.h"
#include "ayuda/registro.h"
#include "sim/bambu/ftps.h"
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

// Una Bambu que se para desde su pantalla informa FAILED con el código de cancelación, y una que
// se reinicia vuelve a IDLE sin decir nada del trabajo; los códigos llegan al detalle y al
// registro.
TEST_F(BambuSim, ParadaEnPantallaYReinicio) {
  sim::OpcionesBambu op;
  op.duracion = 2min;
  op.cadaInforme = 50ms;
  auto imp = impresora(op);
  Bambu b(p, lim);
  ASSERT_TRUE(b.Status().ok());
  imp->congelar(true);  // imprime sin avanzar: el trabajo dura lo que la prueba
  imp->ponerEstado("RUNNING");
  ASSERT_TRUE(esperarQue([&] { return b.Status().valor().Estado == "imprimiendo"; }));
  imp->pararEnPantalla();
  ASSERT_TRUE(esperarQue([&] { return b.Status().valor().Fin == "cancelled"; }));
  St s = b.Status().valor();
  EXPECT_EQ(s.Estado, "error");
  EXPECT_EQ(s.Detalle, "FAILED · error 0300-400C");
  EXPECT_TRUE(esperarQue(
      [] { return ayuda::enRegistro("Bambu 1: la impresora informa error 0300-400C"); }));
  imp->reiniciar();
  ASSERT_TRUE(esperarQue([&] { return b.Status().valor().Detalle == "IDLE"; }));
  EXPECT_EQ(b.Status().valor().Estado, "libre");
  EXPECT_EQ(b.Status().valor().Fin, "");
}

// Subidas contra el FTPS simulado (sin cuenta del sistema) y la impresora simulada.
class BambuSube : public BambuSim {
 protected:
  void SetUp() override {
    BambuSim::SetUp();
    cert = sim::crearCertificado(c.ruta());
    std::filesystem::create_directories(tarjeta);
    ftp = std::make_unique<sim::FtpsBambu>(cert, kCodigo, tarjeta);
    p.ftpPort = ftp->puerto();
    op.tarjeta = tarjeta;
    op.duracion = 2min;
    op.cadaInforme = 50ms;
    ayuda::escribirArchivo(c / "local.gcode", std::string(200000, 'g'));
  }
  ayuda::CarpetaTemporal c;
  sim::Certificado cert;
  std::string tarjeta = c / "sdcard";
  std::unique_ptr<sim::FtpsBambu> ftp;
  sim::OpcionesBambu op;
};

TEST_F(BambuSube, PedidoConfirmadoORechazadoConSuCodigo) {
  auto imp = impresora(op);
  Bambu b(p, lim);
  Error e = b.subirArchivo("pieza.gcode", c / "local.gcode");
  ASSERT_TRUE(e.ok()) << e.error();

  struct Caso {
    int64_t codigo;
    const char* motivo;
    const char* frase;
  };
  const Caso casos[] = {
      {84033543, "mqtt message verify failed",
       "La impresora rechazó la orden: activa el Modo LAN y el Modo Desarrollador"},
      {117506050, "SD card abnormal, no sdcard",
       "La impresora no tiene tarjeta SD (o no la puede leer): sin tarjeta no imprime pieza.gcode"},
      {117506054, "SD card is full",
       "La tarjeta de la impresora está llena: borra archivos viejos para imprimir pieza.gcode"},
      {12345, "otra cosa", "La impresora rechazó imprimir pieza.gcode: otra cosa (código 12345)"},
  };
  for (const Caso& k : casos) {
    SCOPED_TRACE(k.codigo);
    imp->reiniciar();
    ASSERT_TRUE(esperarQue([&] { return b.Status().valor().Detalle == "IDLE"; }));
    imp->rechazarPedidos(k.codigo, k.motivo);
    EXPECT_EQ(b.subirArchivo("pieza.gcode", c / "local.gcode").error(), k.frase);
  }
}

TEST_F(BambuSube, SinConfirmacionFallaAlVencerLaEspera) {
  auto imp = impresora(op);
  lim.confirmacion = 300ms;
  Bambu b(p, lim);
  ASSERT_TRUE(b.Status().ok());
  imp->callar(true);  // ni contesta el pedido ni informa que empezó
  EXPECT_EQ(b.subirArchivo("pieza.gcode", c / "local.gcode").error(),
            "La Bambu no confirmó en 0 s que empezó a imprimir pieza.gcode");
}

// La sesión MQTT se corta mientras sube un archivo de 8 MB: la subida falla en cuanto termina,
// con una frase, y el pedido de imprimir no sale.
TEST_F(BambuSube, CorteDelMqttDuranteLaSubida) {
  ayuda::CarpetaTemporal cb;
  auto broker = std::make_unique<sim::Mosquitto>(cb.ruta(), kCodigo);
  ASSERT_TRUE(broker->listo());
  p.mqttPort = broker->puerto();
  op.serial = serial;
  op.codigo = kCodigo;
  auto imp = std::make_unique<sim::ImpresoraBambu>(broker->puerto(), op);
  ASSERT_TRUE(imp->conectada());
  Bambu b(p, lim);
  ASSERT_TRUE(b.Status().ok());
  ayuda::escribirArchivo(c / "grande.gcode", std::string(8 * 1024 * 1024, 'g'));
  ftp->limitar(8 * 1024 * 1024);  // alrededor de un segundo
  auto subida = std::async(std::launch::async,
                           [&] { return b.subirArchivo("grande.gcode", c / "grande.gcode"); });
  ASSERT_TRUE(
      esperarQue([&] { return std::filesystem::exists(tarjeta + "/grande.gcode.parcial"); }));
  broker.reset();  // el broker muere: la sesión se corta
  Error e = subida.get();
  EXPECT_EQ(
      e.error(),
      "Se cortó la conexión con la Bambu mientras subía grande.gcode: no se le pidió imprimir");
  for (const nlohmann::json& j : imp->pedidos())
    EXPECT_FALSE(j.contains("print") && j["print"].value("command", "") == "gcode_file");
}

// Un broker congelado (SIGSTOP) deja la conexión abierta y muda: sin PINGRESP ni informes en 1,5
// keep-alives la sesión se da por muerta y Status falla, en vez de repetir el último estado.
TEST_F(BambuSim, BrokerCongeladoDejaDeDarEstado) {
  ayuda::CarpetaTemporal cb;
  sim::Mosquitto broker(cb.ruta(), kCodigo);
  ASSERT_TRUE(broker.listo());
  p.mqttPort = broker.puerto();
  sim::OpcionesBambu op;
  op.serial = serial;
  op.codigo = kCodigo;
  op.cadaInforme = 50ms;
  sim::ImpresoraBambu imp(broker.puerto(), op);
  ASSERT_TRUE(imp.conectada());
  lim.mqtt.ping = 1s;
  lim.mqtt.lectura = 1500ms;
  lim.mqtt.conectar = 1s;
  lim.mqtt.connack = 1s;
  Bambu b(p, lim);
  ASSERT_TRUE(b.Status().ok());
  imp.congelar(true);
  imp.ponerEstado("RUNNING");
  ASSERT_TRUE(esperarQue([&] { return b.Status().valor().Estado == "imprimiendo"; }));
  ASSERT_EQ(::kill(broker.pid(), SIGSTOP), 0);
  // Mientras tanto sigue viva por los pings; al vencer la lectura, Status falla.
  const auto desde = std::chrono::steady_clock::now();
  Resultado<St> r = b.Status();
  while (r.ok() && std::chrono::steady_clock::now() - desde < 20s) {
    std::this_thread::sleep_for(100ms);
    r = b.Status();
  }
  ::kill(broker.pid(), SIGCONT);
  ASSERT_FALSE(r.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - desde, 1s);
}

// Veinte intentos de reconexión: siempre el mismo id de cliente, y la espera entre ellos crece
// hasta su máximo. Una sesión nueva tras cerrar la anterior también usa el mismo id.
TEST_F(BambuSim, ReconexionesConUnSoloIdYEsperaCreciente) {
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> intentos;
  lim.alConectar = [&](const std::string& id) {
    std::lock_guard<std::mutex> l(mu);
    intentos.emplace_back(std::chrono::steady_clock::now(), id);
  };
  lim.reintentoMin = 10ms;
  lim.reintentoMax = 160ms;
  Printer cerrada = p;
  cerrada.mqttPort = sim::puertoLibre();  // nadie escucha: conexión rechazada
  Bambu b(cerrada, lim);
  auto cuantos = [&] {
    std::lock_guard<std::mutex> l(mu);
    return intentos.size();
  };
  while (cuantos() < 20) {
    Resultado<St> r = b.Status();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("No se pudo conectar a la Bambu"), std::string::npos) << r.error();
    std::this_thread::sleep_for(2ms);
  }
  std::unique_lock<std::mutex> l(mu);
  for (const auto& i : intentos) EXPECT_EQ(i.second, intentos[0].second);
  std::vector<int64_t> esperas;
  for (size_t i = 1; i < intentos.size(); ++i)
    esperas.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(intentos[i].first -
                                                                            intentos[i - 1].first)
                          .count());
  const int64_t esperadas[] = {10, 20, 40, 80, 160};
  for (size_t i = 0; i < esperas.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(esperas[i], esperadas[std::min<size_t>(i, 4)]);
  }

  // Con el broker de verdad: otra sesión del mismo driver (y otro driver de la misma impresora)
  // entra con el mismo id.
  l.unlock();
  auto imp = impresora();
  lim.reintentoMin = 1s;
  Bambu d(p, lim);
  ASSERT_TRUE(d.Status().ok());
  d.Close();
  ASSERT_TRUE(d.Status().ok());
  l.lock();
  EXPECT_EQ(intentos.back().second, intentos[0].second);
  EXPECT_EQ(intentos.size(), 22u);
}

}  // namespace
