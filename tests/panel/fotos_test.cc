// Fotos de impresora por HTTP real contra el panel dentro del proceso.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/ajustes.h"
#include "core/util.h"
#include "loop/puente.h"
#include "panel/servidor.h"
#include "photos/fotos.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kID = "imp-000001";
const std::string_view kPNG("\x89PNG\r\n\x1A\n", 8);
const std::string_view kJPEG("\xFF\xD8\xFF\xE0", 4);

std::string imagen(std::string_view firma, size_t n, char relleno) {
  std::string s(firma);
  s.resize(n, relleno);
  return s;
}

std::string leer(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::set<std::string> archivos(const std::string& dir) {
  std::set<std::string> r;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) r.insert(e.path().filename().string());
  return r;
}

class PanelFotos : public ::testing::Test {
 protected:
  void SetUp() override {
    char plantilla[] = "/tmp/quobel-panel-fotos-XXXXXX";
    ASSERT_NE(mkdtemp(plantilla), nullptr);
    dir_ = plantilla;
    Ajustes aj = ajustesCon(dir_);
    aj.panelPort = 0;
    puente_ = std::make_unique<Puente>(aj);
    // Los ids raros están configurados a propósito: ni así nombran un archivo.
    for (const char* id : {kID, "abcde", "abc.de1", "../secreto", "fotos/imp-000001"}) {
      Printer p;
      p.id = id;
      p.nombre = id;
      std::lock_guard<std::mutex> l(puente_->ctx.cfgMu);
      puente_->ctx.cfg.printers.push_back(p);
    }
    panel_ = std::make_unique<Panel>(*puente_);
    registrarRutas(*panel_);
    int puerto = panel_->escuchar();
    ASSERT_GT(puerto, 0);
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", puerto);
    cli_->set_read_timeout(30, 0);
    cli_->set_write_timeout(30, 0);
  }
  void TearDown() override {
    cli_.reset();
    panel_.reset();
    puente_.reset();
    fs::remove_all(dir_);
  }

  httplib::Result api(const std::string& ruta, const std::string& cuerpo) {
    return cli_->Post(ruta.c_str(), {{"Host", "localhost"}, {"X-Quobel", "1"}}, cuerpo,
                      "application/json");
  }
  // La respuesta de /api/foto: "" si fue {"ok":1}, si no el texto del error.
  std::string subir(const std::string& id, const std::string& data) {
    auto r = api("/api/foto", json{{"id", id}, {"data", data}}.dump());
    if (!r) return "sin respuesta";
    json j = json::parse(r->body, nullptr, false);
    if (r->status == 200 && j == json{{"ok", 1}}) return "";
    EXPECT_EQ(r->status, 400) << r->body;
    return j.value("error", r->body);
  }
  httplib::Result foto(const std::string& id, httplib::Headers extra = {}) {
    extra.emplace("Host", "localhost");
    return cli_->Get(("/foto/" + id).c_str(), extra);
  }
  std::string carpeta() const { return dir_ + "/fotos"; }

  std::string dir_;
  std::unique_ptr<Puente> puente_;
  std::unique_ptr<Panel> panel_;
  std::unique_ptr<httplib::Client> cli_;
};

void esperaNoHayFoto(const httplib::Result& r) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(json::parse(r->body, nullptr, false), json({{"error", "No hay foto"}}));
}

TEST_F(PanelFotos, SubirServirReemplazarYQuitar) {
  EXPECT_EQ(fotoVer(puente_->ctx, kID), 0);
  esperaNoHayFoto(foto(kID));

  // Un PNG mandado como JPEG se guarda y sale como PNG: manda el contenido, no el prefijo.
  const std::string png = imagen(kPNG, 5000, 'p');
  int64_t antes = nowMs();
  ASSERT_EQ(subir(kID, "data:image/jpeg;base64," + base64(png)), "");
  int64_t despues = nowMs();
  // La hora de los archivos usa el reloj grueso del núcleo: puede ir unos ms atrás.
  int64_t ver = fotoVer(puente_->ctx, kID);
  EXPECT_GE(ver, antes - 50);
  EXPECT_LE(ver, despues);
  EXPECT_EQ(leer(carpeta() + "/" + kID), png);

  // Sin rango, con uno, con varios o con uno fuera del archivo: siempre entera y con 200.
  for (const char* rango : {"", "bytes=0-9", "bytes=0-9,20-29", "bytes=9000-9999", "bytes=-5"}) {
    SCOPED_TRACE(rango);
    httplib::Headers h;
    if (*rango != '\0') h.emplace("Range", rango);
    auto r = foto(kID, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == png);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(r->get_header_value("Content-Length"), "5000");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "private, max-age=86400");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r->has_header("Content-Range"));
  }

  const std::string webp = imagen("RIFF\x10\x20\x30\x40WEBPVP8L", 300, 'w');
  ASSERT_EQ(subir(kID, "data:image/webp;base64," + base64(webp)), "");
  auto r = foto(kID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/webp");
  EXPECT_TRUE(r->body == webp);
  EXPECT_GE(fotoVer(puente_->ctx, kID), ver);

  // Quitar dos veces responde lo mismo; después no hay foto ni versión.
  for (int i = 0; i < 2; ++i) {
    auto q = api("/api/foto_quitar", json{{"id", kID}}.dump());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 200);
    EXPECT_EQ(json::parse(q->body, nullptr, false), json({{"ok", 1}}));
  }
  EXPECT_EQ(fotoVer(puente_->ctx, kID), 0);
  esperaNoHayFoto(foto(kID));
  EXPECT_TRUE(archivos(carpeta()).empty());
}

