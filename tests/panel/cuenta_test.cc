// La cuenta y la lista de impresoras por el panel: entrar, salir, agregar con prueba de conexión,
// editar y quitar, contra la nube y las impresoras simuladas.
#include <sys/mount.h>

#include <fstream>
#include <set>

#include "core/util.h"
#include "mesa.h"
#include "photos/fotos.h"

namespace {

using mesa::Contestado;
using mesa::json;
using mesa::Mesa;

// Un tmpfs chico montado sobre una carpeta, que se desmonta pase lo que pase. Como root los
// permisos no cuentan: el disco lleno y el montaje de solo lectura son las fallas de verdad.
class Tmpfs {
 public:
  explicit Tmpfs(std::string carpeta) : carpeta_(std::move(carpeta)) {
    montado_ = ::mount("tmpfs", carpeta_.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~Tmpfs() {
    if (montado_) ::umount2(carpeta_.c_str(), MNT_DETACH);
  }
  bool montado() const { return montado_; }
  bool soloLectura(bool si) {
    return ::mount("tmpfs", carpeta_.c_str(), "tmpfs", MS_REMOUNT | (si ? MS_RDONLY : 0),
                   "size=256k") == 0;
  }
  // Llena el disco con un archivo de relleno.
  void llenar() {
    std::ofstream f(carpeta_ + "/relleno", std::ios::binary);
    const std::string trozo(4096, 'x');
    for (int i = 0; i < 1000 && f.write(trozo.data(), trozo.size()) && f.flush(); ++i) {
    }
  }

 private:
  std::string carpeta_;
  bool montado_ = false;
};

int lineasConTexto(const std::string& texto) {
  int n = 0;
  for (const std::string& l : logLineas()) n += l.find(texto) != std::string::npos;
  return n;
}

TEST(LimpiarHost, QuitaEsquemaEnMinusculasYRuta) {
  struct Caso {
    const char* escrito;
    const char* limpio;
  };
  const Caso casos[] = {
      {"http://192.168.1.50:7125/", "192.168.1.50:7125"},
      {"https://impresora.local/api/printer?x=1", "impresora.local"},
      {"192.168.1.50", "192.168.1.50"},
      // Un esquema en mayúsculas no se quita: queda lo que hay antes de la primera "/".
      {"HTTP://192.168.1.50", "HTTP:"},
      {"http://", ""},
      {"/solo/ruta", ""},
      {"", ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.escrito);
    EXPECT_EQ(limpiarHost(c.escrito), c.limpio);
  }
}

TEST(ImpresoraNueva, ArmaElRegistro) {
  Resultado<Printer> k = impresoraNueva(json{{"host", " http://192.168.1.50:7125/ "},
                                             {"tipo", "klipper"},
                                             {"nombre", ""},
                                             {"modelo", "torre"},
                                             {"pass", " con espacios "},
                                             {"equipo", std::string(100, 'x')}});
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(k.valor().host, "192.168.1.50");
  EXPECT_EQ(k.valor().port, 7125);
  EXPECT_EQ(k.valor().nombre, "Impresora");
  EXPECT_EQ(k.valor().modelo, "");  // al agregar, una forma desconocida se descarta sin error
  EXPECT_EQ(k.valor().pass, " con espacios ");
  EXPECT_EQ(k.valor().equipo, std::string(60, 'x'));
  EXPECT_EQ(k.valor().id.size(), 36u);

  Resultado<Printer> b = impresoraNueva(json{{"host", "192.168.1.60:8883"},
                                             {"tipo", "bambu"},
                                             {"nombre", 123456},
                                             {"key", "12345678"},
                                             {"serial", "01S00A000000000"},
                                             {"modelo", "mini"}});
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.valor().host, "192.168.1.60:8883");  // Bambu queda como se escribió
  EXPECT_EQ(b.valor().port, 0);
  EXPECT_EQ(b.valor().nombre, "123456");
  EXPECT_EQ(b.valor().modelo, "mini");
  EXPECT_NE(b.valor().id, k.valor().id);

  // Al agregar, el mismo tope de 40 caracteres (no bytes) que al editar.
  const std::string cuarenta = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "ñ";
    return s;
  }();
  json base = {{"host", "192.0.2.50"}, {"tipo", "klipper"}};
  base["nombre"] = cuarenta;
  EXPECT_TRUE(impresoraNueva(base).ok());
  base["nombre"] = cuarenta + "x";
  Resultado<Printer> largo = impresoraNueva(base);
  ASSERT_FALSE(largo.ok());
  EXPECT_EQ(largo.error(), "El nombre es muy largo (máximo 40)");

