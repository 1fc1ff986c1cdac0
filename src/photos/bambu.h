// photos/bambu.h: la cámara de las Bambu A1 y P1: fotos JPEG sueltas por un protocolo propio
// sobre TLS (puerto 6000). Las X1 y H2 mandan video RTSP y quedan afuera.
// Sin estado; se puede llamar desde cualquier hilo.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/config.h"
#include "core/resultado.h"

struct LimitesCamaraBambu {
  std::chrono::milliseconds conectar{8000};  // TCP más saludo TLS
  std::chrono::milliseconds total{15000};    // todo lo que sigue al saludo
};

// El paquete de entrada de 80 bytes: usuario "bblp" y el código (a lo sumo 32 bytes).
std::string loginCamaraBambu(const std::string& codigo);

// Una foto de la cámara. puerto 0: QUOBEL_BAMBU_CAM, o 6000.
Resultado<std::string> fotoBambu(const std::string& host, const std::string& codigo,
                                 int64_t puerto = 0, LimitesCamaraBambu lim = LimitesCamaraBambu());

// La cámara de una impresora Bambu: el texto de RTSP para X1 y H2 sin abrir nada; si no,
// fotoBambu con su host y su código.
Resultado<std::string> camaraBambu(const Printer& p);
