// Ayudas de las pruebas de OrcaSlicer: carpetas temporales, variables de entorno y los perfiles
// reales de tests/datos.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace orcaprueba {

inline const std::string kPerfiles = QUOBEL_FUENTES "/tests/datos/fixtures/orca-profiles";
inline const std::string kSistema = kPerfiles + "/profiles";
inline const std::string kUsuario = kPerfiles + "/user/2938475610";
// Una instalación con la forma real: presets en subcarpetas de marca, varios fabricantes y la
// biblioteca compartida de filamentos.
inline const std::string kInstalacion = QUOBEL_FUENTES "/tests/datos/orca-instalacion";
inline const std::string kSimOrca = QUOBEL_COMPILADO "/sim/quobel-sim-orca";

// Carpeta temporal que se borra al salir del alcance.
class Temporal {
 public:
  Temporal() {
    char plantilla[] = "/tmp/quobel-orca-XXXXXX";
    ruta_ = ::mkdtemp(plantilla);
  }
  ~Temporal() {
    std::error_code ec;
    std::filesystem::remove_all(ruta_, ec);
  }
  Temporal(const Temporal&) = delete;
  Temporal& operator=(const Temporal&) = delete;
  const std::string& ruta() const { return ruta_; }
  std::string operator/(const std::string& resto) const { return ruta_ + "/" + resto; }

 private:
  std::string ruta_;
};

// Fija (o borra, con nullopt) una variable de entorno y la deja como estaba al salir.
class Entorno {
 public:
  Entorno(const char* nombre, std::optional<std::string> valor) : nombre_(nombre) {
    if (const char* v = ::getenv(nombre)) antes_ = v;
    if (valor) {
      ::setenv(nombre, valor->c_str(), 1);
    } else {
      ::unsetenv(nombre);
    }
  }
  ~Entorno() {
    if (antes_) {
      ::setenv(nombre_.c_str(), antes_->c_str(), 1);
    } else {
      ::unsetenv(nombre_.c_str());
    }
  }
  Entorno(const Entorno&) = delete;
  Entorno& operator=(const Entorno&) = delete;

 private:
  std::string nombre_;
  std::optional<std::string> antes_;
};

inline void escribir(const std::string& ruta, const std::string& texto) {
  std::filesystem::create_directories(std::filesystem::path(ruta).parent_path());
  std::ofstream(ruta, std::ios::binary) << texto;
}

inline std::string leer(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline int permisos(const std::string& ruta) {
  struct stat st {};
  if (::stat(ruta.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

}  // namespace orcaprueba
