// panel/servidor.h: el servidor del panel, solo en 127.0.0.1, con su guardia y sus rutas.
// Los pedidos corren junto al ciclo del taller; los manejadores tocan la configuración solo con
// cfgMu y el estado vivo solo por el Taller.
//
// Hilos del panel, a lo sumo 1 + kHilosPanel + uno por ruta de solo lectura: hoy 18.
// - el que acepta conexiones;
// - los trabajadores de ColaPanel (panel/atencion.h), uno por conexión en curso, con sus pedidos
//   seguidos; las rutas lentas (una prueba de conexión de 15 s, una foto de 20 s, una búsqueda
//   de 7 s) ocupan a lo sumo kLentasPanel (6) de ellos a la vez y las demás contestan
//   "ocupado", así las rutas rápidas que la página consulta siempre tienen hilos;
// - el que rearma cada respuesta de solo lectura (panel/instantanea.h); sin lectores duerme.
// Los manejadores lanzan además sus propias tareas (withTimeout, la salida del proceso).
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
#include "panel/atencion.h"
#include "panel/instantanea.h"

// Rutas lentas atendidas a la vez, como máximo.
constexpr int kLentasPanel = 6;

// Las cuatro familias con su nombre para mostrar, en orden.
struct TipoImpresora {
  const char* valor;
  const char* nombre;
};
extern const TipoImpresora tiposImpresora[4];
// Nombre para mostrar de un tipo; el tipo mismo si no está en la tabla.
std::string tipoNombre(const std::string& tipo);

// La forma de un valor en una respuesta: JSON compacto con salto final.
std::string textoJson(const nlohmann::json& valor);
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
  // Registra una ruta "/api/..." de solo lectura que siempre contesta 200 con el JSON de `armar`,
  // servido desde bytes ya armados (panel/instantanea.h). Cualquier otra llamada a la API la
  // rearma antes de contestar.
  void rutaCacheada(const std::string& path, std::function<nlohmann::json()> armar);
  // Algo que muestran las rutas de solo lectura cambió (el fin de un ciclo): se rearman pronto.
  void invalidar();
  // Cuántos hilos llegaron a atender conexiones a la vez.
  int picoHilos() const { return srv_->picoHilos(); }

  Puente& puente;
  SelloGoogle selloGoogle;

 private:
  void atender(const httplib::Request& req, httplib::Response& res, const std::string* cuerpo);
  void armarPagina();

  // Corre `atenderla` si hay lugar entre las rutas lentas; si no, contesta "ocupado".
  void lenta(httplib::Response& res, const std::function<void()>& atenderla);

  std::unique_ptr<ServidorPanel> srv_;
  std::string pagina_;
  std::map<std::string, Manejador> api_;
  std::map<std::string, std::shared_ptr<Instantanea>> cacheadas_;
  std::atomic<int> lentas_{0};
  int puerto_ = 0;
};

// Registra en el panel todas las rutas de la API que ya existen.
void registrarRutas(Panel& panel);
