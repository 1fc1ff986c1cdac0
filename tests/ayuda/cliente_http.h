// ayuda/cliente_http.h: un cliente HTTP mínimo sobre un socket, para hablarle al panel en
// 127.0.0.1 con cabeceras a elección (Host raros, sin Content-Length, cuerpos enormes).
// Envía en un hilo mientras lee, así un servidor que contesta antes de leer todo el cuerpo no
// traba la prueba. Cada pedido abre su conexión y lee la respuesta hasta que el servidor cierra.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ayuda {

struct RespuestaHttp {
  int status = 0;  // 0: no llegó una respuesta entera
  std::string cuerpo;
  std::multimap<std::string, std::string> cabeceras;  // nombres en minúsculas
  std::string cruda;
  bool cerrada = false;  // el servidor cerró la conexión antes de que venciera el plazo

  // Valor de la cabecera (la primera con ese nombre); vacío si no está.
  std::string cabecera(std::string nombre) const {
    for (char& c : nombre) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = cabeceras.find(nombre);
    return it == cabeceras.end() ? std::string() : it->second;
  }
  size_t cuantas(std::string nombre) const {
    for (char& c : nombre) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return cabeceras.count(nombre);
  }
};

// Un puerto de 127.0.0.1 libre en este momento (lo da el sistema y se suelta enseguida).
inline int puertoLibre() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int puerto = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    puerto = ntohs(a.sin_port);
  }
  ::close(s);
  return puerto;
}

// Un puerto de 127.0.0.1 tomado por la prueba mientras viva el objeto (escuchando, sin atender).
class PuertoTomado {
 public:
  explicit PuertoTomado(int puerto = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(puerto));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    puerto_ = ntohs(a.sin_port);
  }
  ~PuertoTomado() {
    if (fd_ >= 0) ::close(fd_);
  }
  PuertoTomado(const PuertoTomado&) = delete;
  PuertoTomado& operator=(const PuertoTomado&) = delete;
  bool ok() const { return fd_ >= 0; }
  int puerto() const { return puerto_; }

 private:
  int fd_ = -1;
  int puerto_ = 0;
};

// `esHead`: la respuesta a un HEAD trae Content-Length pero no cuerpo.
inline RespuestaHttp analizarRespuesta(std::string cruda, bool cerrada = false,
                                       bool esHead = false) {
  RespuestaHttp r;
  r.cerrada = cerrada;
  r.cruda = std::move(cruda);
  size_t finCab = r.cruda.find("\r\n\r\n");
  if (finCab == std::string::npos) return r;
  std::string cab = r.cruda.substr(0, finCab);
  size_t fin = cab.find("\r\n");
  std::string primera = cab.substr(0, fin);
  size_t esp = primera.find(' ');
  if (esp == std::string::npos) return r;
  int status = std::atoi(primera.c_str() + esp + 1);
  while (fin != std::string::npos) {
    size_t ini = fin + 2;
    fin = cab.find("\r\n", ini);
    std::string l = cab.substr(ini, fin == std::string::npos ? std::string::npos : fin - ini);
    size_t dos = l.find(':');
    if (dos == std::string::npos) continue;
    std::string nombre = l.substr(0, dos);
    for (char& c : nombre) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = l.find_first_not_of(' ', dos + 1);
    r.cabeceras.emplace(nombre, v == std::string::npos ? "" : l.substr(v));
  }
  r.cuerpo = r.cruda.substr(finCab + 4);
  std::string largo = r.cabecera("content-length");
  if (!largo.empty() && !esHead) {
    size_t n = std::stoul(largo);
    if (r.cuerpo.size() < n) return r;  // respuesta cortada: status queda en 0
    r.cuerpo.resize(n);
  }
  r.status = status;
  return r;
}

