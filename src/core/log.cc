#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <deque>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/util.h"

namespace {

constexpr size_t kAnillo = 200;

std::mutex logMu;
std::deque<std::string> logRing;  // protegido por logMu
std::string rutaLog;              // protegido por logMu
uint64_t escritas = 0;            // protegido por logMu

std::string horaLocal() {
  time_t t = time(nullptr);
  struct tm l {};
  localtime_r(&t, &l);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", l.tm_hour, l.tm_min, l.tm_sec);
  return buf;
}

}  // namespace

namespace logdetalle {

std::string texto(std::string_view s) { return std::string(s); }
std::string texto(const std::string& s) { return s; }
std::string texto(const char* s) { return s != nullptr ? std::string(s) : std::string(); }
std::string texto(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string texto(long long n) { return std::to_string(n); }
std::string texto(unsigned long long n) { return std::to_string(n); }
// NaN e infinito no tienen forma JSON: quedan como texto vacío.
std::string texto(double x) { return std::isfinite(x) ? numeroTexto(x) : std::string(); }
std::string texto(bool b) { return b ? "true" : "false"; }

void escribir(std::string mensaje) {
  std::string linea = horaLocal() + "  " + mensaje;
  std::string ruta;
  {
    std::lock_guard<std::mutex> l(logMu);
    logRing.push_back(linea);
    while (logRing.size() > kAnillo) logRing.pop_front();
    ++escritas;
    ruta = rutaLog;
  }
  linea += '\n';
  // Salida estándar sin búfer de C++ compartido: una sola escritura por línea.
  (void)!::write(STDOUT_FILENO, linea.data(), linea.size());
  if (ruta.empty()) return;
  int fd = ::open(ruta.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, linea.data(), linea.size());
  ::close(fd);
}

}  // namespace logdetalle

void logRuta(const std::string& ruta) {
  std::lock_guard<std::mutex> l(logMu);
  rutaLog = ruta;
}

std::vector<std::string> logLineas() {
  std::lock_guard<std::mutex> l(logMu);
  return std::vector<std::string>(logRing.begin(), logRing.end());
}

uint64_t logSerie() {
  std::lock_guard<std::mutex> l(logMu);
  return escritas;
}
