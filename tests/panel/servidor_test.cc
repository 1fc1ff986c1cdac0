#include "panel/servidor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ayuda/cliente_http.h"
#include "ayuda/esperar.h"
#include "ayuda/panel_prueba.h"
#include "core/util.h"
#include "panel/pagina.h"

namespace {

using ayuda::pedir;
using ayuda::pedirCrudo;
using ayuda::RespuestaHttp;
using nlohmann::json;
using Cabeceras = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kSeisMiB = 6 * 1024 * 1024;

// Un panel con dos rutas de prueba: "/api/eco" devuelve lo que leyó del cuerpo y
// "/api/foto_prueba" falla como la subida de una foto sin id.
class ServidorDelPanel : public ::testing::Test {
 protected:
  ServidorDelPanel() {
    p.panel->ruta("/api/eco",
                  [](const httplib::Request& req, httplib::Response& res, const json& args) {
                    responder(res, 200,
                              {{"args", args},
                               {"id", argTexto(args, "id")},
                               {"nombre", argTexto(args, "nombre")},
                               {"metodo", req.method}});
                    return Error::bien();
                  });
    p.panel->ruta("/api/foto_prueba",
                  [](const httplib::Request&, httplib::Response& res, const json& args) {
                    if (argTexto(args, "id").empty())
                      return Error::fallo("No encontré esa impresora");
                    responder(res, 200, {{"ok", true}});
                    return Error::bien();
                  });
  }

  // Lo que la ruta de eco recibió como argumentos; null si no contestó el eco.
  static json argsDeEco(const RespuestaHttp& r) {
    if (r.status != 200) return nullptr;
    return json::parse(r.cuerpo, nullptr, false).value("args", json());
  }

  ayuda::PanelDePrueba p;
};

void esRespuestaJson(const RespuestaHttp& r) {
  EXPECT_EQ(r.cabecera("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.cabecera("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.cabecera("Cache-Control"), "no-store");
  ASSERT_FALSE(r.cuerpo.empty());
  EXPECT_EQ(r.cuerpo.back(), '\n');
  EXPECT_FALSE(json::parse(r.cuerpo, nullptr, false).is_discarded()) << r.cuerpo;
}

TEST_F(ServidorDelPanel, LaGuardiaDelHostValeParaTodasLasRutas) {
  ASSERT_GT(p.puerto, 0);
  struct Pedido {
    std::string metodo, ruta;
    Cabeceras extra;
  };
  const Pedido pedidos[] = {
      {"GET", "/", {}},
      {"GET", "/auth", {}},
      {"GET", "/camara?id=x", {}},
      {"GET", "/foto/abcdef", {}},
      {"POST", "/api/eco", {{"X-Quobel", "1"}}},
      {"GET", "/nada", {}},
      {"TRACE", "/", {}},
  };
  const char* buenos[] = {"localhost:7317", "localhost", "127.0.0.1:7317", "127.0.0.1",
                          "localhost:1"};
  const char* malos[] = {"LOCALHOST:7317",
                         "[::1]:7317",
                         "localhost:",
                         "ejemplo.com",
                         "localhost.ejemplo.com",
                         "127.0.0.2",
                         "127.0.0.1:80x",
                         "localhost:7317/x",
                         ""};
  for (const Pedido& q : pedidos) {
    for (const char* host : buenos) {
      SCOPED_TRACE(q.metodo + " " + q.ruta + " Host: " + host);
      Cabeceras c = q.extra;
      c.emplace_back("Host", host);
      RespuestaHttp r = pedir(p.puerto, q.metodo, q.ruta, c);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.status, 403) << r.cuerpo;
    }
    for (const char* host : malos) {
      SCOPED_TRACE(q.metodo + " " + q.ruta + " Host: " + host);
      Cabeceras c = q.extra;
      c.emplace_back("Host", host);  // vacío: el pedido va sin Host
      RespuestaHttp r = pedir(p.puerto, q.metodo, q.ruta, c);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.cuerpo, "{\"error\":\"Solo desde esta compu\"}\n");
      esRespuestaJson(r);
    }
  }
}