// Cada rechazo dice lo suyo y deja la foto anterior intacta, sin archivos sueltos.
TEST_F(PanelFotos, RechazosDejanLaFotoAnterior) {
  const std::string previa = imagen(kJPEG, 777, 'j');
  ASSERT_EQ(subir(kID, "data:image/jpeg;base64," + base64(previa)), "");

  const std::string png = imagen(kPNG, 1000, 'p');
  struct Caso {
    const char* que;
    std::string id;
    std::string data;
    const char* error;
  };
  const Caso casos[] = {
      {"impresora que no está", "imp-999999", "data:image/png;base64," + base64(png),
       "No encontré esa impresora"},
      {"sin id", "", "data:image/png;base64," + base64(png), "No encontré esa impresora"},
      {"prefijo en mayúsculas", kID, "DATA:IMAGE/JPEG;base64," + base64(png),
       "La foto tiene que ser JPG, PNG o WEBP"},
      {"tipo en mayúsculas", kID, "data:image/PNG;base64," + base64(png),
       "La foto tiene que ser JPG, PNG o WEBP"},
      {"gif", kID, "data:image/gif;base64," + base64(imagen("GIF89a", 500, 0)),
       "La foto tiene que ser JPG, PNG o WEBP"},
      {"sin base64", kID, "data:image/png," + base64(png), "La foto tiene que ser JPG, PNG o WEBP"},
      {"texto suelto", kID, base64(png), "La foto tiene que ser JPG, PNG o WEBP"},
      {"base64 roto", kID, "data:image/png;base64," + base64(png) + "*", "No se pudo leer la foto"},
      {"base64 sin relleno", kID,
       "data:image/png;base64," +
           base64(imagen(kPNG, 1001, 0)).substr(0, base64(imagen(kPNG, 1001, 0)).size() - 2),
       "No se pudo leer la foto"},
      {"vacía", kID, "data:image/png;base64,", "No se pudo leer la foto"},
      {"99 bytes", kID, "data:image/png;base64," + base64(imagen(kPNG, 99, 0)),
       "No se pudo leer la foto"},
      {"4 MiB y un byte", kID, "data:image/png;base64," + base64(imagen(kPNG, kFotoMax + 1, 0)),
       "La foto pesa mucho (máximo 4 MB)"},
      {"no es imagen", kID, "data:image/png;base64," + base64(std::string(500, 'x')),
       "Eso no parece una foto"},
      {"webp sin VP", kID, "data:image/webp;base64," + base64(imagen("RIFF1234WEBPXX", 500, 0)),
       "Eso no parece una foto"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    EXPECT_EQ(subir(c.id, c.data), c.error);
    EXPECT_EQ(leer(carpeta() + "/" + kID), previa);
    EXPECT_EQ(archivos(carpeta()), std::set<std::string>{kID});
  }

  // Un cuerpo de más de 6 MiB se corta, no es JSON y el id queda vacío.
  auto r =
      api("/api/foto",
          json{{"id", kID}, {"data", "data:image/png;base64," + base64(imagen(kPNG, 4'800'000, 0))}}
              .dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body, nullptr, false), json({{"error", "No encontré esa impresora"}}));
  EXPECT_EQ(leer(carpeta() + "/" + kID), previa);

  // Justo 4 MiB entra (su Base64 cabe en el cuerpo de 6 MiB) y se sirve entera.
  const std::string grande = imagen(kPNG, kFotoMax, 'g');
  ASSERT_EQ(subir(kID, " data:image/png;base64," + base64(grande) + "\n"), "");
  auto g = foto(kID);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_TRUE(g->body == grande);
}

// Un id con punto, con barra o de 5 caracteres no llega nunca a una ruta de archivo, aunque haya
// una impresora configurada con ese id y un archivo con ese nombre.
TEST_F(PanelFotos, IdsQueNoNombranArchivos) {
  const std::string cebo = imagen(kPNG, 400, 'c');
  fs::create_directories(carpeta());
  for (const char* f : {"/fotos/abcde", "/fotos/abc.de1", "/secreto"})
    std::ofstream(dir_ + f, std::ios::binary) << cebo;
  ASSERT_EQ(subir(kID, "data:image/png;base64," + base64(cebo)), "");
  const auto antes = archivos(carpeta());

  struct Caso {
    std::string id;
    std::string enURL;  // cómo va en la ruta /foto/
  };
  const Caso casos[] = {{"abcde", "abcde"},
                        {"abc.de1", "abc.de1"},
                        {"../secreto", "..%2Fsecreto"},
                        {"fotos/imp-000001", "fotos%2Fimp-000001"},
                        {std::string(65, 'a'), std::string(65, 'a')}};
  const std::string otra = imagen(kJPEG, 600, 'o');
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(subir(c.id, "data:image/jpeg;base64," + base64(otra)), "No encontré esa impresora");
    esperaNoHayFoto(foto(c.enURL));
    auto q = api("/api/foto_quitar", json{{"id", c.id}}.dump());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 200);
    EXPECT_EQ(fotoVer(puente_->ctx, c.id), 0);
  }
  EXPECT_EQ(archivos(carpeta()), antes);
  for (const char* f : {"/fotos/abcde", "/fotos/abc.de1", "/secreto", "/fotos/imp-000001"})
    EXPECT_EQ(leer(dir_ + f), cebo) << f;
}

}  // namespace
