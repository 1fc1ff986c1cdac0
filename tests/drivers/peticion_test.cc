/*
 * Tests the shared HTTP layer and the helpers the drivers build on. request runs against a started
 * server and against Escucha sockets that send hand-written replies. Any status counts as a
 * response, Content-Length follows the method and the optional body, and cut bodies keep whatever
 * arrived. Oversized bodies, endless headers and a gzip bomb fail with fixed messages. The rest
 * covers base URLs, multipart bodies, jsonNum, St to JSON, and Conexiones, which caches one driver
 * per printer id and closes it when its settings change or it is dropped.
 */
#include "drivers/peticion.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "ayuda.h"
#include "ayuda/memoria.h"
#include "drivers/driver.h"
#include "drivers/moonraker.h"
#include "drivers/octoprint.h"
#include "drivers/prusalink.h"

namespace {

// Starts the server in the constructor, so each test owns a listening server for its own scope.
struct Arrancada {
  sim::Moonraker s;
  Arrancada() { EXPECT_TRUE(s.start()); }
};

TEST(Request, TodoStatusEsUnaRespuestaConSuCuerpoYCabeceras) {
  Arrancada a;
  a.s.forzarStatus(401, "sin permiso");
  // A 401 is not an error at this level: request succeeds and the caller judges the status.
  auto r = request("GET", a.s.url() + "/x", {}, std::nullopt, 2s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.valor().Status, 401);
  EXPECT_EQ(r.valor().Body, "sin permiso");
  // cabecera matches names regardless of case, while the Header map keeps the name as sent.
  EXPECT_EQ(r.valor().cabecera("content-type"), "text/plain");
  ASSERT_TRUE(r.valor().Header.count("Content-Type"));
}

TEST(Request, CabecerasYCuerpoAusenteOPresente) {
  Arrancada a;
  struct Caso {
    const char* metodo;
    std::optional<std::string> cuerpo;
    bool conLargo;
    std::string llega;
  };
  // The last body is built with an explicit length of 3 so the NUL byte stays in the string. The
  // server must receive the same three bytes.
  const Caso casos[] = {
      {"GET", std::nullopt, false, ""},
      {"DELETE", std::nullopt, false, ""},
      {"POST", std::nullopt, true, ""},  // como cualquier cliente: Content-Length 0
      {"PUT", std::string(), true, ""},
      {"POST", std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.metodo) + (c.cuerpo ? " con cuerpo" : " sin cuerpo"));
    a.s.olvidar();
    auto r = request(c.metodo, a.s.url() + "/eco", {{"x-api-key", "k1"}}, c.cuerpo, 2s);
    ASSERT_TRUE(r.ok()) << r.error();
    auto v = a.s.recibidas();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].metodo, c.metodo);
    EXPECT_EQ(v[0].cabecera("X-Api-Key"), "k1");
    // GET and DELETE with no body send no Content-Length. A POST with no body and a PUT with an
    // empty body both send one.
    EXPECT_EQ(v[0].tiene("Content-Length"), c.conLargo);
    EXPECT_EQ(v[0].cuerpo, c.llega);
  }
}

TEST(Request, ConexionRechazadaNombraHostYPuertoComoEstanEscritos) {
  Arrancada a;
  int puerto = a.s.port();
  ASSERT_TRUE(a.s.rechazar(true));
  auto r = request("GET", "http://127.0.0.1:" + std::to_string(puerto) + "/printer/info", {},
                   std::nullopt, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No se pudo conectar a 127.0.0.1:" + std::to_string(puerto) +
                           ": revisa la IP y que esté prendida");
}

TEST(Request, LimiteVencidoNombraHostYPuerto) {
  Arrancada a;
  a.s.colgar(true);
  // colgar keeps the server from answering. The path and query string stay out of the message,
  // which names only host and port.
  auto r = request("GET", a.s.url() + "/x?y=1", {}, std::nullopt, 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "La impresora no respondió (127.0.0.1:" + std::to_string(a.s.port()) + ")");
}

