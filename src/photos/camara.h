// photos/camara.h: una foto JPEG de la cámara de una impresora, sea de la familia que sea.
// Las funciones no guardan estado y se pueden llamar desde varios hilos a la vez, también para la
// misma impresora; quien llama pone el límite de toda la llamada. Para no abrir dos conexiones a
// una misma cámara, quien toma fotos desde varios hilos pasa por una CapturaCompartida.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/resultado.h"

// Tope de una foto (y de cualquier respuesta de una cámara) que se lee a memoria.
inline constexpr int64_t kFotoCamaraMax = 4 * 1024 * 1024;

// Los bytes de la foto, o por qué no se pudo.
Resultado<std::string> fotoCamara(const Printer& p);
// Klipper: la primera cámara habilitada de /server/webcams/list que da una foto.
Resultado<std::string> fotoMoonraker(const Printer& p);
// OctoPrint: la URL de foto de /api/settings (webcam o el plugin de la webcam clásica).
Resultado<std::string> fotoOcto(const Printer& p);

// Una descarga (10 s) que tiene que ser una JPEG completa con status 200.
Resultado<std::string> bajarJPEG(const std::string& url,
                                 const std::map<std::string, std::string>& headers);

// URL absoluta de la foto. Un camino ("/...") va a http://host; localhost, 127.0.0.1 y 0.0.0.0
// (la cámara vista desde la impresora misma) pasan a ser el host sin su puerto, conservando el
// puerto propio de la URL. Vacía si la URL no sirve.
std::string urlCamara(const std::string& url, const std::string& host);

// Más de 200 bytes y empieza con FF D8 FF.
bool jpegCompleta(std::string_view datos);

// A lo sumo una captura en marcha por impresora: quien pide una mientras otra corre espera esa
// misma y se queda con su resultado, en lugar de abrir otra conexión a la cámara (las placas
// chicas y los servidores de webcam sirven mal varias a la vez, y algunos se traban).
// Se usa desde cualquier hilo. Una captura que sigue después de que venció el límite de todos
// sus interesados termina sola en su hilo; hasta entonces, quien llega la espera a ella.
class CapturaCompartida {
 public:
  using Camara = std::function<Resultado<std::string>(const Printer&)>;

  CapturaCompartida();
  // Una foto de p con `camara`, esperando a lo sumo `limite`; al vencer, el error
  // etiqueta + " tardó demasiado".
  Resultado<std::string> tomar(const Camara& camara, const Printer& p,
                               std::chrono::milliseconds limite, const std::string& etiqueta);
  // Cuántos esperan ahora la captura en marcha de esa impresora (0 si no hay ninguna).
  int esperando(const std::string& id) const;

 private:
  struct EnCurso;
  struct Estado;
  std::shared_ptr<Estado> estado_;  // compartido con los hilos de captura, que pueden durar más
};
