// ayuda/carpeta.h: una carpeta de datos temporal por prueba y lectura/escritura de archivos.
// La carpeta se borra entera al destruirse, también cuando una aserción falla.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ayuda {

class CarpetaTemporal {
 public:
  CarpetaTemporal() {
    std::string plantilla =
        (std::filesystem::temp_directory_path() / "quobel-prueba-XXXXXX").string();
    if (mkdtemp(plantilla.data()) == nullptr) std::abort();
    ruta_ = plantilla;
  }
  ~CarpetaTemporal() {
    std::error_code ec;
    std::filesystem::remove_all(ruta_, ec);
  }
  CarpetaTemporal(const CarpetaTemporal&) = delete;
  CarpetaTemporal& operator=(const CarpetaTemporal&) = delete;

  const std::string& ruta() const { return ruta_; }
  // Ruta de un archivo o carpeta dentro de la temporal.
  std::string operator/(const std::string& nombre) const { return ruta_ + "/" + nombre; }

 private:
  std::string ruta_;
};

inline bool existe(const std::string& ruta) {
  struct stat st {};
  return ::lstat(ruta.c_str(), &st) == 0;
}

// Contenido entero del archivo; vacío si no se puede leer.
inline std::string leerArchivo(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void escribirArchivo(const std::string& ruta, const std::string& datos, mode_t modo = 0644) {
  std::ofstream(ruta, std::ios::binary | std::ios::trunc) << datos;
  ::chmod(ruta.c_str(), modo);
}

// Bits de permiso (por ejemplo 0600); -1 si no existe.
inline int permisos(const std::string& ruta) {
  struct stat st {};
  if (::stat(ruta.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Nombres de la carpeta, ordenados.
inline std::vector<std::string> listar(const std::string& carpeta) {
  std::vector<std::string> r;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(carpeta, ec))
    r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

// Las líneas de un texto, sin el salto final.
inline std::vector<std::string> lineas(const std::string& texto) {
  std::vector<std::string> r;
  std::istringstream ss(texto);
  for (std::string l; std::getline(ss, l);) r.push_back(l);
  return r;
}

}  // namespace ayuda
