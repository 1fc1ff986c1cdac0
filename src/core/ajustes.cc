/*
 * Builds the startup settings from the process environment. ajustesDelEntorno picks the data
 * folder (QUOBEL_DIR, or .quobel-puente under HOME), derives the file paths from it through
 * ajustesCon, and fills each service value from its variable with a built-in fallback. envInt and
 * envFloat accept values by different rules: an integer falls back when it is empty, not a whole
 * number or below 1, while a real only has to be set and readable by leerReal. crearCarpeta
 * creates a path parents first.
 */
#include "core/ajustes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "core/util.h"

namespace {

// Valores propios del servicio; se cambian con sus variables de entorno.
constexpr const char* kSupabaseURL = "https://rovuzo.supabase.co";
constexpr const char* kSupabaseKey =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJzdXBhYmFzZSIsInJlZiI6InJvdnV6byIsInJvbGUiOiJh"
    "bm9uIiwiaWF0IjoxNzAwMDAwMDAwLCJleHAiOjIwMTU1NzYwMDB9.q0Yh8m2V7bqkzXr1s3uJtNcLw9aPdEoGf5iHjKlMn"
    "Ob";
constexpr const char* kWebURL = "https://rovuzo.com";

// An empty variable counts as unset, so QUOBEL_DIR="" also falls back to the default folder.
std::string envTexto(const char* nombre, const char* porOmision) {
  const char* v = std::getenv(nombre);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(porOmision);
}

// Without HOME this is empty, and unir then gives the bare ".quobel-puente", relative to the
// working directory.
std::string casa() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? std::string(h) : std::string();
}

// Adds a slash only when a lacks a trailing one; b is used as given. Example: "/x/" and "tmp" give
// "/x/tmp", "/x" and "tmp" give the same.
std::string unir(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

}  // namespace

int64_t envInt(const char* nombre, int64_t porOmision) {
  const char* v = std::getenv(nombre);
  if (v == nullptr || *v == '\0') return porOmision;
  std::string s(v);
  const char* inicio = s.c_str();
  if (*inicio == '+') ++inicio;  // un signo + se acepta como en cualquier lector decimal
  int64_t n = 0;
  // from_chars takes no leading '+', so it was skipped above; the whole string must be consumed.
  // Example: "30s" stops at 's' and gives the default, "0" or "-5" fail n < 1, and a value past
  // int64 fails through ec.
  auto [fin, ec] = std::from_chars(inicio, s.c_str() + s.size(), n);
  if (ec != std::errc() || fin != s.c_str() + s.size() || n < 1) return porOmision;
  return n;
}

double envFloat(const char* nombre, double porOmision) {
  const char* v = std::getenv(nombre);
  // Unlike envInt, an empty value is not treated as unset here; the result depends only on
  // leerReal.
  if (v == nullptr) return porOmision;
  double x = 0;
  return leerReal(v, x) ? x : porOmision;
}

Ajustes ajustesCon(const std::string& dataDir) {
  Ajustes a;
  a.dataDir = dataDir;
  a.cfgPath = unir(dataDir, "config.json");
  a.logPath = unir(dataDir, "puente.log");
  a.tmpDir = unir(dataDir, "tmp");
  return a;
}

Ajustes ajustesDelEntorno() {
  std::string dir = envTexto("QUOBEL_DIR", "");
  if (dir.empty()) dir = unir(casa(), ".quobel-puente");
  Ajustes a = ajustesCon(dir);
  a.sbURL = envTexto("QUOBEL_SUPABASE_URL", kSupabaseURL);
  a.sbKey = envTexto("QUOBEL_SUPABASE_KEY", kSupabaseKey);
  a.panelPort = envInt("QUOBEL_PORT", 7317);
  a.webURL = envTexto("QUOBEL_WEB", kWebURL);
  a.minHoras = envFloat("QUOBEL_MIN_H", 0.02);
  // The variable is in seconds: QUOBEL_SILENCIO_S=45 gives 45000 ms.
  a.silencioMs = envInt("QUOBEL_SILENCIO_S", 30) * 1000;
  return a;
}

std::string leerHostName() {
  char buf[256] = {};
  // At most 255 bytes go into a zeroed 256-byte buffer, so the last byte stays a terminator even
  // if the name is cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool crearCarpeta(const std::string& ruta) {
  if (ruta.empty()) return false;
  struct stat st {};
  // An existing path succeeds only if it is a folder; a file with that name gives false.
  if (stat(ruta.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t barra = ruta.find_last_of('/');
  // Parents are created first; this result is ignored, so a parent that can't be made shows up as
  // the mkdir below failing. barra > 0 stops before the root.
  if (barra != std::string::npos && barra > 0) crearCarpeta(ruta.substr(0, barra));
  // EEXIST accepts a folder that appeared between the stat and the mkdir.
  return mkdir(ruta.c_str(), 0700) == 0 || errno == EEXIST;
}