TEST_F(ServidorDelPanel, CadaRutaContestaLoSuyo) {
  const std::string noExiste = "{\"error\":\"No existe\"}\n";
  const std::string prohibido = "{\"error\":\"Petición no permitida\"}\n";
  const Cabeceras conX = {{"X-Quobel", "1"}};
  struct Caso {
    std::string metodo, ruta;
    Cabeceras cabeceras;
    int status;
    std::string cuerpo;  // vacío: no se compara
  };
  const Caso casos[] = {
      {"POST", "/", {}, 404, noExiste},
      {"PUT", "/", {}, 404, noExiste},
      {"DELETE", "/", {}, 404, noExiste},
      {"OPTIONS", "/", {}, 404, noExiste},
      {"TRACE", "/", {}, 404, noExiste},
      {"POST", "/auth", {}, 404, noExiste},
      {"GET", "/camara/", {}, 404, noExiste},
      {"GET", "/camarax", {}, 404, noExiste},
      {"GET", "/nada", {}, 404, noExiste},
      {"GET", "/api", conX, 404, noExiste},
      {"GET", "/foto", {}, 404, noExiste},
      {"POST", "/api/nada", conX, 404, noExiste},
      {"POST", "/api/eco/", conX, 404, noExiste},
      {"POST", "/api/ECO", conX, 404, noExiste},
      {"POST", "/api/nada", {}, 403, prohibido},
      {"POST", "/api/eco", {}, 403, prohibido},
      {"GET", "/api/eco", {}, 403, prohibido},
      {"GET", "/api/eco", {{"X-Quobel", "true"}}, 403, prohibido},
      {"GET", "/api/eco", {{"X-Quobel", "1 "}}, 200, ""},
      {"GET", "/api/eco", {{"X-Quobel", "01"}}, 403, prohibido},
      {"OPTIONS", "/api/eco", {}, 403, prohibido},
      {"OPTIONS", "/api/eco", conX, 200, ""},
      {"GET", "/api/eco?x=1", conX, 200, ""},
      {"DELETE", "/api/eco", conX, 200, ""},
      {"POST", "/api/foto_prueba", conX, 400, "{\"error\":\"No encontré esa impresora\"}\n"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.metodo + " " + c.ruta);
    RespuestaHttp r = pedir(p.puerto, c.metodo, c.ruta, c.cabeceras);
    EXPECT_EQ(r.status, c.status) << r.cruda.substr(0, 300);
    if (!c.cuerpo.empty()) {
      EXPECT_EQ(r.cuerpo, c.cuerpo);
    }
    esRespuestaJson(r);
  }

  // HEAD en "/" es un 404 (sin cuerpo, como todo HEAD).
  RespuestaHttp head = pedir(p.puerto, "HEAD", "/");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.cabecera("X-Frame-Options"), "DENY");

  // GET a la API con la cabecera se atiende como un POST sin cuerpo.
  RespuestaHttp get = pedir(p.puerto, "GET", "/api/eco", conX);
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(json::parse(get.cuerpo),
            (json{{"args", json::object()}, {"id", ""}, {"nombre", ""}, {"metodo", "GET"}}));
}

