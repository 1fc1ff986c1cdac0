// drivers/peticion.h: lo que comparten los drivers HTTP, las cámaras y la búsqueda de impresoras:
// la petición a una impresora con su límite, la URL base, el cuerpo multipart y la lectura de
// números en respuestas JSON.
// request usa un solo transporte para todo el proceso (proxies del entorno, HTTPS sin verificar,
// DNS y sesiones TLS compartidos) y sirve a todos los hilos a la vez.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config.h"
#include "core/http.h"
#include "core/resultado.h"

// Respuesta de una impresora, con cualquier status HTTP.
struct Resp {
  int Status = 0;
  // Nombre canónico ("Www-Authenticate") → todos sus valores.
  std::map<std::string, std::vector<std::string>> Header;
  std::string Body;
  // La conexión se cortó después de la cabecera: Body es solo lo que alcanzó a llegar.
  bool Cortada = false;

  // Primer valor de una cabecera (el nombre se compara sin mayúsculas); vacío si no vino.
  std::string cabecera(const std::string& nombre) const;
};

// Cuerpo de una petición: ninguno, unos bytes, o un archivo que se manda leyéndolo del disco.
struct Cuerpo {
  Cuerpo() = default;
  Cuerpo(std::nullopt_t) {}                                      // NOLINT
  Cuerpo(std::string b) : bytes(std::move(b)) {}                 // NOLINT
  Cuerpo(const char* b) : bytes(std::string(b)) {}               // NOLINT
  Cuerpo(std::optional<std::string> b) : bytes(std::move(b)) {}  // NOLINT
  Cuerpo(CuerpoArchivo a) : archivo(std::move(a)) {}             // NOLINT
  std::optional<std::string> bytes;
  std::optional<CuerpoArchivo> archivo;
};

// Una petición HTTP a una impresora. Todo status es una respuesta; los errores son de transporte:
// "La impresora no respondió (host:puerto)" al vencer el límite, "No se pudo conectar a
// host:puerto: revisa la IP y que esté prendida" si rechaza o no hay ruta, o el texto del
// transporte. Un cuerpo ausente no manda cuerpo; uno presente y vacío manda largo 0.
// timeout 0 son 15 s. Un cuerpo de respuesta (ya descomprimido) de más de maxCuerpo bytes falla:
// "La impresora (host:puerto) mandó demasiado: ...".
Resultado<Resp> request(const std::string& method, const std::string& url,
                        const std::map<std::string, std::string>& headers, const Cuerpo& body,
                        std::chrono::milliseconds timeout, int64_t maxCuerpo = kCuerpoChico);

// Como request, sin bloquear a quien llama y sin cuerpo de archivo: la petición va al bucle HTTP de
// las impresoras (un hilo para todas) y `listo` recibe el resultado, una vez, en ese hilo. Para
// las consultas de estado, que son cortas y se repiten.
void requestAsync(const std::string& method, const std::string& url,
                  const std::map<std::string, std::string>& headers,
                  std::optional<std::string> body, std::chrono::milliseconds timeout,
                  std::function<void(Resultado<Resp>)> listo, int64_t maxCuerpo = kCuerpoChico);
// Conexiones ociosas que el bucle de las impresoras guarda para reusar (una por impresora).
inline constexpr int64_t kConexionesGuardadas = 2048;

// "http://" + host, más ":" + puerto cuando es mayor que 0.
std::string base(const Printer& p);

struct Multipart {
  CuerpoArchivo cuerpo;  // las partes de texto alrededor de los bytes del archivo
  std::string tipo;      // "multipart/form-data; boundary=..."
};

// Cuerpo multipart/form-data (RFC 7578) con un separador aleatorio nuevo: los campos en orden y
// al final el archivo en ruta (leído al mandar), cuyo nombre pierde las comillas dobles.
Multipart multipartBody(const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::string& fileField, const std::string& fileName,
                        const std::string& ruta);

// Número de una respuesta: un número tal cual, un texto leído como decimal (0 si no lo es),
// cualquier otra cosa 0.
double jsonNum(const nlohmann::json& v);

// Límites por llamada de los drivers HTTP. Los valores por omisión son los de producción; las
// pruebas los achican para no esperar minutos.
struct LimitesHttp {
  std::chrono::milliseconds status{6000};
  std::chrono::milliseconds orden{15000};
  std::chrono::milliseconds subida{300000};
};
