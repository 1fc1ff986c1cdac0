// panel/servidor.h: el servidor del panel, solo en 127.0.0.1, con su guardia y sus rutas.
// Cada pedido corre en su propia tarea, junto al ciclo del taller; los manejadores tocan la
// configuración solo con cfgMu y el estado vivo solo por el Taller.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/resultado.h"
#include "loop/puente.h"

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
// Texto de un miembro del cuerpo: recortado; números en su forma corta; null o ausente → "".
std::string argTexto(const nlohmann::json& args, const std::string& nombre);
// Igual, pero sin recortar (contraseñas).
std::string argCrudo(const nlohmann::json& args, const std::string& nombre);
// El cuerpo de un pedido como objeto; cualquier otra cosa (vacío, cortado, lista) da {}.
nlohmann::json argumentos(const std::string& cuerpo);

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
