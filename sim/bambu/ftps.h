// sim/bambu/ftps.h: el FTPS de una Bambu simulado dentro del proceso, sin vsftpd ni cuenta del
// sistema (el demo corre sin tocar usuarios): TLS implícito en 127.0.0.1, TLS 1.2 como máximo,
// usuario "bblp" con el código de acceso, modo pasivo, y la conexión de datos tiene que retomar
// la sesión TLS de la de control; si no, "522 session reuse required", como la impresora.
// Los archivos subidos caen en `tarjeta` (solo su carpeta de arriba), escritos de a bloques a un
// archivo de paso que se renombra al terminar. Una subida a la vez, como la impresora.
// Cada conexión se atiende en su hilo; los contadores se pueden leer desde cualquiera.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sim/bambu/pares.h"

namespace sim {

class FtpsBambu {
 public:
  FtpsBambu(const Certificado& cert, std::string codigo, std::string tarjeta);
  ~FtpsBambu();
  int puerto() const { return control_->puerto(); }
  int subidas();     // terminadas bien
  int sinRetomar();  // rechazadas porque los datos no retomaron la sesión
  // Recibe los datos a lo sumo a ese ritmo (una Wi-Fi lenta); 0 sin límite.
  void limitar(int64_t bytesPorSegundo) { ritmo_ = bytesPorSegundo; }
  // true: deja de leer los datos (la conexión sigue abierta, no se mueve un byte).
  void trabar(bool si) { trabada_ = si; }

 private:
  struct Transferencia {
    std::string destino;  // vacío: nadie espera datos
    bool tomada = false;  // una conexión de datos ya la atiende
    bool lista = false;
    bool retomada = false;
    bool ok = false;
  };
  void atenderControl(Sesion& s);
  void atenderDatos(Sesion& s);
  // Espera la conexión de datos de un STOR ya contestado con 150 y da la respuesta final.
  std::string recibir();

  const std::string codigo_;
  const std::string tarjeta_;
  std::mutex subidaMu_;  // una subida a la vez; se toma antes que mu_
  std::mutex mu_;
  std::condition_variable cv_;
  Transferencia t_;     // protegido por mu_
  int subidas_ = 0;     // protegido por mu_
  int sinRetomar_ = 0;  // protegido por mu_
  bool fin_ = false;    // protegido por mu_
  // El de datos comparte el contexto TLS del de control, y con él sus sesiones.
  std::unique_ptr<ServidorTls> control_;
  std::unique_ptr<ServidorTls> datos_;
  std::atomic<int64_t> ritmo_{0};
  std::atomic_bool trabada_{false};
};

}  // namespace sim
