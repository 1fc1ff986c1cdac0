/*
 * Holds small helpers shared across the program: random ids and hex, ISO timestamps, accent
 * folding and safe file names, number and duration parsing, base64, bounded JSON parsing and
 * comparing print file names. Random bytes come from OpenSSL and abort the process if they can't
 * be produced. The text parsers are strict: leerReal rejects surrounding blanks and hex forms, and
 * floats and strList build on it and on numeroTexto. leerJson rejects input nested deeper than
 * kProfundidadJson before the JSON library parses it.
 */
#include "core/util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/patrones.h"

namespace {

// Any failure of RAND_bytes aborts the process instead of returning predictable bytes.
std::string bytesAleatorios(int n) {
  std::string b(static_cast<size_t>(n), '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), n) != 1) {
    // Sin fuente aleatoria no hay ids seguros; es un fallo del sistema, no del puente.
    std::perror("RAND_bytes");
    std::abort();
  }
  return b;
}

// Two lowercase hex digits per byte, high nibble first: the byte 0xA5 becomes "a5".
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The same six characters that isspace accepts in the C locale.
bool blanco(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Sixteen random bytes in the 8-4-4-4-12 hex layout, with bytes 6 and 8 changed to mark a random
// (version 4) UUID.
std::string uuid() {
  std::string b = bytesAleatorios(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string randHex(int n) { return hex(bytesAleatorios(n)); }

// Wall-clock milliseconds since the Unix epoch, unlike the steady Reloj used for deadlines.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string nowISO() { return isoDeMs(nowMs()); }

std::string isoDeMs(int64_t ms) {
  // División hacia abajo: un instante antes de 1970 no da milisegundos negativos.
  int64_t seg = ms / 1000, resto = ms % 1000;
  // Example: ms = -1 gives seg 0 and resto -1, corrected to seg -1 and resto 999, so the output is
  // 1969-12-31T23:59:59.999Z.
  if (resto < 0) {
    resto += 1000;
    --seg;
  }
  time_t s = static_cast<time_t>(seg);
  struct tm t {};
  gmtime_r(&s, &t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(resto));
  return buf;
}

std::string accentFold(std::string_view texto) {
  // Todas las letras del plegado están en U+00C0..U+00FF: en UTF-8, 0xC3 y un segundo byte.
  static const std::array<char, 64> tabla = [] {
    std::array<char, 64> t{};
    const char* pares[][2] = {
        {"á", "a"}, {"à", "a"}, {"ä", "a"}, {"â", "a"}, {"ã", "a"}, {"é", "e"}, {"è", "e"},
        {"ë", "e"}, {"ê", "e"}, {"í", "i"}, {"ì", "i"}, {"ï", "i"}, {"î", "i"}, {"ó", "o"},
        {"ò", "o"}, {"ö", "o"}, {"ô", "o"}, {"õ", "o"}, {"ú", "u"}, {"ù", "u"}, {"ü", "u"},
        {"û", "u"}, {"ñ", "n"}, {"ç", "c"}, {"Á", "A"}, {"À", "A"}, {"Ä", "A"}, {"Â", "A"},
        {"Ã", "A"}, {"É", "E"}, {"È", "E"}, {"Ë", "E"}, {"Ê", "E"}, {"Í", "I"}, {"Ì", "I"},
        {"Ï", "I"}, {"Î", "I"}, {"Ó", "O"}, {"Ò", "O"}, {"Ö", "O"}, {"Ô", "O"}, {"Õ", "O"},
        {"Ú", "U"}, {"Ù", "U"}, {"Ü", "U"}, {"Û", "U"}, {"Ñ", "N"}, {"Ç", "C"}};
    for (const auto& p : pares) {
      unsigned char segundo = static_cast<unsigned char>(p[0][1]);
      t[segundo - 0x80] = p[1][0];
    }
    return t;
  }();
  std::string r;
  r.reserve(texto.size());
  for (size_t i = 0; i < texto.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(texto[i]);
    // Only pairs whose lead is 0xC3 and whose second byte has an entry are replaced. Every other
    // byte is copied as is, including a 0xC3 at the very end.
    if (c == 0xC3 && i + 1 < texto.size()) {
      unsigned char s = static_cast<unsigned char>(texto[i + 1]);
      if (s >= 0x80 && s < 0xC0 && tabla[s - 0x80] != 0) {
        r += tabla[s - 0x80];
        ++i;
        continue;
      }
    }
    r += static_cast<char>(c);
  }
  return r;
}

// Empty input gives "pieza". Otherwise it folds accents, rewrites matches of reUnsafe and
// reUnderscores to "_", and keeps only the last 90 bytes, so the end of the name survives.
std::string safeName(std::string_view texto) {
  if (texto.empty()) return "pieza";
  std::string s = accentFold(texto);
  const Patrones& re = patrones();
  RE2::GlobalReplace(&s, re.reUnsafe, "_");
  RE2::GlobalReplace(&s, re.reUnderscores, "_");
  if (s.size() > 90) s = s.substr(s.size() - 90);
  return s;
}

// A non-array gives an empty list. Strings are copied, floats go through numeroTexto, and anything
// else becomes compact JSON with invalid UTF-8 replaced. Example: [1, 2.5, "a", true] gives "1",
// "2.5", "a", "true".
std::vector<std::string> strList(const nlohmann::json& valor) {
  std::vector<std::string> r;
  if (!valor.is_array()) return r;
  for (const auto& e : valor) {
    if (e.is_string()) {
      r.push_back(e.get<std::string>());
    } else if (e.is_number_float()) {
      r.push_back(numeroTexto(e.get<double>()));
    } else {
      r.push_back(e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  return r;
}

// The digest in 32 lowercase hex characters.
std::string md5hex(std::string_view datos) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(datos.data(), datos.size(), d, &n, EVP_md5(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(d), n));
}

// Adds every number and unit pair that reDur finds, in hours. The first letter of the unit
// decides: d is days, h hours, m minutes, anything else seconds. Example: the pairs (1,"h") and
// (30,"m") give 1.5. An empty unit reads as '\0' and counts as seconds. Numbers that leerReal
// rejects are skipped.
double parseDur(std::string_view texto) {
  re2::StringPiece entrada(texto.data(), texto.size());
  std::string numero, unidad;
  double horas = 0;
  while (RE2::FindAndConsume(&entrada, patrones().reDur, &numero, &unidad)) {
    double n = 0;
    if (!leerReal(numero, n)) continue;
    switch (unidad[0]) {
      case 'd':
      case 'D':
        horas += n * 24;
        break;
      case 'h':
      case 'H':
        horas += n;
        break;
      case 'm':
      case 'M':
        horas += n / 60;
        break;
      default:
        horas += n / 3600;
    }
  }
  return horas;
}

// Without a separator it splits on commas. Pieces are trimmed, and pieces that are empty, invalid
// or not finite are dropped: "1, ,x,2" gives [1, 2]. With a separator the text is split at each
// match, and an empty match ends the splitting.
std::vector<double> floats(std::string_view texto, const re2::RE2* separador) {
  std::vector<std::string> piezas;
  if (separador == nullptr) {
    size_t inicio = 0;
    while (true) {
      size_t coma = texto.find(',', inicio);
      piezas.emplace_back(texto.substr(inicio, coma - inicio));
      if (coma == std::string_view::npos) break;
      inicio = coma + 1;
    }
  } else {
    re2::StringPiece resto(texto.data(), texto.size());
    re2::StringPiece m;
    while (separador->Match(resto, 0, resto.size(), RE2::UNANCHORED, &m, 1)) {
      if (m.empty()) break;  // un separador vacío no parte nada
      piezas.emplace_back(resto.data(), static_cast<size_t>(m.data() - resto.data()));
      resto.remove_prefix(static_cast<size_t>(m.data() - resto.data()) + m.size());
    }
    piezas.emplace_back(resto.data(), resto.size());
  }
  std::vector<double> r;
  for (const std::string& p : piezas) {
    double x = 0;
    if (leerReal(recortar(p), x) && std::isfinite(x)) r.push_back(x);
  }
  return r;
}

// Strict parse: blanks at either end or any x or p rejects the text, so hex floats never pass.
// Example: "1e999" overflows and fails, "1e-400" gives 0, and " 1" fails.
bool leerReal(std::string_view texto, double& salida) {
  if (texto.empty()) return false;
  std::string s(texto);
  // Como un lector estricto: sin espacios delante ni detrás, sin hexadecimales.
  if (blanco(s.front()) || blanco(s.back())) return false;
  for (char c : s)
    if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return false;
  const char* p = s.c_str();
  char* fin = nullptr;
  errno = 0;
  double x = std::strtod(p, &fin);
  if (fin != p + s.size()) return false;
  if (errno == ERANGE && std::isinf(x)) return false;  // desborde; lo diminuto vale 0
  salida = x;
  return true;
}

// Room for 4 characters per 3 bytes, rounded up, plus the NUL that EVP_EncodeBlock writes.
// Example: 5 bytes give 8 characters.
std::string base64(std::string_view datos) {
  std::string r(4 * ((datos.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()),
                          reinterpret_cast<const unsigned char*>(datos.data()),
                          static_cast<int>(datos.size()));
  r.resize(static_cast<size_t>(n));
  return r;
}

// Accepts only a length that is a multiple of 4, the standard alphabet, and up to two '=' at the
// very end. "====" is rejected, and empty input decodes to empty.
bool deBase64(std::string_view texto, std::string& salida) {
  if (texto.size() % 4 != 0) return false;
  for (char c : texto) {
    bool valido = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/' || c == '=';
    if (!valido) return false;
  }
  size_t relleno = 0;
  if (!texto.empty() && texto.back() == '=') ++relleno;
  if (texto.size() >= 2 && texto[texto.size() - 2] == '=') ++relleno;
  // "=" solo al final.
  if (texto.substr(0, texto.size() - relleno).find('=') != std::string_view::npos) return false;
  std::string r(3 * (texto.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(r.data()),
                          reinterpret_cast<const unsigned char*>(texto.data()),
                          static_cast<int>(texto.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as output bytes. Example: "TWE=" decodes as 3 bytes, minus 1 of
  // padding, leaving 2.
  r.resize(static_cast<size_t>(n) - relleno);  // EVP_DecodeBlock cuenta el relleno
  salida = std::move(r);
  return true;
}

// ASCII letters only; bytes of UTF-8 sequences are left as they are.
std::string minusculas(std::string_view texto) {
  std::string r(texto);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string mayusculas(std::string_view texto) {
  std::string r(texto);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string recortar(std::string_view texto) {
  size_t a = 0, b = texto.size();
  while (a < b && blanco(texto[a])) ++a;
  while (b > a && blanco(texto[b - 1])) --b;
  return std::string(texto.substr(a, b - a));
}

// Returns the last dot-suffix of the final path component, dot included. Example: "a/b.gcode.3mf"
// gives ".3mf", and "v1.2/pieza" gives "" because its dot is before the slash.
std::string extensionDe(std::string_view ruta) {
  const size_t barra = ruta.rfind('/');
  const size_t inicio = barra == std::string_view::npos ? 0 : barra + 1;
  const size_t punto = ruta.rfind('.');
  if (punto == std::string_view::npos || punto < inicio) return "";
  return std::string(ruta.substr(punto));
}

// std::round rounds halves away from zero: redondear(1.25, 1) rounds 12.5 to 13 and returns 1.3.
double redondear(double x, int decimales) {
  double f = std::pow(10.0, decimales);
  return std::round(x * f) / f;
}

std::string formato(const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  va_list b;
  // The first vsnprintf uses up its va_list, so the copy b is kept for the second pass that writes
  // the text. A negative length (format error) gives an empty string.
  va_copy(b, a);
  int n = std::vsnprintf(nullptr, 0, fmt, a);
  va_end(a);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size passed is s.size()+1 so the terminating NUL goes to the string's own end slot and no
  // character is cut off.
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, b);
  va_end(b);
  return s;
}

// Special values print as NaN, +Inf, -Inf and -0. Magnitudes in [1e-4, 1e6) use the shortest fixed
// form ("0.5"). All others use the shortest mantissa with a signed exponent of at least two
// digits: 1234567 gives "1.234567e+06" and 0.00001 gives "1e-05".
std::string numeroTexto(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  // Dígitos más cortos que vuelven al mismo valor, en forma científica para saber el exponente.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  double ax = std::fabs(x);
  if (ax >= 1e-4 && ax < 1e6) {
    res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    return std::string(buf, res.ptr);
  }
  std::string r = mant + "e";
  r += exp < 0 ? '-' : '+';
  int ae = exp < 0 ? -exp : exp;
  if (ae < 10) r += '0';
  r += std::to_string(ae);
  return r;
}

// Counts the deepest nesting of brackets and braces outside strings, skipping escaped characters.
// A closer with nothing open is ignored. Example: {"a":[1,"]"]} gives 2.
int profundidadJson(std::string_view texto) {
  int nivel = 0, maximo = 0;
  bool enTexto = false, escape = false;
  for (char c : texto) {
    if (enTexto) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        enTexto = false;
      }
    } else if (c == '"') {
      enTexto = true;
    } else if (c == '[' || c == '{') {
      maximo = std::max(maximo, ++nivel);
    } else if ((c == ']' || c == '}') && nivel > 0) {
      --nivel;
    }
  }
  return maximo;
}

// Too deep or invalid input returns a discarded value instead of throwing. Checking depth first
// means deep input never reaches the library's parser.
nlohmann::json leerJson(std::string_view texto) {
  if (profundidadJson(texto) > kProfundidadJson)
    return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(texto, nullptr, false);
}

namespace {
// Takes the last path component, lowercases it and removes the first matching suffix. ".gcode.3mf"
// is checked before ".3mf" so both parts go. A name that is only the suffix is left as is.
std::string baseImpresa(const std::string& nombre) {
  const size_t barra = nombre.rfind('/');
  std::string b = minusculas(barra == std::string::npos ? nombre : nombre.substr(barra + 1));
  for (std::string_view ext : {".gcode.3mf", ".3mf", ".gcode", ".bgcode"})
    if (b.size() > ext.size() && b.ends_with(ext)) {
      b.resize(b.size() - ext.size());
      break;
    }
  return b;
}
}  // namespace

// An empty name never matches. Example: "/cache/Pieza.GCODE.3MF" and "pieza.gcode" both reduce to
// "pieza" and match.
bool mismoArchivo(const std::string& informado, const std::string& subido) {
  if (informado.empty() || subido.empty()) return false;
  return baseImpresa(informado) == baseImpresa(subido);
}
