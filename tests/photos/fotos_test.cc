#include "photos/fotos.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/ajustes.h"
#include "core/util.h"

namespace {

namespace fs = std::filesystem;

// Bytes que el olfateo reconoce como imagen, con relleno hasta n.
std::string imagen(std::string_view firma, size_t n, char relleno) {
  std::string s(firma);
  s.resize(n, relleno);
  return s;
}
const std::string_view kPNG("\x89PNG\r\n\x1A\n", 8);
const std::string_view kJPEG("\xFF\xD8\xFF\xE0", 4);

std::string dataURL(const std::string& tipo, const std::string& bytes) {
  return "data:image/" + tipo + ";base64," + base64(bytes);
}

std::set<std::string> archivos(const std::string& dir) {
  std::set<std::string> r;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) r.insert(e.path().filename().string());
  return r;
}

class Fotos : public ::testing::Test {
 protected:
  void SetUp() override {
    char plantilla[] = "/tmp/quobel-fotos-XXXXXX";
    ASSERT_NE(mkdtemp(plantilla), nullptr);
    raiz_ = plantilla;
    // La carpeta de datos todavía no existe: guardarFoto arma lo que falte.
    ctx_ = std::make_unique<Contexto>(ajustesCon(raiz_ + "/datos"));
    Printer p;
    p.id = "imp-000001";
    p.nombre = "Taller 1";
    std::lock_guard<std::mutex> l(ctx_->cfgMu);
    ctx_->cfg.printers.push_back(p);
  }
  void TearDown() override { fs::remove_all(raiz_); }

  std::string carpeta() const { return raiz_ + "/datos/fotos"; }

  std::string raiz_;
  std::unique_ptr<Contexto> ctx_;
};

TEST(TipoFoto, ReconoceSoloLasTresFirmas) {
  struct Caso {
    std::string bytes;
    const char* tipo;
  };
  const Caso casos[] = {
      {imagen(kJPEG, 120, 'x'), "image/jpeg"},
      {imagen(std::string_view("\xFF\xD8\xFF", 3), 3, 0), "image/jpeg"},
      {imagen(kPNG, 120, 0), "image/png"},
      {imagen("RIFF\x01\x02\x03\x04WEBPVP8 ", 120, 0), "image/webp"},
      {imagen("RIFF\x01\x02\x03\x04WEBPVX", 120, 0), ""},  // falta la "P" de VP
      {imagen("RIFF\x01\x02\x03\x04WEBP", 12, 0), ""},     // cortado antes de VP
      {imagen(std::string_view("\x89PNG\r\n\x1A", 7), 120, 0), ""},
      {imagen(std::string_view("\xFF\xD8", 2), 120, 0), ""},
      {imagen("GIF89a", 120, 0), ""},
      {imagen("BM", 120, 0), ""},
      {imagen("<html><img>", 120, ' '), ""},
      {imagen(std::string_view(" \xFF\xD8\xFF", 4), 120, 0), ""},  // sin saltar blancos
      {"", ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(testing::PrintToString(c.bytes.substr(0, 16)));
    EXPECT_EQ(tipoFoto(c.bytes), c.tipo);
  }
}

TEST_F(Fotos, SinFotoNoHayVersionNiArchivo) {
  EXPECT_EQ(fotoVer(*ctx_, "imp-000001"), 0);
  EXPECT_FALSE(servirFoto(*ctx_, "imp-000001"));
  quitarFoto(*ctx_, "imp-000001");  // no está: no pasa nada
  EXPECT_FALSE(fs::exists(carpeta()));
}

// Quien lee mientras otro reemplaza la foto ve la vieja o la nueva, nunca una mezcla o un corte,
// y al final no quedan temporales en la carpeta.
TEST_F(Fotos, ReemplazoNuncaSeVeAMedias) {
  const std::string a = imagen(kPNG, 1 << 20, 'a');
  const std::string b = imagen(kJPEG, (1 << 20) + 4321, 'b');
  ASSERT_TRUE(guardarFoto(*ctx_, "imp-000001", dataURL("png", a)).ok());
  const std::string urlA = dataURL("png", a), urlB = dataURL("jpeg", b);

  std::atomic<bool> listo{false};
  std::thread escritor([&] {
    for (int i = 0; i < 20; ++i) {
      Error e = guardarFoto(*ctx_, "imp-000001", i % 2 == 0 ? urlB : urlA);
      EXPECT_TRUE(e.ok()) << e.error();
    }
    listo = true;
  });
  int lecturas = 0;
  while (!listo) {
    std::optional<FotoServida> f = servirFoto(*ctx_, "imp-000001");
    ASSERT_TRUE(f);
    if (f->datos == a) {
      EXPECT_EQ(f->tipo, "image/png");
    } else {
      ASSERT_EQ(f->datos.size(), b.size());
      ASSERT_TRUE(f->datos == b);
      EXPECT_EQ(f->tipo, "image/jpeg");
    }
    ++lecturas;
  }
  escritor.join();
  EXPECT_GT(lecturas, 0);

  EXPECT_EQ(archivos(carpeta()), std::set<std::string>{"imp-000001"});
  struct stat st {};
  ASSERT_EQ(stat(carpeta().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((carpeta() + "/imp-000001").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Fotos, ErrorDeEscrituraEsElResultadoYNoDejaNada) {
  // "fotos" es un archivo: no se puede crear la carpeta ni escribir dentro.
  fs::create_directories(raiz_ + "/datos");
  std::ofstream(carpeta()) << "no soy una carpeta";
  Error e = guardarFoto(*ctx_, "imp-000001", dataURL("png", imagen(kPNG, 200, 0)));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().rfind("No se pudo guardar la foto: ", 0), 0u) << e.error();
  EXPECT_EQ(archivos(raiz_ + "/datos"), std::set<std::string>{"fotos"});
  EXPECT_EQ(fotoVer(*ctx_, "imp-000001"), 0);
}

}  // namespace
