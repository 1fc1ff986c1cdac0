#include "slicing/metadatos.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "core/patrones.h"
#include "core/temporal.h"
#include "core/util.h"

using nlohmann::json;

namespace {

// Cada byte es un carácter de 0 a 255; en JSON va como UTF-8.
std::string latin1aUtf8(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      r += static_cast<char>(c);
    } else {
      r += static_cast<char>(0xC0 | (c >> 6));
      r += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return r;
}

// Lo capturado por la primera coincidencia (la más a la izquierda) de un patrón con un grupo.
bool primera(std::string_view texto, const RE2& re, std::string& captura) {
  re2::StringPiece t(texto.data(), texto.size());
  re2::StringPiece g;
  if (!RE2::PartialMatch(t, re, &g)) return false;
  captura.assign(g.data(), g.size());
  return true;
}

// Piezas separadas por ";" o ",", recortadas; se conservan las vacías.
std::vector<std::string> piezas(std::string_view texto) {
  std::vector<std::string> r;
  re2::StringPiece resto(texto.data(), texto.size());
  re2::StringPiece m;
  const RE2& sep = patrones().reListSep;
  while (sep.Match(resto, 0, resto.size(), RE2::UNANCHORED, &m, 1) && !m.empty()) {
    r.push_back(
        recortar(std::string_view(resto.data(), static_cast<size_t>(m.data() - resto.data()))));
    resto.remove_prefix(static_cast<size_t>(m.data() - resto.data()) + m.size());
  }
  r.push_back(recortar(std::string_view(resto.data(), resto.size())));
  return r;
}

// Metadata/slice_info.config es un XML pequeño (una línea por objeto y por filamento); uno más
// grande no es del laminador y no se lee.
constexpr zip_uint64_t kSliceInfoMax = 1024 * 1024;
// Ranuras de filamento que se aceptan (las Bambu con varios AMS llegan a unas decenas).
constexpr int64_t kRanurasMax = 256;

// Número de placa de "Metadata/plate_N.gcode"; 0 si el nombre no lo dice.
int64_t placaDe(std::string_view entrada) {
  static const RE2 re(R"((?i)plate_(\d+)\.gcode$)");
  int64_t n = 0;
  if (!RE2::PartialMatch(re2::StringPiece(entrada.data(), entrada.size()), re, &n)) return 0;
  return n;
}

// La entrada entera si existe y no pasa de max bytes; nullopt si no.
std::optional<std::string> leerEntrada(zip_t* za, const char* nombre, zip_uint64_t max) {
  zip_stat_t st;
  if (zip_stat(za, nombre, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > max)
    return std::nullopt;
  zip_file_t* f = zip_fopen(za, nombre, 0);
  if (f == nullptr) return std::nullopt;
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> cerrar(f, &zip_fclose);
  std::string r(static_cast<size_t>(st.size) + 1, '\0');
  zip_int64_t leido = 0;
  while (static_cast<size_t>(leido) < r.size()) {
    zip_int64_t n = zip_fread(f, r.data() + leido, r.size() - static_cast<size_t>(leido));
    if (n < 0) return std::nullopt;  // datos dañados
    if (n == 0) break;
    leido += n;
  }
  // Un tamaño declarado que miente: más datos que los anunciados.
  if (static_cast<size_t>(leido) > st.size) return std::nullopt;
  r.resize(static_cast<size_t>(leido));
  return r;
}

// Gramos por ranura que el laminador de Bambu anota en Metadata/slice_info.config para una placa
// (0: la primera): used_g de cada <filament id="N">, en la posición N-1 y 0 en las ranuras sin
// uso; si ningún filamento trae used_g, el "weight" de la placa como único valor. Vacío cuando el
// proyecto no trae el archivo, no nombra esa placa o no tiene pesos.
std::vector<double> gramosDeSliceInfo(zip_t* za, int64_t placa) {
  static const RE2 rePlaca(R"re((?s)<plate>(.*?)</plate>)re");
  static const RE2 reIndice(R"re(<metadata\s+key="index"\s+value="(\d+)")re");
  static const RE2 rePeso(R"re(<metadata\s+key="weight"\s+value="([^"]*)")re");
  static const RE2 reFilamento(R"re(<filament\s([^>]*)>)re");
  static const RE2 reId(R"re((?:^|\s)id\s*=\s*"(\d+)")re");
  static const RE2 reUsado(R"re((?:^|\s)used_g\s*=\s*"([^"]*)")re");

  std::optional<std::string> xml = leerEntrada(za, "Metadata/slice_info.config", kSliceInfoMax);
  if (!xml) return {};
  re2::StringPiece resto(*xml);
  std::string cuerpo;
  bool hallada = false;
  while (RE2::FindAndConsume(&resto, rePlaca, &cuerpo)) {
    int64_t indice = 0;
    if (placa == 0 || (RE2::PartialMatch(cuerpo, reIndice, &indice) && indice == placa)) {
      hallada = true;
      break;
    }
  }
  if (!hallada) return {};

  std::vector<double> gramos;
  re2::StringPiece tags(cuerpo);
  std::string atributos;
  while (RE2::FindAndConsume(&tags, reFilamento, &atributos)) {
    int64_t id = 0;
    std::string usado;
    double g = 0;
    if (!RE2::PartialMatch(atributos, reId, &id) || id < 1 || id > kRanurasMax ||
        !RE2::PartialMatch(atributos, reUsado, &usado) || !leerReal(usado, g) || !(g >= 0))
      continue;
    if (gramos.size() < static_cast<size_t>(id)) gramos.resize(static_cast<size_t>(id), 0);
    gramos[static_cast<size_t>(id - 1)] = g;
  }
  std::string peso;
  double w = 0;
  if (gramos.empty() && RE2::PartialMatch(cuerpo, rePeso, &peso) && leerReal(peso, w) && w >= 0)
    gramos.push_back(w);
  return gramos;
}

// Los primeros kBytesCabeza y los últimos kBytesCola bytes de lo que pasa por poner, sin guardar
// el resto.
class CabezaCola {
 public:
  void poner(std::string_view d) {
    total_ += static_cast<int64_t>(d.size());
    if (cabeza_.size() < static_cast<size_t>(kBytesCabeza))
      cabeza_.append(d.substr(0, static_cast<size_t>(kBytesCabeza) - cabeza_.size()));
    cola_.append(d.size() > static_cast<size_t>(kBytesCola)
                     ? d.substr(d.size() - static_cast<size_t>(kBytesCola))
                     : d);
    // Se recorta de a bloques para no mover la cola en cada trozo.
    if (cola_.size() > 2 * static_cast<size_t>(kBytesCola))
      cola_.erase(0, cola_.size() - static_cast<size_t>(kBytesCola));
  }
  std::string texto() const {
    const size_t cola = std::min(cola_.size(), static_cast<size_t>(kBytesCola));
    std::string r;
    r.reserve(cabeza_.size() + 1 + cola);
    r += cabeza_;
    r += '\n';
    r.append(cola_, cola_.size() - cola, cola);
    return r;
  }

 private:
  int64_t total_ = 0;
  std::string cabeza_;
  std::string cola_;
};

// Metadatos de la primera entrada .gcode del proyecto; se lee en trozos, solo quedan la cabeza y
// la cola.
json desdeZip(zip_t* za) {
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* nombre = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (nombre == nullptr) continue;
    std::string bajo = minusculas(nombre);
    if (bajo.size() <= 5 || !bajo.ends_with(".gcode")) continue;

    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) return json::object();
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> cerrarF(f, &zip_fclose);
    CabezaCola cc;
    std::unique_ptr<char[]> trozo(new char[1 << 16]);
    while (true) {
      zip_int64_t leido = zip_fread(f, trozo.get(), 1 << 16);
      if (leido < 0) return json::object();  // datos dañados (CRC, inflado)
      if (leido == 0) break;
      cc.poner(std::string_view(trozo.get(), static_cast<size_t>(leido)));
    }
    cerrarF.reset();
    json r = gcodeInfo(cc.texto());
    // Los proyectos de Bambu Studio no escriben el peso en el G-code; sí en slice_info.config.
    if (r[meta::gramos].empty()) {
      std::vector<double> g = gramosDeSliceInfo(za, placaDe(nombre));
      if (!g.empty()) r[meta::gramos] = std::move(g);
    }
    return r;
  }
  return json::object();
}

json desdeZip(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // Solo lectura: libzip no escribe nunca en los bytes de quien llama.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    zip_error_fini(&err);
    return json::object();
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (za == nullptr) {
    zip_source_free(src);
    return json::object();
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> cerrar(za, &zip_discard);
  return desdeZip(za);
}

json desdeZipEnDisco(const std::string& ruta) {
  int codigo = 0;
  zip_t* za = zip_open(ruta.c_str(), ZIP_RDONLY, &codigo);
  if (za == nullptr) return json::object();
  std::unique_ptr<zip_t, decltype(&zip_discard)> cerrar(za, &zip_discard);
  return desdeZip(za);
}

bool esGcode(const std::string& nombre) {
  return nombre.ends_with(".gcode") || nombre.ends_with(".gco") || nombre.ends_with(".g");
}

// Un proyecto ilegible o más grande que la memoria libre da un objeto vacío.
template <typename F>
json sinExcepciones(F leer) {
  try {
    return leer();
  } catch (const std::bad_alloc&) {
    return json::object();
  } catch (const std::length_error&) {
    return json::object();
  }
}

}  // namespace

std::string headTail(std::string_view bytes) {
  CabezaCola cc;
  cc.poner(bytes);
  return cc.texto();
}

json gcodeInfo(std::string_view texto) {
  const Patrones& re = patrones();
  json r = json::object();
  std::string c;

  double horas = 0;
  if (primera(texto, re.reTotalTime, c)) horas = parseDur(c);
  if (horas == 0 && primera(texto, re.reEstTime, c)) horas = parseDur(c);
  if (horas == 0 && primera(texto, re.reTimeSec, c)) {
    double s = 0;
    if (leerReal(c, s)) horas = s / 3600;
  }
  r[meta::horas] = horas;

  std::vector<double> gramos;
  if (primera(texto, re.reFilGrams, c)) gramos = floats(c);
  if (gramos.empty() && primera(texto, re.reFilWeight, c)) gramos = floats(c);
  r[meta::gramos] = gramos;

  json tipos = json::array();
  if (primera(texto, re.reFilType, c))
    for (const std::string& p : piezas(c)) tipos.push_back(latin1aUtf8(p));
  r[meta::tipos] = std::move(tipos);

  json colores = json::array();
  if (primera(texto, re.reFilColour, c)) {
    for (const std::string& p : piezas(c)) {
      if (!RE2::PartialMatch(p, re.reHexColour)) continue;
      std::string col = p[0] == '#' ? p : "#" + p;
      colores.push_back(col.substr(0, 7));
    }
  }
  r[meta::colores] = std::move(colores);

  if (primera(texto, re.reFilCost, c)) r[meta::costo_kg] = floats(c, &re.reListSep);
  return r;
}

json fileInfo(std::string_view fileName, std::string_view bytes) {
  const std::string nombre = minusculas(fileName);
  if (esGcode(nombre)) return gcodeInfo(headTail(bytes));
  if (!nombre.ends_with(".3mf")) return json::object();
  return sinExcepciones([&] { return desdeZip(bytes); });
}

json fileInfo(std::string_view fileName, const ArchivoTemporal& archivo) {
  return fileInfoEnDisco(fileName, archivo.ruta());
}

json fileInfoEnDisco(std::string_view fileName, const std::string& ruta) {
  const std::string nombre = minusculas(fileName);
  if (esGcode(nombre)) return gcodeInfoSinInsercion(ruta, 0, 0);
  if (!nombre.ends_with(".3mf")) return json::object();
  return sinExcepciones([&] { return desdeZipEnDisco(ruta); });
}

json gcodeInfoSinInsercion(const std::string& ruta, int64_t pos, int64_t largo) {
  struct stat st {};
  const int64_t enDisco = ::stat(ruta.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  if (pos < 0 || largo < 0 || pos + largo > enDisco) pos = largo = 0;
  const int64_t tam = enDisco - largo;
  // n bytes desde desde, contados en el archivo sin lo insertado.
  auto leer = [&](int64_t desde, int64_t n, std::string& salida) {
    salida.clear();
    std::string tramo;
    if (desde < pos) {
      const int64_t k = std::min(n, pos - desde);
      if (leerRango(ruta, desde, k, tramo) != 0) return false;
      salida += tramo;
      desde += k;
      n -= k;
    }
    if (n > 0) {
      if (leerRango(ruta, desde + largo, n, tramo) != 0) return false;
      salida += tramo;
    }
    return true;
  };
  std::string cabeza;
  std::string cola;
  if (!leer(0, std::min(tam, kBytesCabeza), cabeza) ||
      !leer(std::max<int64_t>(0, tam - kBytesCola), std::min(tam, kBytesCola), cola))
    return gcodeInfo("");
  return gcodeInfo(cabeza + "\n" + cola);
}
