// La subida FTPS contra un vsftpd de verdad (TLS implícito, retomar la sesión obligatorio, TLS
// 1.2 como máximo), contra el FTPS del simulador que usa el demo, y contra un servidor con guion
// para las respuestas que vsftpd no da.
#include "drivers/ftps.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <random>

#include "ayuda/carpeta.h"
#include "ayuda/esperar.h"
#include "core/tls.h"
#include "sim/bambu/ftps.h"
#include "sim/bambu/pares.h"

namespace {

using namespace std::chrono_literals;

const char* kCodigoFtp = "12345678";

std::string azar(size_t n) {
  std::mt19937 g(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

class Vsftpd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!sim::usuarioFtp(kCodigoFtp, error)) GTEST_SKIP() << error;
    std::filesystem::create_directories(raiz);
    // vsftpd escribe como bblp: la carpeta de la prueba (0700 de root) tiene que dejarlo pasar.
    ::chmod(carpeta.ruta().c_str(), 0755);
    passwd* u = ::getpwnam("bblp");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(::chown(raiz.c_str(), u->pw_uid, u->pw_gid), 0);
    archivo = carpeta / "pieza.gcode.3mf";
    ayuda::escribirArchivo(archivo, contenido);
  }
  ayuda::CarpetaTemporal carpeta;
  std::string raiz = carpeta / "sdcard";
  std::string archivo;
  // Más que un bloque y sin múltiplo exacto, para ver el último bloque corto.
  std::string contenido = azar(3 * 64 * 1024 + 123);
};

TEST_F(Vsftpd, SubeRetomandoLaSesionEnIpv4EIpv6) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    ayuda::CarpetaTemporal c;
    sim::Vsftpd srv(c.ruta(), raiz, ipv6);
    ASSERT_TRUE(srv.listo()) << ayuda::leerArchivo(c / "vsftpd.salida");
    const std::string nombre = ipv6 ? "Caja seis.gcode.3mf" : "pieza.gcode.3mf";
    Error e = ftpsUpload(ipv6 ? "::1" : "127.0.0.1", kCodigoFtp, nombre, archivo, srv.puerto());
    ASSERT_TRUE(e.ok()) << e.error() << "\n"
                        << srv.log() << ayuda::leerArchivo(c / "vsftpd.salida");
    EXPECT_EQ(ayuda::leerArchivo(raiz + "/" + nombre), contenido);
  }
}

TEST_F(Vsftpd, CodigoEquivocadoYArchivoQueNoEsta) {
  ayuda::CarpetaTemporal c;
  sim::Vsftpd srv(c.ruta(), raiz);
  ASSERT_TRUE(srv.listo());
  EXPECT_EQ(ftpsUpload("127.0.0.1", "otro", "x.gcode", archivo, srv.puerto()).error(),
            "Bambu: código de acceso incorrecto (FTP)");
  EXPECT_EQ(
      ftpsUpload("127.0.0.1", kCodigoFtp, "x.gcode", carpeta / "no-esta", srv.puerto()).error(),
      "No se pudo leer el archivo x.gcode para subirlo");
}

// El FTPS propio (el del simulador), con su tarjeta en una carpeta de la prueba.
class FtpsSimulado : public ::testing::Test {
 protected:
  ayuda::CarpetaTemporal c;
  sim::Certificado cert = sim::crearCertificado(c.ruta());
  const std::string tarjeta = [this] {
    std::filesystem::create_directories(c / "sdcard");
    return c / "sdcard";
  }();
  sim::FtpsBambu srv{cert, kCodigoFtp, tarjeta};
};

// El plazo es por avance, no por total: por un enlace lento el archivo llega aunque tarde varias
// veces el plazo; con la otra punta trabada, la subida falla al pasar el plazo sin moverse nada.
TEST_F(FtpsSimulado, LentoLlegaYTrabadoFalla) {
  const std::string contenido = azar(700 * 1024);
  ayuda::escribirArchivo(c / "local", contenido);
  LimitesFtps lim;
  lim.sinAvance = 700ms;
  srv.limitar(256 * 1024);  // unos 2,7 s: casi cuatro veces el plazo
  const auto desde = std::chrono::steady_clock::now();
  Error e = ftpsUpload("127.0.0.1", kCodigoFtp, "lenta.gcode", c / "local", srv.puerto(), lim);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_GT(std::chrono::steady_clock::now() - desde, 3 * lim.sinAvance);
  EXPECT_EQ(ayuda::leerArchivo(tarjeta + "/lenta.gcode"), contenido);

  srv.limitar(0);
  srv.trabar(true);
  // Más de lo que cabe en los búferes del sistema, para que la escritura tenga que esperar.
  ayuda::escribirArchivo(c / "grande", azar(16 * 1024 * 1024));
  e = ftpsUpload("127.0.0.1", kCodigoFtp, "trabada.gcode", c / "grande", srv.puerto(), lim);
  srv.trabar(false);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().find("(timeout)"), std::string::npos) << e.error();
}

