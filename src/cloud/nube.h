// cloud/nube.h: la sesión de la cuenta, las tablas y el almacenamiento del proyecto en la nube.
// Una Nube sirve a todos los hilos a la vez. tokMu hace de la revisión y la renovación del token un
// solo paso (a lo sumo una renovación en vuelo); con tokMu tomado se puede tomar cfgMu, nunca al
// revés. La sesión vive en ctx.cfg.session (bajo cfgMu) y se guarda en disco con cada cambio.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/contexto.h"
#include "core/http.h"
#include "core/resultado.h"
#include "core/temporal.h"

// La frase de un error del servicio de cuentas (su cuerpo tal como vino) o de las tablas (el
// cuerpo ya decodificado; null si no era JSON).
std::string fraseDeAuth(const std::string& cuerpo, int status);
std::string fraseDeRest(const nlohmann::json& valor, int status);

class Nube {
 public:
  explicit Nube(Contexto& ctx);

  // Sesión.
  Resultado<nlohmann::json> sbAuth(const std::string& grant, const nlohmann::json& body);
  void setSession(const nlohmann::json& respuesta);
  // Entrar falla también si la sesión no se pudo guardar en disco (queda solo en memoria).
  Resultado<User> sbLogin(const std::string& email, const std::string& password);
  Resultado<User> sbFromTokens(const std::string& access, const std::string& refresh);
  Resultado<std::string> sbToken();

  // Tablas: path es la tabla con su consulta, ya armada por cloud/tablas.h. El valor es la
  // respuesta decodificada; null cuando no hubo cuerpo o no se pudo decodificar.
  Resultado<nlohmann::json> sbRest(const std::string& method, const std::string& path,
                                   const std::optional<nlohmann::json>& body = std::nullopt,
                                   const std::string& prefer = "");
  // Una escritura que solo vale una vez (un PATCH condicional con kPreferDevolver, un POST de una
  // fila con su id). Si la red obligó a mandarla dos veces, la primera pudo aplicarse y perder su
  // respuesta: la repetición ya no encuentra la fila (lista vacía) o choca con ella (error). En
  // ese caso se lee `releer` (un GET que solo encuentra la fila si quedó como la dejó esta
  // escritura) y, si da filas, ese es el valor. Si no, vale lo que contestó la repetición.
  Resultado<nlohmann::json> sbUnaVez(const std::string& method, const std::string& path,
                                     const nlohmann::json& body, const std::string& prefer,
                                     const std::string& releer);

  // Almacenamiento.
  std::string objURL(const std::string& path) const;
  // Un archivo escrito en destino a medida que llega; si falla, destino puede quedar a medias.
  Error sbDownload(const std::string& path, const ArchivoTemporal& destino);
  // Lo mismo pasando cada trozo por recibir (0 o un errno, que corta la descarga).
  Error sbDownload(const std::string& path, const std::function<int(std::string_view)>& recibir);
  Error sbUpload(const std::string& path, const std::string& bytes);
  // Sube el archivo leyéndolo del disco a medida que se manda.
  Error sbUpload(const std::string& path, const ArchivoTemporal& archivo);
  // Lo mismo con un archivo que no es de la Nube ni se toca (el G-code que exporta Orca).
  Error sbUploadDesde(const std::string& path, const std::string& rutaLocal);
  Error sbUploadTipo(const std::string& bucket, const std::string& path, const std::string& bytes,
                     const std::string& contentType);

  // Costuras para las pruebas; se cambian antes de usar la Nube desde varios hilos.
  // Pausa antes de repetir una petición que falló en la red (700 ms).
  std::function<void(int64_t ms)> pausa;
  int64_t limiteMs = 60000;          // cada llamada de sesión o de tablas
  int64_t limiteArchivoMs = 600000;  // bajar y subir archivos de trabajos
  int64_t limiteFotoMs = 60000;      // subir fotos (sbUploadTipo)

 private:
  // Guarda la sesión de una respuesta de la cuenta y devuelve cómo salió el guardado en disco.
  // Con `enviada`, solo si la sesión guardada todavía tiene esa ficha de renovación (revisado y
  // cambiado en un solo paso bajo cfgMu); si no, nada.
  std::optional<Error> guardarSesion(const nlohmann::json& respuesta, const std::string* enviada);
  // sbRest que además dice si la escritura salió dos veces.
  Resultado<nlohmann::json> rest(const std::string& method, const std::string& path,
                                 const std::optional<nlohmann::json>& body,
                                 const std::string& prefer, bool& repetida);
  // Segundos Unix enteros del reloj del contexto.
  int64_t ahoraSeg() const;
  // URL de almacenamiento de un balde con la ruta ya escapada por segmentos.
  std::string urlObjeto(const std::string& bucket, const std::string& ruta) const;
  // El cuerpo va a guardarEn o, si está vacío, a recibir; nunca entero a la memoria.
  Resultado<RespuestaHttp> bajar(const std::string& path, const std::string& guardarEn,
                                 std::function<int(std::string_view)> recibir);
  Error subir(const std::string& path, std::optional<std::string> bytes,
              std::optional<CuerpoArchivo> archivo);

  Contexto& ctx_;
  // Orden: tokMu antes que ctx_.cfgMu, nunca al revés.
  std::mutex tokMu;
  // Sin proxy del entorno: la cuenta se alcanza directo (las impresoras usan otro cliente).
  ClienteHttp httpClient;
};