TEST_F(ServidorDelPanel, LaPaginaYLaVueltaDelIngreso) {
  std::string pagina = plantillaPagina();
  for (auto [marca, valor] : {std::pair<std::string, std::string>{"{{WEB}}", "http://127.0.0.1:9"},
                              {"{{VERSION}}", "2.7.0"}}) {
    for (size_t i; (i = pagina.find(marca)) != std::string::npos;)
      pagina.replace(i, marca.size(), valor);
  }
  RespuestaHttp r = pedir(p.puerto, "GET", "/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.cabecera("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.cabecera("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.cabecera("Cache-Control"), "no-store");
  EXPECT_EQ(r.cuerpo, pagina);

  std::string entrada;
  for (const char* ruta : {"/auth", "/auth/", "/authx", "/auth?code=1", "/auth/callback#x"}) {
    SCOPED_TRACE(ruta);
    RespuestaHttp a = pedir(p.puerto, "GET", ruta);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.cabecera("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.cabecera("X-Frame-Options"), "DENY");
    if (entrada.empty()) entrada = a.cuerpo;
    EXPECT_EQ(a.cuerpo, entrada);
  }
  for (const char* texto :
       {"<title>quobel</title>", "font:16px system-ui;padding:40px", "Conectando tu cuenta…",
        "No llegó la sesión de Google. Cierra esta pestaña e inténtalo otra vez.", "/api/sesion",
        "\"X-Quobel\": \"1\"", "access_token", "refresh_token", "location.replace(\"/\")"}) {
    EXPECT_NE(entrada.find(texto), std::string::npos) << texto;
  }
  EXPECT_EQ(entrada.find("lang="), std::string::npos);
}

TEST_F(ServidorDelPanel, ElCuerpoEsUnObjetoJsonOCuentaComoVacio) {
  struct Caso {
    std::string cuerpo;
    json args;
  };
  const Caso casos[] = {
      {"", json::object()},
      {"no es json", json::object()},
      {"[1, 2]", json::object()},
      {"null", json::object()},
      {"\"texto\"", json::object()},
      {"{\"id\": \"abc\"", json::object()},
      {"{\"id\": \"abc\"} {\"otro\": 1}", json::object()},
      {"{\"id\": \"\xff\"}", json::object()},
      {"{\"id\": \"abc\", \"n\": [1, {\"a\": null}]}",
       {{"id", "abc"}, {"n", {1, {{"a", nullptr}}}}}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.cuerpo);
    RespuestaHttp r = p.api("/api/eco", c.cuerpo);
    EXPECT_EQ(argsDeEco(r), c.args) << r.cruda.substr(0, 300);
  }
}

TEST_F(ServidorDelPanel, LosArgumentosSeLeenComoTexto) {
  struct Caso {
    std::string valor;  // JSON del miembro "id"
    std::string texto;
  };
  const Caso casos[] = {
      {"123456", "123456"}, {"1234567", "1.234567e+06"},
      {"7125", "7125"},     {"7125.0", "7125"},
      {"1.5", "1.5"},       {"1e6", "1e+06"},
      {"0.00001", "1e-05"}, {"-0.5", "-0.5"},
      {"true", "true"},     {"false", "false"},
      {"null", ""},         {"\"  con espacios \\t\"", "con espacios"},
      {"\"\"", ""},         {"\"ñandú\"", "ñandú"},
      {"[1, 2]", ""},       {"{\"a\": [\"b\"]}", ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.valor);
    RespuestaHttp r = p.api("/api/eco", "{\"id\": " + c.valor + "}");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.cuerpo)["id"], c.texto);
    // Lo mismo sin pasar por la red.
    EXPECT_EQ(argTexto(json::parse("{\"id\": " + c.valor + "}"), "id"), c.texto);
  }
  // Un miembro que falta es texto vacío; las contraseñas se leen sin recortar.
  json args = json::parse(R"({"pass": "  clave  "})");
  EXPECT_EQ(argTexto(args, "id"), "");
  EXPECT_EQ(argTexto(args, "pass"), "clave");
  EXPECT_EQ(argCrudo(args, "pass"), "  clave  ");
  EXPECT_EQ(argTexto(json::array({1}), "id"), "");
}

// 20 000 listas anidadas en 40 KB terminaban el proceso: se rechazan sin leerlas, y lo poco
// anidado se sigue leyendo (las listas donde va texto, como texto vacío).
TEST_F(ServidorDelPanel, UnCuerpoMuyAnidadoSeRechaza) {
  const std::string hondo =
      "{\"id\": \"p1\", \"nombre\": " + std::string(20000, '[') + std::string(20000, ']') + "}";
  RespuestaHttp r = p.api("/api/eco", hondo);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.cuerpo)["error"], "El pedido trae datos anidados de más");
  // Los corchetes dentro de un texto no cuentan.
  RespuestaHttp enTexto =
      p.api("/api/eco", "{\"id\": \"" + std::string(100, '[') + "\\\"\", \"nombre\": [[1]]}");
  ASSERT_EQ(enTexto.status, 200) << enTexto.cuerpo;
  EXPECT_EQ(json::parse(enTexto.cuerpo)["id"], std::string(100, '[') + "\"");
  EXPECT_EQ(json::parse(enTexto.cuerpo)["nombre"], "");
  EXPECT_EQ(profundidadJson("{\"a\": [{}], \"b\": \"]]]\"}"), 3);
  EXPECT_EQ(profundidadJson("]]]][[["), 3);
}