// El FTPS del simulador hace de impresora en el demo: tiene que aceptar al cliente y, como la
// impresora, rechazar una conexión de datos que no retoma la sesión de control.
TEST_F(FtpsSimulado, AceptaAlClienteYRechazaDatosSinRetomar) {
  const std::string contenido = azar(2 * 64 * 1024 + 5);
  ayuda::escribirArchivo(c / "local", contenido);
  Error e = ftpsUpload("127.0.0.1", kCodigoFtp, "Caja.gcode.3mf", c / "local", srv.puerto());
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(ayuda::leerArchivo(tarjeta + "/Caja.gcode.3mf"), contenido);
  EXPECT_EQ(ftpsUpload("127.0.0.1", "otro", "x.gcode", c / "local", srv.puerto()).error(),
            "Bambu: código de acceso incorrecto (FTP)");

  // A mano: la conexión de datos sale de otro contexto TLS, sin la sesión de la de control.
  ContextoTls ctxControl(true), ctxDatos(true);
  FalloAbrir f;
  auto control = ConexionTls::abrir(ctxControl, "127.0.0.1", srv.puerto(), "bambu-ftps", 5s, f);
  ASSERT_TRUE(control) << f.frase;
  control->plazo(Reloj::now() + 10s);
  std::string pendiente;
  auto linea = [&] {
    char b[512];
    while (pendiente.find('\n') == std::string::npos) {
      Resultado<size_t> r = control->leer(b, sizeof b);
      if (!r.ok()) return std::string();
      pendiente.append(b, r.valor());
    }
    std::string l = pendiente.substr(0, pendiente.find("\r\n"));
    pendiente.erase(0, pendiente.find('\n') + 1);
    return l;
  };
  auto orden = [&](const std::string& o) {
    EXPECT_TRUE(control->escribir(o + "\r\n").ok());
    return linea();
  };
  EXPECT_EQ(linea().substr(0, 3), "220");
  EXPECT_EQ(orden("USER bblp").substr(0, 3), "331");
  EXPECT_EQ(orden(std::string("PASS ") + kCodigoFtp).substr(0, 3), "230");
  const std::string pasv = orden("PASV");
  int n[6];
  ASSERT_TRUE(std::sscanf(pasv.c_str(), "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)", &n[0],
                          &n[1], &n[2], &n[3], &n[4], &n[5]) == 6)
      << pasv;
  auto datos =
      ConexionTls::abrir(ctxDatos, "127.0.0.1", n[4] * 256 + n[5], "bambu-ftps", 5s, f, false);
  ASSERT_TRUE(datos) << f.frase;
  EXPECT_EQ(orden("STOR sin-retomar.gcode").substr(0, 3), "150");
  ASSERT_TRUE(datos->saludar(5s, f)) << f.frase;
  EXPECT_FALSE(datos->retomada());
  (void)datos->escribir("G28\n");
  datos->cerrarBien();
  EXPECT_EQ(linea(), "522 session reuse required");
  EXPECT_FALSE(std::filesystem::exists(tarjeta + "/sin-retomar.gcode"));
  EXPECT_EQ(srv.sinRetomar(), 1);
  EXPECT_EQ(srv.subidas(), 1);
}

// Un servidor FTPS de guion: cada orden recibida se anota y se contesta con `contestar`.
class Guion {
 public:
  using Contestar = std::function<std::string(const std::string& orden, int puertoDatos)>;
  Guion(const sim::Certificado& cert, std::string saludo, Contestar contestar)
      : datos_(cert,
               [this](sim::Sesion& s) {
                 std::string todo, b;
                 while (!(b = s.leerAlgo()).empty()) todo += b;
                 std::lock_guard<std::mutex> l(mu_);
                 recibido_ = todo;
                 conexionDatos_ = true;
               }),
        control_(cert, [this, saludo, contestar](sim::Sesion& s) {
          if (!s.escribir(saludo)) return;
          for (;;) {
            std::string linea, b;
            while (s.leer(b, 1) && b != "\n") linea += b;
            if (b != "\n") return;
            if (!linea.empty() && linea.back() == '\r') linea.pop_back();
            {
              std::lock_guard<std::mutex> l(mu_);
              ordenes_.push_back(linea);
            }
            std::string r = contestar(linea, datos_.puerto());
            if (r.empty()) return;
            if (!s.escribir(r)) return;
            if (r.starts_with("150")) {
              ayuda::esperarQue([&] {
                std::lock_guard<std::mutex> l(mu_);
                return conexionDatos_;
              });
              s.escribir("226 Transfer complete.\r\n");
            }
          }
        }) {}
  int puerto() const { return control_.puerto(); }
  std::vector<std::string> ordenes() {
    std::lock_guard<std::mutex> l(mu_);
    return ordenes_;
  }
  std::string recibido() {
    std::lock_guard<std::mutex> l(mu_);
    return recibido_;
  }
  int conexionesDatos() const { return datos_.conexiones(); }