// Un socket conectado a 127.0.0.1:puerto; -1 si no se pudo.
inline int conectarLocal(int puerto) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Manda los bytes tal cual y lee hasta que el servidor cierra o vence el plazo.
inline RespuestaHttp pedirCrudo(int puerto, const std::string& bytes,
                                std::chrono::milliseconds plazo = std::chrono::seconds(8)) {
  int fd = conectarLocal(puerto);
  if (fd < 0) return {};
  // El envío puede fallar a medias si el servidor cierra sin leer todo; eso no es un error aquí.
  std::thread envio([fd, &bytes] {
    size_t hecho = 0;
    while (hecho < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + hecho, bytes.size() - hecho, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      hecho += static_cast<size_t>(n);
    }
  });
  std::string recibido;
  bool cerrada = false;
  auto fin = std::chrono::steady_clock::now() + plazo;
  char buf[65536];
  while (true) {
    auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(
        fin - std::chrono::steady_clock::now());
    if (resto.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int listo = ::poll(&p, 1, static_cast<int>(resto.count()));
    if (listo < 0 && errno == EINTR) continue;
    if (listo <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      cerrada = true;
      break;
    }
    recibido.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  envio.join();
  ::close(fd);
  return analizarRespuesta(std::move(recibido), cerrada, bytes.rfind("HEAD ", 0) == 0);
}

// Un pedido armado: Host "localhost:<puerto>" salvo que `cabeceras` traiga otro (o "Host" vacío
// para no mandarlo); "Connection: close" salvo que `cabeceras` traiga otra Connection (un navegador
// manda keep-alive); el cuerpo con su Content-Length cuando no está vacío o el método lo lleva.
inline RespuestaHttp pedir(int puerto, const std::string& metodo, const std::string& ruta,
                           std::vector<std::pair<std::string, std::string>> cabeceras = {},
                           const std::string& cuerpo = "",
                           std::chrono::milliseconds plazo = std::chrono::seconds(8)) {
  std::string host = "localhost:" + std::to_string(puerto);
  bool conLargo = !cuerpo.empty() || metodo == "POST" || metodo == "PUT" || metodo == "PATCH";
  std::string req = metodo + " " + ruta + " HTTP/1.1\r\n";
  bool hostPuesto = false, conexionPuesta = false;
  for (const auto& [k, v] : cabeceras) {
    if (k == "Connection") conexionPuesta = true;
    if (k == "Host") {
      hostPuesto = true;
      if (v.empty()) continue;
    }
    if (k == "Content-Length") conLargo = false;
    req += k + ": " + v + "\r\n";
  }
  if (!hostPuesto) req += "Host: " + host + "\r\n";
  if (conLargo) req += "Content-Length: " + std::to_string(cuerpo.size()) + "\r\n";
  if (!conexionPuesta) req += "Connection: close\r\n";
  req += "\r\n";
  req += cuerpo;
  return pedirCrudo(puerto, req, plazo);
}

// Una conexión que sigue abierta entre pedidos, como la de un navegador. Cada pedido lee una
// respuesta entera (hasta su Content-Length); si el servidor cierra antes, status queda en 0 y
// `cerrada` en true.
class ConexionViva {
 public:
  explicit ConexionViva(int puerto) : fd_(conectarLocal(puerto)) {}
  ~ConexionViva() { cerrar(); }
  ConexionViva(const ConexionViva&) = delete;
  ConexionViva& operator=(const ConexionViva&) = delete;

  bool abierta() const { return fd_ >= 0; }

  RespuestaHttp pedir(const std::string& bytes,
                      std::chrono::milliseconds plazo = std::chrono::seconds(8)) {
    if (fd_ < 0) return analizarRespuesta("", true);
    size_t hecho = 0;
    while (hecho < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + hecho, bytes.size() - hecho, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        cerrar();
        return analizarRespuesta("", true);
      }
      hecho += static_cast<size_t>(n);
    }
    std::string recibido;
    auto fin = std::chrono::steady_clock::now() + plazo;
    char buf[65536];
    while (true) {
      RespuestaHttp r = analizarRespuesta(recibido);
      if (r.status != 0) return r;
      auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(
          fin - std::chrono::steady_clock::now());
      if (resto.count() <= 0) return r;
      pollfd p{fd_, POLLIN, 0};
      int listo = ::poll(&p, 1, static_cast<int>(resto.count()));
      if (listo < 0 && errno == EINTR) continue;
      if (listo <= 0) return r;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        cerrar();
        return analizarRespuesta(std::move(recibido), true);
      }
      recibido.append(buf, static_cast<size_t>(n));
    }
  }

  // true si el servidor cerró (o cierra dentro del plazo) sin mandar nada más.
  bool cierraSinMas(std::chrono::milliseconds plazo = std::chrono::seconds(5)) {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(plazo.count())) <= 0) return false;
    char c;
    bool cerro = ::recv(fd_, &c, 1, 0) == 0;
    if (cerro) cerrar();
    return cerro;
  }

 private:
  void cerrar() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Una llamada a la API como la hace la página: POST con X-Quobel 1 y un cuerpo JSON.
inline RespuestaHttp api(int puerto, const std::string& ruta,
                         const std::string& cuerpoJson = "{}") {
  return pedir(puerto, "POST", ruta, {{"X-Quobel", "1"}, {"Content-Type", "application/json"}},
               cuerpoJson);
}

}  // namespace ayuda