TEST_F(ServidorDelPanel, UnCuerpoDeMasDeSeisMiBSeCortaYCuentaComoVacio) {
  auto conRelleno = [](size_t total) {
    const std::string inicio = "{\"id\": \"p1\", \"relleno\": \"";
    const std::string fin = "\"}";
    return inicio + std::string(total - inicio.size() - fin.size(), 'x') + fin;
  };
  // Justo 6 MiB se lee entero.
  RespuestaHttp justo = p.api("/api/foto_prueba", conRelleno(kSeisMiB));
  EXPECT_EQ(justo.status, 200) << justo.cuerpo;

  // Un byte más se corta, no se entiende y el manejador avisa lo que le falta.
  RespuestaHttp largo = p.api("/api/foto_prueba", conRelleno(kSeisMiB + 1));
  EXPECT_EQ(largo.status, 400);
  EXPECT_EQ(largo.cuerpo, "{\"error\":\"No encontré esa impresora\"}\n");

  // Más grande, en una conexión que pide seguir abierta como la de un navegador: contesta y
  // cierra sin leer el resto (si no, httplib lo tomaría como el pedido siguiente y lo juntaría
  // en memoria buscando un fin de línea, hasta vencer su plazo de lectura de 10 s).
  RespuestaHttp enorme =
      pedir(p.puerto, "POST", "/api/foto_prueba", {{"X-Quobel", "1"}, {"Connection", "keep-alive"}},
            conRelleno(kSeisMiB + 2 * 1024 * 1024), std::chrono::seconds(8));
  EXPECT_EQ(enorme.status, 400);
  EXPECT_TRUE(enorme.cerrada);

  // Lo mismo con un cuerpo que nadie pidió leer (una ruta que no es de la API).
  RespuestaHttp ajeno = pedir(p.puerto, "POST", "/", {{"Connection", "keep-alive"}},
                              std::string(2 * 1024 * 1024, 'x'), std::chrono::seconds(8));
  EXPECT_EQ(ajeno.status, 404);
  EXPECT_TRUE(ajeno.cerrada);

  // El servidor sigue atendiendo.
  EXPECT_EQ(p.api("/api/foto_prueba", R"({"id": "p1"})").status, 200);
}

