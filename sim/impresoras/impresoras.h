// sim/impresoras/impresoras.h: impresoras simuladas (Moonraker, OctoPrint, PrusaLink) que hablan
// HTTP de verdad en 127.0.0.1, para las pruebas (dentro del proceso) y para el demo (programa
// quobel-sim-impresoras).
//
// Cada una tiene una impresión simulada que avanza con el reloj real: libre → imprimiendo (el
// progreso sube durante la duración configurada y luego termina sola) ↔ pausado → terminado,
// cancelado o error. Contesta los endpoints que usan los drivers con las formas de cada sistema,
// guarda los archivos subidos y los G-code recibidos, y registra cada petición para que una prueba
// la revise o la espere con waitFor.
//
// Fallas a pedido: contestar tarde, no contestar nunca, dejar de escuchar (conexión rechazada),
// contestar basura, contestar un status fijo o una respuesta fija para una ruta.
//
// Todos los métodos se pueden llamar desde cualquier hilo. Cada conexión se atiende en su propio
// hilo y se cierra tras una respuesta, así stop() nunca espera conexiones ociosas.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"

namespace sim {

enum class Fase { libre, imprimiendo, pausado, terminado, cancelado, error };

// Cómo informa las temperaturas: números, sin la clave, null o números escritos como texto.
enum class Temperaturas { numeros, ausentes, nulas, texto };

// Una parte de un cuerpo multipart/form-data, en el orden en que llegó.
struct Parte {
  std::string nombre;
  std::string archivo;  // filename; vacío en un campo de texto
  std::string tipo;     // Content-Type de la parte
  std::string contenido;
  int64_t largo = 0;  // todo lo recibido, aunque no se guarde entero (guardarHasta)
};

// Una petición recibida.
struct Recibida {
  std::string metodo;
  std::string ruta;    // tal como llegó: escapes y consulta incluidos
  std::string camino;  // sin consulta y con los escapes resueltos
  std::multimap<std::string, std::string> consulta;
  // Nombre canónico → primer valor. Ojo: httplib 0.11 entrega los valores con los %XX resueltos
  // y descarta las cabeceras de valor vacío.
  std::map<std::string, std::string> cabeceras;
  std::string cuerpo;                             // crudo; vacío en multipart
  std::vector<Parte> partes;                      // solo en multipart
  std::chrono::steady_clock::time_point llegada;  // cuando terminó de llegar el cuerpo

  // Primer valor de una cabecera; vacío si no vino.
  std::string cabecera(const std::string& nombre) const;
  bool tiene(const std::string& nombre) const;
  // Un campo de texto del multipart (no un archivo); vacío si no vino.
  std::string campo(const std::string& nombre) const;
};

// Estado de la impresión en un instante.
struct Foto {
  Fase fase = Fase::libre;
  std::string archivo;
  double progreso = 0;      // fracción de 0 a 1
  double transcurrido = 0;  // segundos imprimiendo (sin contar pausas)
  double restante = 0;      // segundos
  double total = 0;         // duración de la impresión en segundos
  int64_t trabajo = 0;      // id del trabajo (PrusaLink); 0 sin trabajo
  double boquilla = 0, cama = 0;
  double boquillaObjetivo = 0, camaObjetivo = 0;
  Temperaturas modoTemp = Temperaturas::numeros;
  std::string textoEstado;  // palabra propia forzada con textoEstado(); vacía si no
  std::string mensaje;      // texto del error al terminar en error
};

// Una respuesta HTTP armada.
struct Respuesta {
  int status = 200;
  std::string cuerpo;
  std::string tipo = "application/json";
  std::vector<std::pair<std::string, std::string>> cabeceras;
};

class Impresora {
 public:
  virtual ~Impresora();
  Impresora(const Impresora&) = delete;
  Impresora& operator=(const Impresora&) = delete;

  // "klipper", "octoprint" o "prusalink", como Printer::tipo.
  const std::string& tipo() const { return tipo_; }

  // Empieza a escuchar en esa IP (127.0.0.1, o una de un espacio de red de prueba); puerto 0
  // elige uno libre. false si no pudo.
  bool start(int puerto = 0, const std::string& ip = "127.0.0.1");
  // Deja de escuchar; despierta las peticiones colgadas o lentas. Se puede volver a start().
  void stop();
  int port() const;
  // "http://<ip>:<puerto>"
  std::string url() const;
  // "<ip>:<puerto>", o solo la IP en el puerto 80 (como la escribiría el operador).
  std::string direccion() const;
  // Ajustes de una impresora del puente que apunta a este simulador (con su clave y login).
  virtual Printer impresora(const std::string& id = "sim",
                            const std::string& nombre = "Simulada") const;

