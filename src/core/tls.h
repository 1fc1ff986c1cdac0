// core/tls.h: conexiones TLS de cliente sobre TCP, con plazos, para las Bambu (MQTT, FTPS y
// cámara). El certificado de la impresora nunca se verifica: trae uno propio sin cadena.
// Una ConexionTls admite un hilo que lee y otros que escriben a la vez: el socket es no
// bloqueante y cada llamada a OpenSSL se hace bajo sslMu_, sin tenerlo mientras se espera la red.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/resultado.h"

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

using Reloj = std::chrono::steady_clock;

// "host:puerto", o "[host]:puerto" si el host tiene dos puntos (IPv6).
std::string direccion(const std::string& host, int64_t puerto);

// Ajustes de TLS compartidos por varias conexiones. Guarda las últimas 4 sesiones por nombre de
// servidor, así una segunda conexión al mismo nombre retoma la sesión de la primera (lo que pide
// el FTPS de las Bambu para su conexión de datos).
class ContextoTls {
 public:
  // maxTls12: no pasar de TLS 1.2.
  explicit ContextoTls(bool maxTls12 = false);
  ~ContextoTls();
  ContextoTls(const ContextoTls&) = delete;
  ContextoTls& operator=(const ContextoTls&) = delete;

  ssl_ctx_st* ctx() const { return ctx_; }
  // Sesión guardada para ese nombre (con una referencia nueva), o nullptr.
  ssl_session_st* sesion(const std::string& nombre);
  void guardar(const std::string& nombre, ssl_session_st* s);

 private:
  ssl_ctx_st* ctx_;
  std::mutex mu_;
  std::list<std::pair<std::string, ssl_session_st*>> sesiones_;  // protegido por mu_; LRU
};

// Cómo falló abrir: `alcance` es conexión rechazada, plazo vencido o red/host inalcanzable.
struct FalloAbrir {
  std::string frase;
  bool alcance = false;
};

class ConexionTls {
 public:
  // Conecta y hace el saludo TLS dentro del límite; nullptr y `fallo` lleno si no pudo. Sin el
  // nombre de servidor va el del host (a una IP no se le manda nombre). Con conSaludo en false
  // solo conecta: el saludo queda para saludar().
  static std::shared_ptr<ConexionTls> abrir(ContextoTls& ctx, const std::string& host,
                                            int64_t puerto, const std::string& nombreServidor,
                                            std::chrono::milliseconds limite, FalloAbrir& fallo,
                                            bool conSaludo = true);
  bool saludar(std::chrono::milliseconds limite, FalloAbrir& fallo);
  ~ConexionTls();
  ConexionTls(const ConexionTls&) = delete;
  ConexionTls& operator=(const ConexionTls&) = delete;

  // Plazo para toda lectura y escritura que siga; sin plazo por omisión.
  void plazo(Reloj::time_point hasta);
  void plazoLectura(Reloj::time_point hasta);
  void plazoEscritura(Reloj::time_point hasta);
  // Además del plazo: cada espera de la red falla si pasa esto sin que se pueda leer ni escribir
  // nada (0: sin ese límite).
  void sinAvance(std::chrono::milliseconds limite);
  // Escribe todos los bytes o falla.
  Error escribir(std::string_view datos);
  // Lee hasta n bytes (al menos 1); el cierre del otro lado es un error.
  Resultado<size_t> leer(char* buf, size_t n);
  // Lee exactamente n bytes.
  Error leerTodo(char* buf, size_t n);
  // Espera a que el sistema haya entregado todo lo escrito (la cola de salida vacía). Falla si la
  // cola pasa `sinAvance` sin achicarse: por un enlace lento los bytes ya escritos tardan en
  // salir, y nadie contesta hasta que llegan.
  Error vaciar(std::chrono::milliseconds sinAvance);
  // Corta la conexión; una lectura o escritura en curso o posterior falla. Idempotente.
  void cerrar();
  // Como cerrar, pero antes avisa el cierre por TLS (close_notify): un servidor FTPS da por
  // buena una subida solo si la conexión de datos termina así.
  void cerrarBien();
  // True si la sesión TLS se retomó de una anterior.
  bool retomada();

 private:
  ConexionTls(int fd, ssl_st* ssl, std::string dir) : fd_(fd), ssl_(ssl), dir_(std::move(dir)) {}
  // Espera a que el socket sirva (POLLIN o POLLOUT) hasta el plazo; falla si venció o se cerró.
  Error esperar(short eventos, Reloj::time_point hasta);

  const int fd_;
  ssl_st* const ssl_;
  const std::string dir_;
  std::unique_ptr<std::string> nombre_;  // el nombre de servidor que ve nuevaSesion
  std::mutex sslMu_;                     // cada llamada a OpenSSL sobre ssl_
  std::mutex plazoMu_;
  Reloj::time_point plazoLeer_ = Reloj::time_point::max();      // protegido por plazoMu_
  Reloj::time_point plazoEscribir_ = Reloj::time_point::max();  // protegido por plazoMu_
  std::chrono::milliseconds sinAvance_{0};                      // protegido por plazoMu_
  std::mutex escrituraMu_;                                      // una escritura entera a la vez
  std::atomic_bool cerrada_{false};
};
