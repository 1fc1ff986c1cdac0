// drivers/driver.h: lo que el bucle, los comandos y el panel piden a cualquier impresora.
// Una instancia sirve a todos los hilos a la vez; cada familia dice qué protege con su lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/config.h"
#include "core/resultado.h"
#include "core/temporal.h"
#include "drivers/peticion.h"

// Palabras de estado de St::Estado.
namespace estado {
inline constexpr const char* libre = "libre";
inline constexpr const char* imprimiendo = "imprimiendo";
inline constexpr const char* pausado = "pausado";
inline constexpr const char* terminado = "terminado";
inline constexpr const char* error = "error";
inline constexpr const char* desconectada = "desconectada";
}  // namespace estado

// Estado que informa una impresora.
struct St {
  std::string Estado;
  double Progreso = 0;  // fracción de 0 a 1
  double Restante = 0;  // segundos
  std::optional<double> Boquilla;
  std::optional<double> Cama;
  std::string Archivo;
  std::string Detalle;
  std::string Fin;  // palabra propia de la impresora para el final del trabajo (solo Klipper)
  bool operator==(const St&) const = default;
};

// Forma JSON: estado, progreso, restante, boquilla y cama si se conocen, archivo, detalle, fin si
// no está vacío.
nlohmann::json aJson(const St& s);

class Driver {
 public:
  virtual ~Driver() = default;
  // Suelta lo que tenga abierto (solo Bambu guarda una conexión).
  virtual void Close() = 0;
  // "pausar", "reanudar" o "cancelar"; cualquier otra palabra se rechaza sin mandar nada.
  virtual Error Cmd(const std::string& palabra) = 0;
  virtual Error Gcode(const std::string& script) = 0;
  virtual Resultado<St> Status() = 0;
  // Pide el estado sin bloquear a quien llama: `listo` se llama una sola vez con el resultado,
  // desde el hilo del bucle HTTP de las impresoras, y tiene que ser corto. Las familias HTTP lo
  // hacen así (y su Status lo espera); las demás devuelven false sin llamar a `listo`, y quien
  // pide corre Status en una tarea.
  virtual bool pedirEstado(std::function<void(Resultado<St>)> listo) {
    (void)listo;
    return false;
  }
  // Guarda el archivo en la impresora con ese nombre y lo empieza a imprimir. Los bytes se leen
  // del disco a medida que se mandan; el archivo sigue siendo de quien llama.
  virtual Error Upload(const std::string& nombre, const ArchivoTemporal& archivo) = 0;
};

// Status por el camino de pedirEstado, esperando la respuesta; Status si la familia no pide sin
// bloquear.
Resultado<St> esperarEstado(Driver& d);

// Driver nuevo de la familia de la impresora; nullptr si el tipo no es de ninguna familia.
std::shared_ptr<Driver> crearDriver(const Printer& p);

// Palabras que aceptan todos los Cmd.
bool palabraValida(const std::string& palabra);

// Un driver vivo por impresora, reemplazado cuando cambian sus ajustes.
class Conexiones {
 public:
  using Fabrica = std::function<std::shared_ptr<Driver>(const Printer&)>;
  // Las pruebas pasan su propia fábrica para ver cuándo se crea y se cierra cada driver.
  explicit Conexiones(Fabrica fabrica = crearDriver) : fabrica_(std::move(fabrica)) {}
  Conexiones(const Conexiones&) = delete;
  Conexiones& operator=(const Conexiones&) = delete;

  // El driver de la impresora; nullptr si su tipo no es de ninguna familia. Mientras la forma
  // JSON entera de la impresora no cambie es el mismo; si cambia, el viejo se cierra.
  std::shared_ptr<Driver> conn(const Printer& p);
  // Cierra y olvida el driver de esa impresora, si hay.
  void dropConn(const std::string& id);

 private:
  struct connEntry {
    std::shared_ptr<Driver> d;
    std::string sig;
  };
  Fabrica fabrica_;
  // Nunca se tiene mientras se cierra un driver (Close puede esperar a la red).
  std::mutex connCacheMu;
  std::map<std::string, connEntry> connCache;  // protegido por connCacheMu
};
