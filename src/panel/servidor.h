// panel/servidor.h: el servidor del panel, solo en 127.0.0.1, con su guardia y sus rutas.
// Cada pedido corre en su propia tarea, junto al ciclo del taller; los manejadores tocan la
// configuración solo con cfgMu y el estado vivo solo por el Taller.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/resultado.h"
#include "loop/puente.h"
#include "panel/argumentos.h"

// Las cuatro familias con su nombre para mostrar, en orden.
struct TipoImpresora {
  const char* valor;
  const char* nombre;
};
extern const TipoImpresora tiposImpresora[4];
// Nombre para mostrar de un tipo; el tipo mismo si no está en la tabla.
std::string tipoNombre(const std::string& tipo);

// Escribe una respuesta: un texto JSON tal cual, cualquier otro valor como JSON con salto final;
// tipo vacío = JSON UTF-8.
void responder(httplib::Response& res, int status, const nlohmann::json& valor,
               const std::string& tipo = "");
void responderTexto(httplib::Response& res, int status, const std::string& texto,
                    const std::string& tipo);
// El valor de un solo uso que acompaña al inicio con Google: lo da el enlace que entrega el panel
// y vuelve por "/auth". Sin él, cualquier página podría mandar a "/auth" fichas de otra cuenta y
// el puente entraría con ella. Sirve a todos los hilos.
class SelloGoogle {
 public:
  // El sello vigente; se crea uno nuevo si no hay.
  std::string dar();
  // true si es el vigente. Vigente o no, después de revisarlo ya no hay sello.
  bool usar(const std::string& sello);

 private:
  std::mutex mu_;
  std::string actual_;  // protegido por mu_
};

class Panel {
 public:
  // Un manejador escribe su respuesta con responder (200) o devuelve un error (400).
  using Manejador =
      std::function<Error(const httplib::Request&, httplib::Response&, const nlohmann::json&)>;

  explicit Panel(Puente& p);
  ~Panel();

  // Arranque normal: arma la página, toma el puerto (o avisa "ya está abierto" y termina el
  // proceso con 0), registra la línea de listo, abre la ventana si toca y sirve en una tarea.
  void startPanel(bool abrir);

  // Para pruebas: toma el puerto de los ajustes (0 = cualquiera libre) y sirve en una tarea.
  // Devuelve el puerto, o 0 si estaba tomado.
  int escuchar();
  void parar();

  // Registra (o reemplaza) el manejador de una ruta "/api/...".
  void ruta(const std::string& path, Manejador m);

  Puente& puente;
  SelloGoogle selloGoogle;

 private:
  void atender(const httplib::Request& req, httplib::Response& res, const std::string* cuerpo);
  void armarPagina();

  std::unique_ptr<httplib::Server> srv_;
  std::string pagina_;
  std::map<std::string, Manejador> api_;
  int puerto_ = 0;
};

// Registra en el panel todas las rutas de la API que ya existen.
void registrarRutas(Panel& panel);