TEST_F(ServidorDelPanel, CuerposSinLargoPorTrozosYMultipart) {
  const std::string host = "Host: localhost:" + std::to_string(p.puerto) + "\r\n";
  // Sin Content-Length el cuerpo está vacío: se contesta enseguida, sin esperar a que el
  // cliente cierre (el servidor esperaría 10 s y este plazo es de 8).
  RespuestaHttp sinLargo =
      pedirCrudo(p.puerto, "POST /api/eco HTTP/1.1\r\n" + host + "X-Quobel: 1\r\n\r\n",
                 std::chrono::seconds(8));
  EXPECT_EQ(argsDeEco(sinLargo), json::object()) << sinLargo.cruda;

  RespuestaHttp trozos = pedirCrudo(p.puerto,
                                    "POST /api/eco HTTP/1.1\r\n" + host +
                                        "X-Quobel: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        "6\r\n{\"id\":\r\n7\r\n \"abc\"}\r\n0\r\n\r\n",
                                    std::chrono::seconds(5));
  EXPECT_EQ(argsDeEco(trozos), (json{{"id", "abc"}})) << trozos.cruda;

  const std::string partes =
      "--XX\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\np1\r\n--XX--\r\n";
  RespuestaHttp multipart =
      pedir(p.puerto, "POST", "/api/eco",
            {{"X-Quobel", "1"}, {"Content-Type", "multipart/form-data; boundary=XX"}}, partes,
            std::chrono::seconds(5));
  EXPECT_EQ(argsDeEco(multipart), json::object()) << multipart.cruda;
}

TEST_F(ServidorDelPanel, UnManejadorLentoNoTrabaALosDemas) {
  struct Compuerta {
    std::mutex mu;
    std::condition_variable cv;
    bool abierta = false;
    int esperando = 0;
  };
  auto c = std::make_shared<Compuerta>();
  p.panel->ruta("/api/lento", [c](const httplib::Request&, httplib::Response& res, const json&) {
    std::unique_lock<std::mutex> l(c->mu);
    ++c->esperando;
    c->cv.notify_all();
    c->cv.wait(l, [&] { return c->abierta; });
    responder(res, 200, json::object());
    return Error::bien();
  });
  auto abrir = [c] {
    std::lock_guard<std::mutex> l(c->mu);
    c->abierta = true;
    c->cv.notify_all();
  };
  // Más pedidos colgados que los hilos de una cola fija de httplib.
  constexpr int kLentos = 12;
  std::vector<std::thread> lentos;
  std::atomic<int> bien{0};
  for (int i = 0; i < kLentos; ++i) {
    lentos.emplace_back([&] {
      if (p.api("/api/lento").status == 200) ++bien;
    });
  }
  bool todos = ayuda::esperarQue([&] {
    std::lock_guard<std::mutex> l(c->mu);
    return c->esperando == kLentos;
  });
  RespuestaHttp eco = todos ? pedir(p.puerto, "POST", "/api/eco", {{"X-Quobel", "1"}}, "{}",
                                    std::chrono::seconds(5))
                            : RespuestaHttp{};
  abrir();
  for (std::thread& t : lentos) t.join();
  EXPECT_TRUE(todos);
  EXPECT_EQ(eco.status, 200);
  EXPECT_EQ(bien, kLentos);
}

TEST(Responder, TextoTalCualYJsonConSalto) {
  httplib::Response texto;
  responder(texto, 200, "hola", "text/plain; charset=utf-8");
  EXPECT_EQ(texto.body, "hola");
  EXPECT_EQ(texto.get_header_value("Content-Type"), "text/plain; charset=utf-8");

  httplib::Response objeto;
  responder(objeto, 201, {{"b", 1}, {"a", "ñ"}});
  EXPECT_EQ(objeto.status, 201);
  EXPECT_EQ(objeto.body, "{\"a\":\"ñ\",\"b\":1}\n");
  EXPECT_EQ(objeto.get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(objeto.get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(objeto.get_header_value("X-Frame-Options"), "DENY");

  // Un texto que no es UTF-8 válido sale igual, con el carácter de reemplazo.
  httplib::Response raro;
  responder(raro, 200, {{"nombre", "a\xff"}});
  EXPECT_EQ(raro.body, "{\"nombre\":\"a\xEF\xBF\xBD\"}\n");
}

TEST(Responder, NombresDeLosTiposDeImpresora) {
  const std::pair<const char*, const char*> esperados[] = {{"klipper", "Klipper (Moonraker)"},
                                                           {"octoprint", "OctoPrint"},
                                                           {"prusalink", "PrusaLink (Prusa)"},
                                                           {"bambu", "Bambu Lab (LAN)"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(tiposImpresora[i].valor, esperados[i].first);
    EXPECT_STREQ(tiposImpresora[i].nombre, esperados[i].second);
    EXPECT_EQ(tipoNombre(esperados[i].first), esperados[i].second);
  }
  EXPECT_EQ(tipoNombre("repetier"), "repetier");
  EXPECT_EQ(tipoNombre(""), "");
}

TEST(Escucha, UnSegundoPanelNoComparteElPuerto) {
  ayuda::PanelDePrueba primero;
  ASSERT_GT(primero.puerto, 0);
  ayuda::PanelDePrueba segundo("", true, primero.puerto);
  EXPECT_EQ(segundo.puerto, 0);
  EXPECT_EQ(pedir(primero.puerto, "GET", "/").status, 200);
}

}  // namespace
