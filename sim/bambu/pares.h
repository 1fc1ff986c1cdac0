// sim/bambu/pares.h: piezas para simular una Bambu en modo LAN con pares reales de Debian.
// - Un certificado autofirmado hecho en el momento (clave EC P-256).
// - ServidorTls: un servidor TLS de bytes crudos en el loopback (puerto 0) que atiende cada
//   conexión en su hilo con la función dada; lo usan la cámara simulada y las pruebas que
//   necesitan un par que haga algo que un servidor real no hace (callarse, mandar basura).
// - Servicio: un programa real (mosquitto, vsftpd) en su propio grupo de procesos, con la salida
//   a un archivo y muerto al destruirse el objeto.
// - Mosquitto y Vsftpd: cada uno configurado como el de la impresora (usuario "bblp", el código
//   de acceso como contraseña, TLS 1.2 como máximo) en una carpeta propia.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace sim {

struct Certificado {
  std::string cert;   // ruta del PEM del certificado
  std::string clave;  // ruta del PEM de la clave (0600)
};
// Escribe cert.pem y clave.pem en la carpeta.
Certificado crearCertificado(const std::string& carpeta);

// Archivo de OpenSSL que deja a un programa solo con TLS 1.2 (para OPENSSL_CONF).
std::string confTls12(const std::string& carpeta);

// Un puerto TCP libre del loopback en este momento.
int puertoLibre(bool ipv6 = false);
// Espera a que algo escuche en ese puerto; false si no pasa antes del límite.
bool esperarPuerto(const std::string& host, int puerto, std::chrono::milliseconds limite);

// Una conexión aceptada: lectura y escritura bloqueantes sobre TLS.
class Sesion {
 public:
  explicit Sesion(ssl_st* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  // Lee exactamente n bytes; false si el otro lado cerró o falló.
  bool leer(std::string& s, size_t n);
  // Lee lo que haya (hasta n); vacío si cerró.
  std::string leerAlgo(size_t n = 4096);
  bool escribir(const std::string& s);
  // Achica el búfer de recepción del sistema: con la lectura limitada, el que manda lo nota
  // enseguida, como por un enlace lento.
  void bufferRecepcion(int bytes);
  // True si el cliente retomó una sesión TLS anterior en vez de abrir una nueva.
  bool retomada() const;
  // Espera hasta que el otro lado cierre o venza el límite.
  void esperarCierre(std::chrono::milliseconds limite);

 private:
  ssl_st* ssl_;
  int fd_;
};

class ServidorTls {
 public:
  using Atender = std::function<void(Sesion&)>;
  // ipv6: escucha en ::1. maxTls12: no pasa de TLS 1.2.
  ServidorTls(const Certificado& cert, Atender atender, bool ipv6 = false, bool maxTls12 = false);
  // Otro puerto con el mismo contexto TLS que `hermano`: una sesión abierta en uno se puede
  // retomar en el otro (la conexión de datos de un FTPS retoma la de control).
  ServidorTls(ServidorTls& hermano, Atender atender);
  ~ServidorTls();
  int puerto() const { return puerto_; }
  int conexiones() const { return conexiones_; }

 private:
  void escuchar();
  void aceptar();
  ssl_ctx_st* ctx_;
  const bool ipv6_;
  Atender atender_;
  int fd_ = -1;
  int puerto_ = 0;
  std::atomic_bool fin_{false};
  std::atomic_int conexiones_{0};
  std::thread hilo_;
  std::mutex mu_;
  std::vector<int> abiertas_;       // protegido por mu_
  std::vector<std::thread> hilos_;  // protegido por mu_
};

class Servicio {
 public:
  // Corre programa con args y el entorno dado (PATH incluido si hace falta); salida a `log`.
  Servicio(const std::string& programa, const std::vector<std::string>& args,
           const std::vector<std::string>& entorno, const std::string& log);
  ~Servicio();
  bool vivo() const { return pid_ > 0; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// mosquitto 2 como el broker de la impresora: TLS en 127.0.0.1, sin anónimos, usuario "bblp".
class Mosquitto {
 public:
  Mosquitto(const std::string& carpeta, const std::string& codigo, int puerto = 0);
  bool listo() const { return listo_; }
  int puerto() const { return puerto_; }
  const Certificado& certificado() const { return cert_; }
  // El proceso del broker (para congelarlo con SIGSTOP en una prueba); -1 si no arrancó.
  int pid() const { return proceso_ ? proceso_->pid() : -1; }

 private:
  Certificado cert_;
  int puerto_;
  std::unique_ptr<Servicio> proceso_;
  bool listo_ = false;
};

// Crea (si falta) el usuario local "bblp" con ese código como contraseña; hace falta ser root.
bool usuarioFtp(const std::string& codigo, std::string& error);

// vsftpd como el FTPS de la impresora: TLS implícito, la conexión de datos debe retomar la sesión
// de control, TLS 1.2 como máximo, pasivo hacia pasvAddress. Los archivos quedan en raiz.
class Vsftpd {
 public:
  Vsftpd(const std::string& carpeta, const std::string& raiz, bool ipv6 = false,
         const std::string& extra = "");
  bool listo() const { return listo_; }
  int puerto() const { return puerto_; }
  std::string log() const;

 private:
  std::string carpeta_;
  int puerto_;
  std::unique_ptr<Servicio> proceso_;
  bool listo_ = false;
};

}  // namespace sim