  // 59 "x" y una "é" de dos bytes: cortar en 60 partiría la letra, así que se queda afuera.
  Resultado<Printer> e = impresoraNueva(
      json{{"host", "h"}, {"tipo", "octoprint"}, {"equipo", std::string(59, 'x') + "éabc"}});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.valor().equipo, std::string(59, 'x'));

  // Un puerto que no cabe en un número no se separa.
  Resultado<Printer> g =
      impresoraNueva(json{{"host", "h:99999999999999999999999"}, {"tipo", "octoprint"}});
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.valor().host, "h:99999999999999999999999");
}

TEST(ImpresoraNueva, ReglasEnOrden) {
  struct Caso {
    json args;
    const char* error;
  };
  const Caso casos[] = {
      {{{"tipo", "Klipper"}, {"host", "h"}}, "Tipo de impresora no válido"},
      {{{"host", ""}}, "Tipo de impresora no válido"},
      {{{"tipo", "klipper"}, {"host", "  "}}, "Falta la IP"},
      {{{"tipo", "octoprint"}, {"host", "http:///x"}}, "Falta la IP"},
      {{{"tipo", "bambu"}, {"host", ""}}, "Falta la IP"},
      {{{"tipo", "bambu"}, {"host", "h"}, {"serial", "S"}},
       "Para Bambu falta el código de acceso o el número de serie"},
      {{{"tipo", "bambu"}, {"host", "h"}, {"key", "K"}, {"serial", " "}},
       "Para Bambu falta el código de acceso o el número de serie"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.args.dump());
    Resultado<Printer> r = impresoraNueva(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(Mesa, EntrarConClaveYSalirDeLaCuenta) {
  Contestado mal = api("/api/login", {{"email", kCorreo}, {"password", "otra"}});
  EXPECT_EQ(mal.status, 400);
  EXPECT_EQ(mal.error(), "Invalid login credentials");
  // La clave se manda como vino: recortada ya no es la de la cuenta.
  Contestado recortada =
      api("/api/login", {{"email", kCorreo}, {"password", "clave con espacios"}});
  EXPECT_EQ(recortada.status, 400);
  EXPECT_TRUE(estado()["user"].is_null());
  EXPECT_FALSE(puente->ctx.sesion());

  Contestado bien =
      api("/api/login", {{"email", std::string(" ") + kCorreo}, {"password", kClave}});
  ASSERT_EQ(bien.status, 200) << bien.cuerpo;
  EXPECT_EQ(bien.cuerpo, json({{"ok", 1}}));
  EXPECT_TRUE(mesa::enRegistro(std::string("Entraste como ") + kCorreo));
  json e = estado();
  EXPECT_EQ(e["user"], json({{"id", usuario.id}, {"email", kCorreo}}));
  EXPECT_NE(ayuda::leerArchivo(carpeta / "config.json").find(usuario.id), std::string::npos);

  const size_t antes = nube.peticiones().size();
  Contestado fuera = api("/api/logout");
  EXPECT_EQ(fuera.cuerpo, json({{"ok", 1}}));
  EXPECT_TRUE(estado()["user"].is_null());
  EXPECT_EQ(json::parse(ayuda::leerArchivo(carpeta / "config.json"))["session"], nullptr);
  EXPECT_EQ(nube.peticiones().size(), antes);  // salir no avisa a la nube
  EXPECT_EQ(api("/api/logout").status, 200);   // dos veces tampoco falla
}

TEST_F(Mesa, EntrarConGoogle) {
  const std::string url = estado()["googleUrl"];
  const std::string base = nube.url();
  ASSERT_EQ(url.rfind(base, 0), 0u) << url;
  // La página de la nube vuelve al panel con las fichas en el fragmento, como la de Google.
  ayuda::RespuestaHttp r = ayuda::pedir(nube.puerto(), "GET", url.substr(base.size()),
                                        {{"Host", "127.0.0.1:" + std::to_string(nube.puerto())}});
  ASSERT_EQ(r.status, 302) << r.cruda;
  const std::string destino = r.cabecera("Location");
  const std::string auth = "http://localhost:" + std::to_string(puerto) + "/auth?sello=";
  ASSERT_EQ(destino.rfind(auth, 0), 0u) << destino;
  const size_t almohadilla = destino.find('#');
  ASSERT_NE(almohadilla, std::string::npos);
  const std::string sello = destino.substr(auth.size(), almohadilla - auth.size());
  EXPECT_EQ(sello.size(), 64u);
  // Mientras no se use, el enlace es el mismo en cada vuelta del estado.
  EXPECT_EQ(estado()["googleUrl"], url);
  std::map<std::string, std::string> frag;
  std::string resto = destino.substr(almohadilla + 1);
  for (size_t i = 0; i <= resto.size();) {
    size_t y = resto.find('&', i);
    if (y == std::string::npos) y = resto.size();
    std::string par = resto.substr(i, y - i);
    size_t igual = par.find('=');
    if (igual != std::string::npos) frag[par.substr(0, igual)] = par.substr(igual + 1);
    i = y + 1;
  }
  const json fichas = {{"access_token", frag["access_token"]},
                       {"refresh_token", frag["refresh_token"]}};
  auto con = [](json args, const std::string& s) {
    args["sello"] = s;
    return args;
  };

  Contestado mala =
      api("/api/sesion",
          {{"access_token", "no-es-una-ficha"}, {"refresh_token", "x"}, {"sello", sello}});
  EXPECT_EQ(mala.status, 400);
  EXPECT_EQ(mala.error(), "La sesión de Google no es válida");
  EXPECT_FALSE(puente->ctx.sesion());
  // El sello se gastó con el intento fallido: el enlace nuevo lleva otro.
  const std::string url2 = estado()["googleUrl"];
  EXPECT_NE(url2, url);
  const std::string sello2 = url2.substr(url2.rfind("%3D") + 3);

  Contestado c = api("/api/sesion", con(fichas, sello2));
  ASSERT_EQ(c.status, 200) << c.cuerpo;
  EXPECT_EQ(c.cuerpo, json({{"ok", 1}}));
  EXPECT_TRUE(mesa::enRegistro(std::string("Entraste con Google como ") + kCorreo));
  EXPECT_EQ(estado()["user"]["email"], kCorreo);
  EXPECT_EQ(puente->ctx.sesion()->refresh_token, frag["refresh_token"]);
}

// Un enlace a "/auth" armado por otro (en un correo, en cualquier página) trae fichas válidas de
// otra cuenta: sin el sello de este panel no se entra, y un sello ya usado no sirve otra vez.
TEST_F(Mesa, EntrarConGoogleSinElSelloDelPanelSeRechaza) {
  const std::string url = estado()["googleUrl"];
  ayuda::RespuestaHttp r = ayuda::pedir(nube.puerto(), "GET", url.substr(nube.url().size()),
                                        {{"Host", "127.0.0.1:" + std::to_string(nube.puerto())}});
  ASSERT_EQ(r.status, 302) << r.cruda;
  const std::string destino = r.cabecera("Location");
  const size_t a = destino.find("access_token=") + 13;
  const size_t b = destino.find("refresh_token=") + 14;
  const std::string access = destino.substr(a, destino.find('&', a) - a);
  const std::string refresh = destino.substr(b, destino.find('&', b) - b);
  const std::string sello =
      destino.substr(destino.find("sello=") + 6, destino.find('#') - destino.find("sello=") - 6);
  const std::string kFrase =
      "Este inicio con Google no empezó en este panel. Vuelve a entrar con el botón de Google.";
  for (const json& sinSello :
       {json{{"access_token", access}, {"refresh_token", refresh}},
        json{{"access_token", access}, {"refresh_token", refresh}, {"sello", ""}},
        json{{"access_token", access}, {"refresh_token", refresh}, {"sello", sello + "0"}},
        json{{"access_token", access}, {"refresh_token", refresh}, {"sello", json::array()}}}) {
    SCOPED_TRACE(sinSello.dump());
    (void)estado();  // la página pide el estado: hay un sello vigente que no es el que llega
    Contestado c = api("/api/sesion", sinSello);
    EXPECT_EQ(c.status, 400);
    EXPECT_EQ(c.error(), kFrase);
    EXPECT_FALSE(puente->ctx.sesion());
  }

  // Un sello bueno sirve una sola vez.
  const std::string url2 = estado()["googleUrl"];
  const std::string sello2 = url2.substr(url2.rfind("%3D") + 3);
  json args = {{"access_token", access}, {"refresh_token", refresh}, {"sello", sello2}};
  ASSERT_EQ(api("/api/sesion", args).status, 200);
  ASSERT_EQ(api("/api/logout").status, 200);
  Contestado otra = api("/api/sesion", args);
  EXPECT_EQ(otra.status, 400);
  EXPECT_EQ(otra.error(), kFrase);
  EXPECT_FALSE(puente->ctx.sesion());
}

TEST_F(Mesa, AgregarCadaTipoProbandoLaConexion) {
  struct Caso {
    const char* tipo;
    const char* nombre;
    const char* etiqueta;
  };
  const Caso casos[] = {{"klipper", "Voron del fondo", "Klipper (Moonraker)"},
                        {"octoprint", "Ender con Pi", "OctoPrint"},
                        {"prusalink", "MK4 ñandú", "PrusaLink (Prusa)"}};
  std::vector<std::string> ids;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.tipo);
    sim::Impresora& s = simulador(c.tipo);
    if (std::string(c.tipo) == "octoprint") s.apiKey("clave-octo");
    if (auto* pl = dynamic_cast<sim::PrusaLink*>(&s)) {
      sim::Digest d;
      d.clave = "clave prusa ";
      pl->digest(d);
    }
    json args = argumentosDe(s, c.nombre);
    args["modelo"] = "caja";
    args["equipo"] = "Maquina de prueba";
    Contestado r = api("/api/agregar", args);
    ASSERT_EQ(r.status, 200) << r.cuerpo;
    EXPECT_EQ(r.cuerpo, json({{"ok", 1}, {"estado", "libre"}}));
    EXPECT_FALSE(s.recibidas().empty());  // la prueba fue a la impresora
    EXPECT_TRUE(
        mesa::enRegistro(std::string("Impresora agregada: ") + c.nombre + " (" + c.etiqueta + ")"));

    std::vector<Printer> ps = puente->ctx.printers();
    ASSERT_EQ(ps.size(), ids.size() + 1);
    const Printer& p = ps.back();  // al final de la lista
    ids.push_back(p.id);
    EXPECT_EQ(p.nombre, c.nombre);
    EXPECT_EQ(p.tipo, c.tipo);
    EXPECT_EQ(p.host, "127.0.0.1");
    EXPECT_EQ(p.port, s.port());
    EXPECT_EQ(p.modelo, "caja");
    EXPECT_EQ(p.equipo, "Maquina de prueba");
    Printer esperado = s.impresora(p.id, c.nombre);
    EXPECT_EQ(p.key, esperado.key);
    EXPECT_EQ(p.user, esperado.user);
    EXPECT_EQ(p.pass, esperado.pass);
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  // Lo agregado queda en el archivo.
  json cfg = json::parse(ayuda::leerArchivo(carpeta / "config.json"));
  ASSERT_EQ(cfg["printers"].size(), 3u);
  EXPECT_EQ(cfg["printers"][2]["id"], ids[2]);
}

TEST_F(Mesa, AgregarQueFallaNoGuardaNada) {
  sim::Impresora& apagada = simulador("klipper");
  ASSERT_TRUE(apagada.rechazar(true));
  sim::Impresora& otraClave = simulador("octoprint");
  otraClave.apiKey("la-buena");
  sim::Impresora& muda = simulador("klipper");
  muda.colgar(true);
  limitePrueba(std::chrono::milliseconds(300));

  json sinClave = argumentosDe(otraClave, "Con otra clave");
  sinClave["key"] = "la-mala";
  struct Caso {
    const char* que;
    json args;
    std::string error;  // vacío: cualquier frase del driver
  };
  const Caso casos[] = {
      {"apagada", argumentosDe(apagada, "Apagada"), ""},
      {"otra clave", sinClave, ""},
      {"no contesta", argumentosDe(muda, "Muda"), "La prueba tardó demasiado"},
      {"tipo", json{{"host", "h"}, {"tipo", "marlin"}}, "Tipo de impresora no válido"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    Contestado r = api("/api/agregar", c.args);
    EXPECT_EQ(r.status, 400);
    if (c.error.empty()) {
      EXPECT_FALSE(r.error().empty());
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_TRUE(puente->ctx.printers().empty());
  EXPECT_FALSE(ayuda::existe(carpeta / "config.json"));
  muda.colgar(false);  // la consulta que quedó corriendo termina ya
}

TEST_F(Mesa, AgregarBambu) {
  Contestado falta = api("/api/agregar", {{"host", "127.0.0.1:8883"}, {"tipo", "bambu"}});
  EXPECT_EQ(falta.error(), "Para Bambu falta el código de acceso o el número de serie");
  // Pasa las reglas y la prueba va por MQTT: sin nada escuchando, falla con la frase de Bambu.
  Contestado r = api("/api/agregar", {{"host", "127.0.0.1"},
                                      {"tipo", "bambu"},
                                      {"key", "12345678"},
                                      {"serial", "01S00A000000000"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(),
            "No se pudo conectar a la Bambu en 127.0.0.1: revisa la IP y que tenga Modo LAN "
            "activado");
  EXPECT_TRUE(puente->ctx.printers().empty());
}

TEST_F(Mesa, Editar) {
  sim::Impresora& s = simulador("klipper");
  const std::string id = agregar(s, "Original");
  ASSERT_FALSE(id.empty());
  const std::string cuarenta = [] {
    std::string r;
    for (int i = 0; i < 40; ++i) r += "á";
    return r;
  }();
  struct Caso {
    const char* que;
    json args;
    const char* error;  // vacío: sale bien
    const char* nombre;
    const char* modelo;
  };
  const Caso casos[] = {
      {"40 letras con acento", {{"id", id}, {"nombre", cuarenta}}, "", cuarenta.c_str(), ""},
      {"41",
       {{"id", id}, {"nombre", cuarenta + "é"}},
       "El nombre es muy largo (máximo 40)",
       cuarenta.c_str(),
       ""},
      {"forma", {{"id", id}, {"modelo", "mini"}}, "", cuarenta.c_str(), "mini"},
      {"forma desconocida",
       {{"id", id}, {"nombre", "X"}, {"modelo", "torre"}},
       "Modelo no válido",
       cuarenta.c_str(),
       "mini"},
      {"nombre recortado", {{"id", id}, {"nombre", "  Voron 2.4  "}}, "", "Voron 2.4", "mini"},
      {"vacíos no cambian nada",
       {{"id", id}, {"nombre", ""}, {"modelo", ""}},
       "",
       "Voron 2.4",
       "mini"},
      {"otra impresora",
       {{"id", "no-existe"}, {"nombre", "Y"}},
       "No encontré esa impresora",
       "Voron 2.4",
       "mini"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    Contestado r = api("/api/editar", c.args);
    if (*c.error == '\0') {
      EXPECT_EQ(r.status, 200) << r.cuerpo;
      EXPECT_EQ(r.cuerpo, json({{"ok", 1}}));
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.error(), c.error);
    }
    std::optional<Printer> p = impresora(id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->nombre, c.nombre);
    EXPECT_EQ(p->modelo, c.modelo);
  }
  json cfg = json::parse(ayuda::leerArchivo(carpeta / "config.json"));
  EXPECT_EQ(cfg["printers"][0]["nombre"], "Voron 2.4");
}

TEST_F(Mesa, QuitarSinSesionNoTocaLaNube) {
  sim::Impresora& s1 = simulador("klipper");
  sim::Impresora& s2 = simulador("octoprint");
  sim::Impresora& s3 = simulador("prusalink");
  const std::string a = agregar(s1, "Primera");
  const std::string b = agregar(s2, "Segunda");
  const std::string c = agregar(s3, "Tercera");
  ASSERT_FALSE(a.empty());
  {
    std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
    Config& cfg = puente->ctx.cfg;
    cfg.uso.emplace();
    (*cfg.uso)[a].trabajos = 3;
    (*cfg.uso)[b].trabajos = 1;
    cfg.camas[a] = "ocupada";
    cfg.camaPed[a] = {"pedido-1"};
  }
  std::string png("\x89PNG\r\n\x1A\n", 8);
  png.resize(300, 'p');
  ASSERT_EQ(api("/api/foto", {{"id", a}, {"data", "data:image/png;base64," + base64(png)}}).status,
            200);
  ASSERT_TRUE(ayuda::existe(carpeta / ("fotos/" + a)));
  // Las filas de la nube de las tres, como las deja el ciclo.
  for (const std::string& id : {a, b, c})
    nube.insertar("impresoras", json{{"id", id}, {"nombre", id}}, usuario.id);

  Contestado r = api("/api/quitar", {{"id", a}});
  EXPECT_EQ(r.cuerpo, json({{"ok", 1}}));
  std::vector<Printer> ps = puente->ctx.printers();
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].id, b);  // las demás conservan su orden
  EXPECT_EQ(ps[1].id, c);
  EXPECT_FALSE(ayuda::existe(carpeta / ("fotos/" + a)));
  json cfg = json::parse(ayuda::leerArchivo(carpeta / "config.json"));
  EXPECT_FALSE(cfg["uso"].contains(a));
  EXPECT_TRUE(cfg["uso"].contains(b));
  EXPECT_EQ(cfg["camas"][a], "ocupada");  // cama y pedidos que esperan quedan
  EXPECT_EQ(cfg["camaPed"][a], json({"pedido-1"}));
  EXPECT_EQ(api("/api/quitar", {{"id", "no-existe"}}).cuerpo, json({{"ok", 1}}));

  // Con sesión se borra la fila; la de la impresora quitada sin sesión queda para siempre.
  entrar();
  EXPECT_EQ(api("/api/quitar", {{"id", b}}).status, 200);
  EXPECT_TRUE(ayuda::esperarQue([&] { return !nube.fila("impresoras", b); }));
  EXPECT_TRUE(nube.fila("impresoras", a));
  EXPECT_TRUE(nube.fila("impresoras", c));
  EXPECT_EQ(nube.contar([&](const sim::PeticionNube& p) {
    return p.metodo == "DELETE" && p.consulta.find(a) != std::string::npos;
  }),
            0);
}

TEST_F(Mesa, SalirContestaAntesDeTerminar) {
  const auto pedido = std::chrono::steady_clock::now();
  Contestado r = api("/api/salir");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.cuerpo, json({{"ok", 1}}));
  ASSERT_TRUE(ayuda::esperarQue([&] { return !salidasHechas().empty(); }));
  std::vector<Salida> s = salidasHechas();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].codigo, 0);
  EXPECT_GE(s[0].cuando - pedido, std::chrono::milliseconds(300));
}

// Con la carpeta de datos de solo lectura o llena, las llamadas que guardan lo dicen en lugar de
// contestar "ok" y perder todo al reiniciar; el registro lo dice una vez por motivo.
TEST_F(Mesa, UnGuardadoFallidoSeDice) {
  sim::Impresora& s = simulador("klipper");
  Tmpfs disco(carpeta.ruta());
  if (!disco.montado()) GTEST_SKIP() << "montar un tmpfs pide ser root";

  ASSERT_TRUE(disco.soloLectura(true));
  const std::string soloLectura =
      "No se pudo guardar la configuración: la carpeta de datos es de solo lectura";
  const int antes = lineasConTexto(soloLectura);
  Contestado agregada = api("/api/agregar", argumentosDe(s, "Voron"));
  EXPECT_EQ(agregada.status, 400);
  EXPECT_EQ(agregada.error(), soloLectura);
  Contestado entrada = api("/api/login", {{"email", kCorreo}, {"password", kClave}});
  EXPECT_EQ(entrada.status, 400);
  EXPECT_EQ(entrada.error(), soloLectura);
  const std::string id = puente->ctx.printers().at(0).id;
  Contestado editada = api("/api/editar", {{"id", id}, {"nombre", "Otra"}});
  EXPECT_EQ(editada.error(), soloLectura);
  EXPECT_EQ(lineasConTexto(soloLectura), antes + 1);

  ASSERT_TRUE(disco.soloLectura(false));
  disco.llenar();
  Contestado fuera = api("/api/logout");
  EXPECT_EQ(fuera.status, 400);
  EXPECT_EQ(fuera.error(), "No se pudo guardar la configuración: el disco está lleno");
  EXPECT_TRUE(mesa::enRegistro("No se pudo guardar la configuración: el disco está lleno"));
  EXPECT_FALSE(ayuda::existe(carpeta / "config.json"));
}

}  // namespace
