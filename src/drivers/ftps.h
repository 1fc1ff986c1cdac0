// drivers/ftps.h: subida de un archivo de impresión a una Bambu por FTP sobre TLS implícito.
// Habla lo justo para una subida: entrar, modo binario, protección, pasivo, STOR y QUIT. La
// conexión de datos retoma la sesión TLS de la de control, como exigen estas impresoras.
// Sin estado: cada llamada abre y cierra sus conexiones; se puede llamar desde cualquier hilo.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/resultado.h"

struct LimitesFtps {
  std::chrono::milliseconds conectar{15000};  // TCP más saludo TLS, de cada conexión
  std::chrono::milliseconds plazo{600000};    // toda lectura y escritura
};

// Entrega hasta n bytes en buf: cuántos dio, 0 al final, -1 si no pudo leer.
using FuenteFtps = std::function<int64_t(char* buf, size_t n)>;

// Sube lo que entregue `leer` a la carpeta raíz de la impresora como `nombre`.
Error ftpsSubir(const std::string& host, const std::string& codigo, const std::string& nombre,
                const FuenteFtps& leer, int64_t port, LimitesFtps lim = LimitesFtps());

// Sube el archivo local `ruta` a la carpeta raíz de la impresora como `nombre` (tal cual, sin
// escapar). port 0: QUOBEL_BAMBU_FTP, o 990. El archivo se lee de a bloques, nunca entero.
Error ftpsUpload(const std::string& host, const std::string& codigo, const std::string& nombre,
                 const std::string& ruta, int64_t port, LimitesFtps lim = LimitesFtps());