TEST(Request, UnCuerpoCortadoSeQuedaConLoLeido) {
  const std::string cabecera = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  {
    // Content-Length promises 100 bytes, but the socket closes after 8. The partial body is still
    // returned as a success.
    Escucha e(cabecera + "{\"parte\"");  // cierra antes de los 100 bytes
    auto r =
        request("GET", "http://127.0.0.1:" + std::to_string(e.puerto) + "/", {}, std::nullopt, 2s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.valor().Status, 200);
    EXPECT_EQ(r.valor().Body, "{\"parte\"");
  }
  {
    Escucha e(cabecera + "{\"par", true);  // y acá el resto no llega nunca
    // Here the read ends because the 300 ms limit runs out, and the partial body is still returned
    // rather than an error.
    auto r = request("GET", "http://127.0.0.1:" + std::to_string(e.puerto) + "/", {}, std::nullopt,
                     300ms);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.valor().Body, "{\"par");
  }
}

TEST(Request, UnCuerpoEnormeLlegaEnteroSiCabeYSiNoFalla) {
  Arrancada a;
  std::string grande(20 * 1024 * 1024, 'g');
  a.s.responder("GET", "/grande", sim::Respuesta{200, grande, "text/plain", {}});
  // Límites holgados: bajo qemu 20 MiB por loopback tardan segundos.
  auto r = request("GET", a.s.url() + "/grande", {}, std::nullopt, 60s, int64_t{32} << 20);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.valor().Body.size(), grande.size());

  // Without the last argument the limit is 1 MiB, so the same 20 MiB body fails.
  r = request("GET", a.s.url() + "/grande", {}, std::nullopt, 60s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "La impresora (127.0.0.1:" + std::to_string(a.s.port()) +
                           ") mandó demasiado: la respuesta pasa de 1 MiB");
}

// Cabeceras sin fin: se cortan en su tope y no se juntan en memoria.
TEST(Request, CabecerasSinFinFallan) {
  // El cliente corta a mitad de la escritura del servidor de prueba.
  auto senal = std::signal(SIGPIPE, SIG_IGN);
  std::string cabecera = "HTTP/1.1 200 OK\r\n";
  // Each line is about 115 to 118 bytes, so 4000 lines add up to roughly 460 KB, well past the 256
  // KiB cap.
  for (int i = 0; i < 4000; ++i)
    cabecera += "X-Relleno-" + std::to_string(i) + ": " + std::string(100, 'r') + "\r\n";
  Escucha e(cabecera + "Content-Length: 2\r\n\r\n{}");
  auto r =
      request("GET", "http://127.0.0.1:" + std::to_string(e.puerto) + "/", {}, std::nullopt, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("las cabeceras de la respuesta pasan de 256 KiB"), std::string::npos)
      << r.error();
  e.leida();
  std::signal(SIGPIPE, senal);
}

// Ceros comprimidos con gzip: unos cientos de KB que se vuelven `bytes` al descomprimir.
std::string bombaGzip(int64_t bytes) {
  z_stream z{};
  // A windowBits of 16 + MAX_WBITS asks zlib for a gzip wrapper instead of a zlib one.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<unsigned char> ceros(1 << 20, 0);
  std::string salida;
  unsigned char buf[1 << 16];
  for (int64_t hecho = 0; hecho < bytes;) {
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(ceros.size()), bytes - hecho);
    hecho += n;
    z.next_in = ceros.data();
    z.avail_in = static_cast<uInt>(n);
    // Only the last chunk is flagged Z_FINISH. For 512 MiB the loop feeds 512 chunks of 1 MiB of
    // zeros.
    const int modo = hecho == bytes ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      deflate(&z, modo);
      salida.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return salida;
}

