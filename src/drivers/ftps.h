// drivers/ftps.h: subida de un archivo de impresión a una Bambu por FTP sobre TLS implícito.
// Habla lo justo para una subida: entrar, modo binario, protección, pasivo, STOR y QUIT. La
// conexión de datos retoma la sesión TLS de la de control, como exigen estas impresoras.
// Sin estado: cada llamada abre y cierra sus conexiones; se puede llamar desde cualquier hilo.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/resultado.h"

struct LimitesFtps {
  std::chrono::milliseconds conectar{15000};  // TCP más saludo TLS, de cada conexión
  // Una lectura o escritura falla si pasa esto sin que se mueva un byte; nunca por ser larga: un
  // archivo grande por una Wi-Fi lenta tarda lo que tarde.
  std::chrono::milliseconds sinAvance{60000};
};

// Entrega hasta n bytes en buf: cuántos dio, 0 al final, -1 si no pudo leer.
using FuenteFtps = std::function<int64_t(char* buf, size_t n)>;

// Lee hasta n bytes en buf (al menos 1) o falla con la frase de la conexión.
using LecturaFtp = std::function<Resultado<size_t>(char* buf, size_t n)>;

// Las respuestas de la conexión de control, leídas de a una línea por un búfer de 4096 bytes.
// Sin sockets: la subida le da la conexión; las pruebas, bytes fijos.
class RespuestasFtp {
 public:
  struct Respuesta {
    int codigo = 0;
    std::string texto;
  };
  explicit RespuestasFtp(LecturaFtp leer);
  // La primera línea con un código de tres cifras y un espacio; salta las demás (las de
  // continuación). Una lectura que falla devuelve su frase.
  Resultado<Respuesta> leer();

 private:
  Resultado<std::string> linea();
  LecturaFtp leer_;
  std::vector<char> buf_;
  size_t ini_ = 0, fin_ = 0;
};

// El puerto de datos de una respuesta a PASV (quinto número por 256 más el sexto); nada si no trae
// seis números separados por comas.
std::optional<int64_t> puertoPasivo(const std::string& texto);

// Sube lo que entregue `leer` a la carpeta raíz de la impresora como `nombre`.
Error ftpsSubir(const std::string& host, const std::string& codigo, const std::string& nombre,
                const FuenteFtps& leer, int64_t port, LimitesFtps lim = LimitesFtps());

// Sube el archivo local `ruta` a la carpeta raíz de la impresora como `nombre` (tal cual, sin
// escapar). port 0: QUOBEL_BAMBU_FTP, o 990. El archivo se lee de a bloques, nunca entero.
Error ftpsUpload(const std::string& host, const std::string& codigo, const std::string& nombre,
                 const std::string& ruta, int64_t port, LimitesFtps lim = LimitesFtps());
