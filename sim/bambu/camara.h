// sim/bambu/camara.h: la cámara de una Bambu A1/P1 simulada: un servidor TLS que espera el
// paquete de entrada de 80 bytes y, si el usuario y el código coinciden, manda cuadros con
// cabecera de 16 bytes y una foto JPEG de verdad (gris, hecha a mano). Con un código equivocado
// cierra sin mandar nada, como la impresora. Se le puede pedir otra secuencia de cuadros.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/bambu/pares.h"

namespace sim {

// Un JPEG baseline gris de ancho x alto (múltiplos de 8), de unos 250 bytes.
std::string jpegGris(int ancho, int alto);
// Cabecera de cuadro: largo en little-endian y 12 bytes más.
std::string cabeceraCuadro(uint32_t largo);

class CamaraBambu {
 public:
  CamaraBambu(const Certificado& cert, std::string codigo);
  int puerto() const { return srv_->puerto(); }
  // Lo que se manda tras una entrada válida; por omisión, cuadros con la foto sin fin.
  void guion(std::vector<std::string> bytes);
  std::vector<std::string> logins();
  int conexiones() const { return srv_->conexiones(); }

 private:
  const std::string codigo_;
  std::mutex mu_;
  std::vector<std::string> guion_;   // protegido por mu_
  std::vector<std::string> logins_;  // protegido por mu_
  std::unique_ptr<ServidorTls> srv_;
};

}  // namespace sim