// Una impresora que contesta su estado con una bomba gzip (512 MiB al descomprimir): la consulta
// falla con el texto del transporte y la memoria del puente no crece con la bomba.
TEST(Request, BombaGzipEnElEstadoDeCadaFamilia) {
  constexpr int64_t kDescomprimida = int64_t{512} << 20;
  const std::string bomba = bombaGzip(kDescomprimida);
  // The compressed bomb must stay under 1 MiB, so its size on the wire never trips the limit. Only
  // inflating it does.
  ASSERT_LT(bomba.size(), 1u << 20);
  // Un tipo que httplib no comprime por su cuenta: la bomba sale tal cual.
  const sim::Respuesta respuesta{
      200, bomba, "application/octet-stream", {{"Content-Encoding", "gzip"}}};
  struct Caso {
    const char* tipo;
    const char* camino;
  };
  const Caso casos[] = {{"klipper", "/printer/objects/query"},
                        {"octoprint", "/api/job"},
                        {"prusalink", "/api/v1/status"}};
  // Peak memory is sampled once before all three families. The final check allows at most 64 MiB
  // of growth, far below the 512 MiB that full inflation would need.
  const int64_t antes = ayuda::picoDeMemoria();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.tipo);
    // sim::crear and crearDriver both work from the same type, so each family is queried on its
    // own status path.
    std::unique_ptr<sim::Impresora> s = sim::crear(c.tipo);
    ASSERT_TRUE(s->start());
    s->responder("GET", c.camino, respuesta);
    std::shared_ptr<Driver> d = crearDriver(s->impresora());
    auto r = d->Status();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "La impresora (127.0.0.1:" + std::to_string(s->port()) +
                             ") mandó demasiado: la respuesta pasa de 1 MiB");
    d->Close();
    s->stop();
  }
  EXPECT_LT(ayuda::picoDeMemoria() - antes, int64_t{64} << 20);
}

TEST(Base, PuertoSoloCuandoEsMayorQueCero) {
  Printer p;
  p.host = "192.168.1.20";
  // With no port set, base leaves the port out entirely; 7125 is then appended after a colon.
  EXPECT_EQ(base(p), "http://192.168.1.20");
  p.port = 7125;
  EXPECT_EQ(base(p), "http://192.168.1.20:7125");
}

TEST(MultipartBody, CamposEnOrdenYArchivoSinComillas) {
  // The quotes in the filename are stripped from the header, giving pieza final.gcode. The body is
  // split into the text before the file, the file's path and the closing text.
  Multipart m = multipartBody({{"root", "gcodes"}, {"print", "true"}}, "file",
                              "pieza \"final\".gcode", "/tmp/x.gcode");
  const std::string prefijo = "multipart/form-data; boundary=";
  ASSERT_EQ(m.tipo.rfind(prefijo, 0), 0u);
  std::string sep = m.tipo.substr(prefijo.size());
  // The boundary that follows the prefix must be at least 16 characters long.
  ASSERT_GE(sep.size(), 16u);
  std::string esperado = "--" + sep +
                         "\r\nContent-Disposition: form-data; name=\"root\"\r\n\r\ngcodes\r\n"
                         "--" +
                         sep +
                         "\r\nContent-Disposition: form-data; name=\"print\"\r\n\r\ntrue\r\n"
                         "--" +
                         sep +
                         "\r\nContent-Disposition: form-data; name=\"file\"; "
                         "filename=\"pieza final.gcode\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\n";
  EXPECT_EQ(m.cuerpo.antes, esperado);
  EXPECT_EQ(m.cuerpo.ruta, "/tmp/x.gcode");
  EXPECT_EQ(m.cuerpo.despues, "\r\n--" + sep + "--\r\n");
  EXPECT_NE(multipartBody({}, "file", "a", "b").tipo, m.tipo);  // separador nuevo cada vez
}