  // --- Impresión ---
  // Duración de una impresión completa (por omisión 2 minutos).
  void duracion(std::chrono::milliseconds d);
  // Empieza a imprimir ese archivo si no hay otra impresión en curso.
  bool imprimir(const std::string& archivo);
  bool pausar();
  bool reanudar();
  bool cancelar();
  // Termina la impresión en curso (o la última) como terminado, cancelado o error.
  void terminar(Fase fin, const std::string& mensaje = "");
  // Pone la fase a mano (libre olvida el archivo y el trabajo).
  void fijarFase(Fase f);
  // Mueve la impresión en curso a esa fracción de su duración.
  void fijarProgreso(double fraccion);
  Foto estado() const;
  Fase fase() const;
  // Archivos subidos: nombre → bytes.
  std::map<std::string, std::string> archivos() const;
  // Scripts de G-code recibidos, en orden (una lista de OctoPrint va unida con "\n").
  std::vector<std::string> gcodes() const;

  // Temperaturas fijas; sin llamarla se derivan de la fase (ambiente o de impresión).
  void temperaturas(double boquilla, double cama);
  void modoTemperaturas(Temperaturas m);
  // Fuerza la palabra de estado propia de la familia ("Offline after error", "BUSY", ...);
  // vacío vuelve a la derivada de la fase.
  void textoEstado(const std::string& t);

  // Clave pedida en X-Api-Key; vacía: no se pide.
  void apiKey(const std::string& clave);

  // --- Fallas ---
  void lento(std::chrono::milliseconds espera);
  // true: recibe y registra la petición pero no contesta hasta colgar(false) o stop().
  void colgar(bool si);
  // true: deja de escuchar (conexión rechazada); false: vuelve a escuchar en el mismo puerto.
  bool rechazar(bool si);
  // true: contesta 200 con un cuerpo que no es JSON.
  void basura(bool si);
  // Contesta siempre ese status (0 lo apaga).
  void forzarStatus(int status, const std::string& cuerpo = "");
  // Respuesta fija para un método y un camino exactos (antes que la clave y todo lo demás).
  void responder(const std::string& metodo, const std::string& camino, Respuesta r);
  // Apaga todas las fallas; si había dejado de escuchar por rechazar(true), vuelve a escuchar.
  void sinFallas();

  // --- Registro ---
  // De cada archivo subido se guardan solo los primeros n bytes (Parte::largo cuenta todos); así
  // una subida enorme no ocupa memoria en la prueba. n < 0: se guarda todo.
  void guardarHasta(int64_t n);
  std::vector<Recibida> recibidas() const;
  void olvidar();
  // Espera una petición (ya llegada o por llegar) que cumpla `cond`; nada si vence el límite.
  std::optional<Recibida> waitFor(const std::function<bool(const Recibida&)>& cond,
                                  std::chrono::milliseconds limite);

 protected:
  explicit Impresora(std::string tipo);
  // Contesta una petición ya registrada y sin fallas. Se llama sin mu_ tomado.
  virtual Respuesta atender(const Recibida& r) = 0;
  // true si la clave configurada viene en X-Api-Key (o si no se pide clave).
  bool claveBien(const Recibida& r) const;
  std::string claveApi() const;
  // Guarda un archivo subido y lo cuenta en archivos().
  void guardar(const std::string& nombre, const std::string& datos);
  bool existe(const std::string& nombre) const;
  void anotarGcode(const std::string& script);
  // Quien deriva llama stop() en su destructor: ninguna petición puede quedar en atender()
  // cuando se destruyen sus campos.

 private:
  struct Servidor;
  struct Impresion {
    Fase fase = Fase::libre;
    std::string archivo;
    int64_t acumuladoMs = 0;  // impreso antes del tramo actual
    int64_t desdeMs = 0;      // inicio del tramo actual (reloj estable)
    int64_t trabajo = 0;
    int64_t ultimoTrabajo = 0;
    std::string mensaje;
  };

  void atenderHttp(Recibida r, Respuesta& salida);
  void avanzar(int64_t ahora) const;  // con mu_ tomado; termina sola una impresión cumplida
  int64_t transcurridoMs(int64_t ahora) const;  // con mu_ tomado
  bool escuchar(int puerto, const std::string& ip);
  void dejarDeEscuchar();

