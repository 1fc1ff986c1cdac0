// Ayudas de las pruebas de drivers: límites cortos, lectura de fixtures y búsqueda en el registro
// de un simulador.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/archivos.h"
#include "core/temporal.h"
#include "drivers/peticion.h"
#include "sim/impresoras/impresoras.h"

using namespace std::chrono_literals;

// Límites que dejan contestar a un simulador sano y vencen pronto con uno colgado.
inline LimitesHttp limitesPrueba() { return LimitesHttp{2000ms, 2000ms, 4000ms}; }
inline LimitesHttp limitesCortos() { return LimitesHttp{300ms, 300ms, 300ms}; }

// Un archivo en la carpeta temporal del sistema con esos bytes, que se borra con el valor.
inline ArchivoTemporal archivoCon(const std::string& bytes) {
  Resultado<ArchivoTemporal> a = ArchivoTemporal::crear(
      std::filesystem::temp_directory_path().string() + "/quobel-subidas", ".gcode");
  if (!a.ok() || escribirPrivado(a.valor().ruta(), bytes, false) != 0) std::abort();
  return std::move(a.valor());
}

inline std::string fixture(const std::string& relativo) {
  std::ifstream f(std::string(QUOBEL_FUENTES) + "/tests/datos/fixtures/api-samples/" + relativo,
                  std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Las peticiones recibidas con ese método y camino.
inline std::vector<sim::Recibida> llegadas(const sim::Impresora& s, const std::string& metodo,
                                           const std::string& camino) {
  std::vector<sim::Recibida> r;
  for (const sim::Recibida& x : s.recibidas())
    if (x.metodo == metodo && x.camino == camino) r.push_back(x);
  return r;
}

inline sim::Respuesta json(const std::string& cuerpo, int status = 200) {
  return sim::Respuesta{status, cuerpo, "application/json", {}};
}

// Respuestas rotas que ningún driver puede dejar que lo tumben.
struct Rota {
  const char* nombre;
  std::string cuerpo;
};
inline std::vector<Rota> respuestasRotas() {
  return {
      {"no JSON", "<html>502 Bad Gateway</html>"},
      {"vacía", ""},
      {"lista", "[1,2,3]"},
      {"null", "null"},
      {"JSON cortado", "{\"result\": {\"status\": {\"print_stats\": {\"state\": \"prin"},
      {"UTF-8 inválido", "{\"result\": \"\xff\xfe\"}"},
      {"anidado sin fin", std::string(200000, '[') + std::string(200000, ']')},
      // Justo bajo el tope de una respuesta de estado (lo que lo pasa se prueba aparte).
      {"enorme", std::string(kCuerpoChico - 1, 'x')},
  };
}

// Un servidor de una sola conexión en 127.0.0.1 que contesta bytes exactos, para lo que un
// servidor HTTP de verdad no deja hacer: ver cabeceras vacías (httplib las descarta) o cortar una
// respuesta a la mitad. Con esperarCierre no cierra hasta que el cliente se vaya.
class Escucha {
 public:
  explicit Escucha(std::string respuesta, bool esperarCierre = false)
      : respuesta_(std::move(respuesta)), esperar_(esperarCierre) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    puerto = ntohs(a.sin_port);
    hilo_ = std::thread([this] { atender(); });
  }
  ~Escucha() {
    shutdown(fd_, SHUT_RDWR);
    if (hilo_.joinable()) hilo_.join();
    close(fd_);
  }
  // La cabecera de la petición recibida (espera a que la conexión termine).
  std::string leida() {
    if (hilo_.joinable()) hilo_.join();
    return cabeza_;
  }

  int puerto = 0;

 private:
  void atender() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    ssize_t k = 0;
    while (cabeza_.find("\r\n\r\n") == std::string::npos && (k = read(c, buf, sizeof buf)) > 0)
      cabeza_.append(buf, static_cast<size_t>(k));
    (void)!write(c, respuesta_.data(), respuesta_.size());
    if (esperar_)
      while (read(c, buf, sizeof buf) > 0) {
      }
    close(c);
  }

  std::string respuesta_;
  bool esperar_;
  int fd_;
  std::thread hilo_;
  std::string cabeza_;
};