TEST(JsonNum, NumerosTextosYLoDemas) {
  struct Caso {
    const char* json;
    double esperado;
  };
  // Numbers pass through, and numeric strings are parsed, including exponent form ("1e3" gives
  // 1000). Strings with letters, a leading space or nothing in them give 0, as do null, booleans,
  // arrays and objects. The largest uint64 value comes back as its nearest double.
  const Caso casos[] = {
      {"3", 3},          {"-2.5", -2.5},    {"\"0.25\"", 0.25},
      {"\"1e3\"", 1000}, {"\"abc\"", 0},    {"\"\"", 0},
      {"\" 1\"", 0},     {"null", 0},       {"true", 0},
      {"[1]", 0},        {"{\"a\": 1}", 0}, {"18446744073709551615", 1.8446744073709552e19}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.json);
    EXPECT_DOUBLE_EQ(jsonNum(nlohmann::json::parse(c.json)), c.esperado);
  }
}

TEST(St, JsonDejaFueraTemperaturasAusentesYFinVacio) {
  St s;
  s.Estado = "libre";
  // Absent temperatures and an empty Fin are left out. The keys come out sorted because
  // nlohmann::json orders object keys.
  EXPECT_EQ(aJson(s).dump(),
            R"({"archivo":"","detalle":"","estado":"libre","progreso":0.0,"restante":0.0})");
  // A temperature of 0.0 is still written: presence decides, not the value.
  s.Boquilla = 0.0;
  s.Cama = 60.5;
  s.Fin = "cancelled";
  nlohmann::json j = aJson(s);
  EXPECT_EQ(j["boquilla"], 0.0);
  EXPECT_EQ(j["cama"], 60.5);
  EXPECT_EQ(j["fin"], "cancelled");
}

// A test driver whose only behaviour is counting Close calls through the pointer it is given, so
// tests can see when Conexiones closes a driver.
class DriverContado : public Driver {
 public:
  explicit DriverContado(int* cierres) : cierres_(cierres) {}
  void Close() override { (*cierres_)++; }
  Error Cmd(const std::string&) override { return Error::bien(); }
  Error Gcode(const std::string&) override { return Error::bien(); }
  Resultado<St> Status() override { return St{}; }
  Error Upload(const std::string&, const ArchivoTemporal&) override { return Error::bien(); }

 private:
  int* cierres_;
};

TEST(Conexiones, MismosAjustesMismoDriverYUnCambioCierraElViejo) {
  int creados = 0, cierres = 0;
  // The factory counts creations, so creados and cierres together tell reuse apart from
  // replacement.
  Conexiones c([&](const Printer&) {
    creados++;
    return std::make_shared<DriverContado>(&cierres);
  });
  Printer p;
  p.id = "i1";
  p.nombre = "Taller 1";
  p.tipo = "klipper";
  p.host = "10.0.0.9";
  auto d1 = c.conn(p);
  EXPECT_EQ(c.conn(p), d1);
  EXPECT_EQ(creados, 1);

  // Even a change to the display name alone builds a new driver and closes the old one.
  p.nombre = "Taller uno";  // solo el nombre visible
  auto d2 = c.conn(p);
  EXPECT_NE(d2, d1);
  EXPECT_EQ(creados, 2);
  EXPECT_EQ(cierres, 1);

  Printer otra = p;
  otra.id = "i2";
  c.conn(otra);
  c.dropConn("i1");
  EXPECT_EQ(cierres, 2);
  c.dropConn("i1");  // ya no está: nada que cerrar
  EXPECT_EQ(cierres, 2);
  // Asking again after the drop builds a fresh driver, which makes four creations in all: d1, d2,
  // the one for i2 and this one.
  EXPECT_NE(c.conn(p), d2);
  EXPECT_EQ(creados, 4);
}

TEST(Conexiones, CadaTipoDaSuFamilia) {
  Conexiones c;
  auto con = [&](const char* tipo) {
    Printer p;
    p.id = tipo;
    p.tipo = tipo;
    p.host = "10.0.0.9";
    return c.conn(p);
  };
  EXPECT_NE(std::dynamic_pointer_cast<Moonraker>(con("klipper")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<OctoPrint>(con("octoprint")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<PrusaLink>(con("prusalink")), nullptr);
  // Unknown and empty types give no driver.
  EXPECT_EQ(con("cura"), nullptr);
  EXPECT_EQ(con(""), nullptr);
}

}  // namespace