  const std::string tipo_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // nuevas peticiones, fallas que cambian, parada
  mutable Impresion imp_;       // protegido por mu_
  int64_t duracionMs_ = 120000;
  std::optional<std::pair<double, double>> temps_;
  Temperaturas modoTemp_ = Temperaturas::numeros;
  std::string textoEstado_;
  std::string clave_;
  std::map<std::string, std::string> archivos_;
  std::vector<std::string> gcodes_;
  int64_t lentoMs_ = 0;
  bool colgar_ = false;
  std::atomic<int64_t> guardarHasta_{-1};
  bool basura_ = false;
  int statusFijo_ = 0;
  std::string cuerpoFijo_;
  std::map<std::pair<std::string, std::string>, Respuesta> fijas_;
  std::deque<Recibida> recibidas_;
  bool parando_ = false;
  int puerto_ = 0;
  std::string ip_ = "127.0.0.1";  // todo lo de arriba protegido por mu_

  std::mutex srvMu_;               // start, stop y rechazar; se toma antes que mu_
  std::unique_ptr<Servidor> srv_;  // protegido por srvMu_
  bool rechazando_ = false;        // protegido por srvMu_; dejó de escuchar por rechazar(true)
};

class Moonraker : public Impresora {
 public:
  Moonraker();
  ~Moonraker() override;

 protected:
  Respuesta atender(const Recibida& r) override;
};

// Además del control de la impresora, el flujo de llaves de aplicación (/plugin/appkeys): un
// pedido recibe un token, se consulta con 202 hasta que alguien decide, da 200 con la llave si se
// permitió y 404 si se negó o venció. La decisión la toma una prueba con decidir() o, como la
// página de OctoPrint, un POST a /plugin/appkeys/decision/<token> con {"decision": true|false}.
class OctoPrint : public Impresora {
 public:
  OctoPrint();
  ~OctoPrint() override;

  // Tokens de los pedidos que esperan decisión, en orden de llegada.
  std::vector<std::string> pedidosLlave() const;
  // Permite o niega un pedido (token vacío: todos los que esperan). Al permitir se entrega la
  // clave configurada; sin clave se inventa una y desde entonces se pide.
  void decidir(bool permitir, const std::string& token = "");
  // Los pedidos que esperan vencen (como en OctoPrint cuando nadie consulta a tiempo).
  void vencerPedidos();

 protected:
  Respuesta atender(const Recibida& r) override;

 private:
  enum class Decision { espera, permitido, negado };
  struct Pedido {
    std::string app;
    Decision d = Decision::espera;
  };
  Respuesta llaves(const Recibida& r);

  mutable std::mutex amu_;
  std::vector<std::pair<std::string, Pedido>> pedidos_;  // protegido por amu_
};

// Desafío digest de PrusaLink. Como el firmware de las impresoras: sin qop ni opaque, realm
// "Printer API"; un nonce vencido con la contraseña bien se contesta 401 con stale=true.
struct Digest {
  std::string usuario = "maker";
  std::string clave;  // vacía: sin digest
  std::string realm = "Printer API";
  std::string qop;     // "" o la lista que se anuncia ("auth", "auth,auth-int")
  std::string opaque;  // vacío: no se manda
  std::chrono::milliseconds vidaNonce{std::chrono::minutes(5)};
};

class PrusaLink : public Impresora {
 public:
  PrusaLink();
  ~PrusaLink() override;

  void digest(Digest d);
  // El nonce actual vence ya: la próxima petición que lo use recibe stale=true.
  void vencerNonce();
  Printer impresora(const std::string& id = "sim",
                    const std::string& nombre = "Simulada") const override;

 protected:
  Respuesta atender(const Recibida& r) override;

 private:
  // nullopt si pasa; si no, el 401 que toca.
  std::optional<Respuesta> autenticar(const Recibida& r);
  Respuesta noAutorizado(bool stale);

  mutable std::mutex dmu_;
  Digest dig_;                      // protegido por dmu_
  std::string nonce_;               // protegido por dmu_
  int64_t nonceDesde_ = 0;          // protegido por dmu_
  std::set<std::string> ncVistos_;  // protegido por dmu_
};

// Foto JPEG chica y válida (128×96, grises) con una barra llena hasta `progreso` (de 0 a 1):
// lo que sirve la cámara de Klipper y de OctoPrint en /webcam/?action=snapshot.
std::string fotoJpeg(double progreso);

// El simulador de ese tipo de impresora ("klipper", "octoprint", "prusalink"); nullptr si no hay.
std::unique_ptr<Impresora> crear(const std::string& tipo);

}  // namespace sim
