// core/http.h: clientes HTTP sobre libcurl que comparten la nube y las impresoras.
// Un ClienteHttp hace una petición por llamada, en el hilo de quien llama, y sirve a todos los
// hilos a la vez (comparten el DNS y las sesiones TLS, no las conexiones). Un BucleHttp lleva
// muchas peticiones cortas a la vez en un solo hilo. Cada petición lleva su límite de tiempo total.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Un cuerpo que se manda leyendo el archivo en bloques: antes, los bytes del archivo y despues.
struct CuerpoArchivo {
  std::string antes;
  std::string ruta;
  std::string despues;
};

// Topes de lo que se lee a memoria, según lo que se espera de la respuesta.
inline constexpr int64_t kCuerpoChico = int64_t{1} << 20;     // estados, sesión, errores
inline constexpr int64_t kCuerpoFilas = int64_t{16} << 20;    // filas de las tablas de la nube
inline constexpr int64_t kCabecerasMax = int64_t{256} << 10;  // todas las cabeceras juntas

struct PeticionHttp {
  std::string metodo = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> cabeceras;
  std::optional<std::string> cuerpo;  // ausente: sin cuerpo; presente y vacío: cuerpo de largo 0
  std::optional<CuerpoArchivo> archivo;  // en lugar de cuerpo: se lee del disco al mandar
  // Si no está vacío, el cuerpo de una respuesta 2xx se escribe en ese archivo (desde cero) en
  // lugar de quedar en body, sin tope de memoria; un fallo al escribir corta la transferencia.
  std::string guardarEn;
  // Como guardarEn, pero cada trozo de ese cuerpo pasa por esta función (que lo escribe donde
  // quiera). Devuelve 0 o un errno, que corta la transferencia como un fallo al escribir.
  std::function<int(std::string_view)> recibir;
  int64_t limiteMs = 15000;  // todo el intercambio: conexión, envío y respuesta
  // Lo más que se guarda en memoria del cuerpo de la respuesta, ya descomprimido. Pasarlo corta la
  // transferencia como una falla del transporte (una respuesta gzip puede crecer mil veces).
  int64_t maxCuerpo = kCuerpoChico;
};

struct RespuestaHttp {
  bool ok = false;      // false: falló el transporte (no hubo respuesta completa)
  bool tiempo = false;  // el fallo fue el límite de tiempo
  bool grande = false;  // el fallo fue que la respuesta pasó maxCuerpo (o las cabeceras su tope)
  std::string error;    // texto del fallo de transporte
  int errnoSO = 0;      // errno de la conexión (ECONNREFUSED, EHOSTUNREACH...); 0 si no hubo
  int status = 0;       // si falló el transporte: el de la respuesta si ya llegó su cabecera
  int errnoDisco = 0;   // errno de escribir en guardarEn o leer el archivo del cuerpo; 0 si no hubo
  // Nombres de cabecera en forma canónica ("Www-Authenticate"), con todos sus valores.
  std::map<std::string, std::vector<std::string>> header;
  std::string body;

  // Primer valor de una cabecera (el nombre se compara sin mayúsculas); vacío si no está.
  std::string cabecera(const std::string& nombre) const;
};

struct OpcionesHttp {
  bool proxyDelEntorno = false;  // tomar http_proxy / https_proxy / no_proxy del entorno
  bool verificarTls = true;      // false: se acepta cualquier certificado
};

class ClienteHttp {
 public:
  explicit ClienteHttp(OpcionesHttp opciones);
  ~ClienteHttp();
  ClienteHttp(const ClienteHttp&) = delete;
  ClienteHttp& operator=(const ClienteHttp&) = delete;

  RespuestaHttp hacer(const PeticionHttp& p) const;

 private:
  struct Transporte;
  OpcionesHttp opciones_;
  std::unique_ptr<Transporte> t_;
};

// Muchas peticiones cortas a la vez en un solo hilo propio, con un multi de libcurl: lo que usan
// las consultas de estado de cientos de impresoras sin un hilo por consulta. Cada petición lleva su
// límite de tiempo (limiteMs) y las conexiones se reusan entre peticiones al mismo host.
// enviar se llama desde cualquier hilo; cada `listo` se llama una sola vez, desde el hilo del
// bucle, y tiene que ser corto: sin red, sin disco y sin esperar a nadie (lo mismo que un lock
// corto está bien). Sin cuerpo de archivo ni guardarEn: para eso está ClienteHttp.
class BucleHttp {
 public:
  using Listo = std::function<void(RespuestaHttp)>;
  // maxConexiones: las conexiones ociosas que se guardan para reusar.
  BucleHttp(OpcionesHttp opciones, int64_t maxConexiones);
  // Las que sigan en vuelo terminan con el error "el cliente HTTP se cerró".
  ~BucleHttp();
  BucleHttp(const BucleHttp&) = delete;
  BucleHttp& operator=(const BucleHttp&) = delete;

  void enviar(PeticionHttp p, Listo listo);
  // Peticiones enviadas cuyo `listo` todavía no volvió.
  int64_t enVuelo() const;

  struct Estado;

 private:
  std::unique_ptr<Estado> e_;
};

// "www-authenticate" → "Www-Authenticate".
std::string nombreCanonico(const std::string& nombre);
// Parte host[:puerto] de una URL tal como está escrita; vacío si no se entiende.
std::string hostDeURL(const std::string& url);
// Escapa un texto para una consulta (espacio → "+", reservados → %XX).
std::string escaparConsulta(const std::string& s);
// Escapa un segmento de ruta (espacio → %20, "/" → %2F).
std::string escaparSegmento(const std::string& s);