 private:
  std::mutex mu_;
  std::vector<std::string> ordenes_;  // protegido por mu_
  std::string recibido_;              // protegido por mu_
  bool conexionDatos_ = false;        // protegido por mu_
  sim::ServidorTls datos_;
  sim::ServidorTls control_;
};

std::string pasv(int puerto) {
  return "227 Entering Passive Mode (192,168,1,50," + std::to_string(puerto / 256) + "," +
         std::to_string(puerto % 256) + ").\r\n";
}

TEST(FtpsGuion, SaludoMultilineaEntradaSinClaveYPasivoAOtraDireccion) {
  ayuda::CarpetaTemporal c;
  sim::Certificado cert = sim::crearCertificado(c.ruta());
  Guion g(cert, "220-Bienvenido\r\n220-segunda linea\r\n220 Listo\r\n",
          [](const std::string& o, int datos) -> std::string {
            if (o == "USER bblp") return "230 Ya entraste.\r\n";
            if (o == "PASV") return pasv(datos);
            if (o.starts_with("STOR ")) return "150 Ok to send data.\r\n";
            if (o == "QUIT") return "";
            return "200 Ok.\r\n";
          });
  ayuda::escribirArchivo(c / "a.gcode", "G28\n");
  Error e = ftpsUpload("127.0.0.1", kCodigoFtp, "a b.gcode", c / "a.gcode", g.puerto());
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(g.recibido(), "G28\n");
  ASSERT_TRUE(ayuda::esperarQue([&] { return g.ordenes().size() == 7; }));
  EXPECT_EQ(g.ordenes(), (std::vector<std::string>{"USER bblp", "TYPE I", "PBSZ 0", "PROT P",
                                                   "PASV", "STOR a b.gcode", "QUIT"}));
}

TEST(FtpsGuion, RespuestasQueCortanLaSubida) {
  struct Caso {
    const char* nombre;
    std::string saludo;
    std::function<std::string(const std::string&, int)> contestar;
    const char* error;
  };
  auto normal = [](std::string stor, std::string pasvTexto = "") {
    return [=](const std::string& o, int datos) -> std::string {
      if (o == "USER bblp") return "331 Please specify the password.\r\n";
      if (o.starts_with("PASS ")) return "230 Login successful.\r\n";
      if (o == "PASV") return pasvTexto.empty() ? pasv(datos) : pasvTexto;
      if (o.starts_with("STOR ")) return stor;
      return "200 Ok.\r\n";
    };
  };
  const Caso casos[] = {
      {"saludo 421", "421 Too many users.\r\n", normal(""), "FTP: Too many users."},
      {"USER 530", "220 Hola\r\n",
       [](const std::string&, int) -> std::string { return "530 Nope.\r\n"; }, "FTP: Nope."},
      {"PROT P 534", "220 Hola\r\n",
       [](const std::string& o, int) -> std::string {
         if (o == "USER bblp") return "230 Ok.\r\n";
         return o == "PROT P" ? "534 No.\r\n" : "200 Ok.\r\n";
       },
       "FTP: No."},
      {"PASV sin números", "220 Hola\r\n", normal("", "227 Pasivo (a,b).\r\n"),
       "FTP: no dio modo pasivo"},
      {"STOR 553", "220 Hola\r\n", normal("553 Could not create file.\r\n"),
       "FTP: Could not create file."},
  };
  for (const Caso& cs : casos) {
    SCOPED_TRACE(cs.nombre);
    ayuda::CarpetaTemporal c;
    sim::Certificado cert = sim::crearCertificado(c.ruta());
    Guion g(cert, cs.saludo, cs.contestar);
    ayuda::escribirArchivo(c / "a.gcode", "G28\n");
    EXPECT_EQ(ftpsUpload("127.0.0.1", kCodigoFtp, "a.gcode", c / "a.gcode", g.puerto()).error(),
              cs.error);
    EXPECT_EQ(g.recibido(), "");
  }
}

}  // namespace
