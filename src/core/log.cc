#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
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
int64_t topeLog = kTopeRegistro;  // protegido por logMu
uint64_t escritas = 0;            // protegido por logMu

// La salida estándar y el archivo, en orden. Nunca se toma junto con logMu; es el único lock que
// se tiene durante el disco: solo lo toma escribir, y una línea es una escritura corta.
std::mutex archivoMu;
std::string repetida;    // protegido por archivoMu: el último mensaje escrito
int64_t veces = 0;       // protegido por archivoMu: cuántas veces seguidas llegó
std::string horaUltima;  // protegido por archivoMu: la hora de la última repetición

// Agrega al archivo; si con esto pasaría del tope, el archivo pasa a ser ruta.1 (reemplazando al
// anterior) y se empieza uno nuevo. Los errores se ignoran: el registro no puede frenar al puente.
void agregarAlArchivo(const std::string& ruta, const std::string& texto, int64_t tope) {
  int fd = ::open(ruta.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 &&
      st.st_size + static_cast<int64_t>(texto.size()) > tope) {
    ::close(fd);
    (void)::rename(ruta.c_str(), (ruta + ".1").c_str());
    fd = ::open(ruta.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
  }
  (void)!::write(fd, texto.data(), texto.size());
  ::close(fd);
}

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
  const std::string hora = horaLocal();
  std::string linea = hora + "  " + mensaje;
  std::string ruta;
  int64_t tope;
  {
    std::lock_guard<std::mutex> l(logMu);
    logRing.push_back(linea);
    while (logRing.size() > kAnillo) logRing.pop_front();
    ++escritas;
    ruta = rutaLog;
    tope = topeLog;
  }
  std::lock_guard<std::mutex> a(archivoMu);
  // La misma línea una y otra vez (una impresora que falla en cada ciclo) se escribe una vez, y
  // cuántas fueron cuando cambia.
  if (mensaje == repetida) {
    ++veces;
    horaUltima = hora;
    return;
  }
  std::string texto;
  if (veces > 1) texto = horaUltima + "  " + repetida + " (x" + std::to_string(veces) + ")\n";
  texto += linea + '\n';
  repetida = std::move(mensaje);
  veces = 1;
  // Salida estándar sin búfer de C++ compartido: una sola escritura por vez.
  (void)!::write(STDOUT_FILENO, texto.data(), texto.size());
  if (!ruta.empty()) agregarAlArchivo(ruta, texto, tope);
}

}  // namespace logdetalle

void logRuta(const std::string& ruta, int64_t topeBytes) {
  {
    std::lock_guard<std::mutex> l(logMu);
    rutaLog = ruta;
    topeLog = topeBytes;
  }
  // Un archivo nuevo no arrastra la cuenta de las repeticiones del anterior.
  std::lock_guard<std::mutex> a(archivoMu);
  repetida.clear();
  veces = 0;
}

std::vector<std::string> logLineas() {
  std::lock_guard<std::mutex> l(logMu);
  return std::vector<std::string>(logRing.begin(), logRing.end());
}

uint64_t logSerie() {
  std::lock_guard<std::mutex> l(logMu);
  return escritas;
}
