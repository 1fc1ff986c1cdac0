// sim/nube/nube_sim.h: un proyecto de la nube simulado (cuentas, tablas y almacenamiento) que
// escucha en 127.0.0.1 y responde como el servicio real: /auth/v1 (token con password y
// refresh_token, user, authorize), /rest/v1/<tabla> (ver postgrest.h) y /storage/v1/object.
// Lo usan las pruebas dentro del proceso y el programa quobel-sim-nube para el demo.
//
// Hilos: el servidor atiende cada petición en un hilo de su grupo; la API de prueba se llama desde
// cualquier hilo. mu_ protege usuarios, sesiones, archivos, fallas y el registro de peticiones;
// las tablas tienen su propio lock dentro de TablasSim (nunca se toma mu_ dentro de él).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/nube/postgrest.h"

namespace httplib {
class Server;
}

namespace sim {

// Una petición recibida, tal como llegó.
struct PeticionNube {
  std::string metodo;
  std::string ruta;      // camino sin consulta, tal como vino (sin decodificar)
  std::string consulta;  // lo que sigue a "?", sin decodificar
  std::vector<std::pair<std::string, std::string>> cabeceras;
  std::string cuerpo;
  int status = 0;  // lo que se respondió; 0 si se cortó la conexión, -1 mientras se atiende
  int64_t ms = 0;  // hora de llegada (reloj de la nube)
  int64_t n = 0;   // número de orden de llegada

  // Primer valor de una cabecera (sin mayúsculas); vacío si no vino.
  std::string cabecera(const std::string& nombre) const;
  std::string objetivo() const { return consulta.empty() ? ruta : ruta + "?" + consulta; }
};

// Una falla programada. Se aplica a las peticiones cuyo método coincide (vacío: todos) y cuyo
// objetivo (camino y consulta, sin decodificar) contiene `ruta` como expresión RE2 (vacía: todas).
struct Falla {
  std::string metodo{};
  std::string ruta{};
  int veces = 1;         // cuántas peticiones toma; -1: hasta quitarla
  int64_t demoraMs = 0;  // espera antes de seguir
  int status = 0;        // responde este estado con `cuerpo` en lugar de atender
  std::string cuerpo{};
  bool cortar = false;         // cierra la conexión sin atender ni responder
  bool cortarDespues = false;  // atiende (los cambios quedan hechos) y corta sin responder
};

struct Usuario {
  std::string id;
  std::string email;
};

struct Archivo {
  std::string bytes;
  std::string local;  // si no está vacío, se sirve leyendo este archivo del disco (bytes vacío)
  int64_t cortarEn = -1;  // >= 0: anuncia el largo entero pero corta tras estos bytes
  std::string tipo;       // Content-Type con que se subió
  std::string dueno;
  std::string cacheControl;
};

class NubeSim {
 public:
  struct Opciones {
    std::string carpeta{};         // vacío: todo en memoria; si no, estado y archivos en disco
    int64_t duracionToken = 3600;  // segundos de una ficha de acceso
    int64_t reusoRefresh = 10;     // segundos en que una ficha de renovación ya rotada aún sirve
    // Cuerpos de error del servicio de cuentas: los de ahora ({"code","error_code","msg"}) o los
    // de antes ({"error","error_description"} en /token).
    bool erroresViejos = false;
  };

  NubeSim();
  explicit NubeSim(Opciones o);
  ~NubeSim();
  NubeSim(const NubeSim&) = delete;
  NubeSim& operator=(const NubeSim&) = delete;

  // Escucha en 127.0.0.1 (puerto 0: uno libre). false si no se pudo.
  bool iniciar(int puerto = 0);
  void detener();
  int puerto() const { return puerto_; }
  std::string url() const;                                           // "http://127.0.0.1:<puerto>"
  const std::string& apiKey() const { return anonKey_; }             // clave pública (anon)
  const std::string& claveServicio() const { return servicioKey_; }  // salta las reglas de dueño

  // Reloj de la nube en ms Unix (vencimiento de fichas, creado). Se cambia sin peticiones en curso.
  std::function<int64_t()> relojMs;

  // ---- Cuentas
  // Crea el usuario; si el correo ya existe, le pone esta clave.
  Usuario crearUsuario(const std::string& email, const std::string& password);
  std::optional<Usuario> usuario(const std::string& email) const;
  // Lo que respondería /auth/v1/token?grant_type=password (sin pasar por HTTP).
  nlohmann::json entrar(const std::string& email, const std::string& password);
  // Las fichas de acceso ya emitidas para el usuario pasan a estar vencidas.
  void vencerFichas(const std::string& userId);
  // Cierra todas las sesiones del usuario: sus fichas de renovación dejan de servir.
  void revocarSesiones(const std::string& userId);
  // Cuántas renovaciones con refresh_token se atendieron bien.
  int renovaciones() const;
  // Usuario al que entra /auth/v1/authorize (el inicio con Google); vacío: el primero creado.
  void usuarioGoogle(const std::string& email);

  // ---- Tablas (con la clave de servicio: sin reglas de dueño)
  TablasSim& tablas() { return *tablas_; }
  // Inserta una fila o una lista; user_id se pone a `dueno` en las que no lo traen.
  // Con reemplazar, una fila cuya clave ya está la actualiza (upsert) en vez de fallar.
  nlohmann::json insertar(const std::string& tabla, nlohmann::json filas,
                          const std::string& dueno = "", bool reemplazar = false);
  // Todas las filas de la tabla, en orden de inserción.
  nlohmann::json filas(const std::string& tabla) const;
  // La fila con esa clave primaria (texto o número), si está.
  std::optional<nlohmann::json> fila(const std::string& tabla, const nlohmann::json& clave) const;
  // PATCH como el servicio; `consulta` como "id=eq.x". Devuelve las filas cambiadas.
  nlohmann::json cambiar(const std::string& tabla, const std::string& consulta,
                         const nlohmann::json& cambios);

  // ---- Almacenamiento
  void ponerArchivo(const std::string& bucket, const std::string& ruta, std::string bytes,
                    const std::string& tipo = "application/octet-stream");
  // Un objeto grande que se sirve desde un archivo del disco, sin cargarlo en memoria.
  void ponerArchivoLocal(const std::string& bucket, const std::string& ruta,
                         const std::string& rutaLocal);
  // Al bajarlo, el objeto anuncia su largo entero pero la conexión se corta tras esos bytes.
  void cortarArchivo(const std::string& bucket, const std::string& ruta, int64_t tras);
  std::optional<Archivo> archivo(const std::string& bucket, const std::string& ruta) const;
  std::vector<std::string> archivos(const std::string& bucket) const;
  void crearBalde(const std::string& bucket);

  // ---- Peticiones recibidas (las de la API /_sim no se guardan)
  std::vector<PeticionNube> peticiones() const;
  void olvidarPeticiones();
  // Espera hasta que llegue (o haya llegado) una petición que cumpla; nada si vence el plazo.
  std::optional<PeticionNube> esperarPeticion(const std::function<bool(const PeticionNube&)>& pred,
                                              int64_t plazoMs);
  // Cuenta las recibidas que cumplen.
  int contar(const std::function<bool(const PeticionNube&)>& pred) const;

  // ---- Fallas
  void agregarFalla(Falla f);
  void quitarFallas();

  // Atiende una petición sin red (lo que hace cada hilo del servidor). Público para el programa.
  struct Salida {
    int status = 200;
    std::string cuerpo;
    std::vector<std::pair<std::string, std::string>> cabeceras;
    bool cortar = false;
    std::string local;      // cuerpo leído de este archivo
    int64_t cortarEn = -1;  // corta el cuerpo tras estos bytes
  };

 private:
  struct Sesion;
  struct Renovacion;
  struct UsuarioInt;

  Salida atender(const std::string& metodo, const std::string& objetivo,
                 const std::vector<std::pair<std::string, std::string>>& cabeceras,
                 const std::string& cuerpo);
  Salida atenderAuth(const std::string& metodo, const std::string& camino,
                     const std::string& consulta, const PeticionNube& p);
  Salida atenderRest(const std::string& metodo, const std::string& tabla,
                     const std::string& consulta, const PeticionNube& p);
  Salida atenderStorage(const std::string& metodo, const std::string& resto, const PeticionNube& p);
  Salida atenderAdmin(const std::string& metodo, const std::string& camino, const PeticionNube& p);

  // Sesión nueva o renovación: la respuesta de /token. Con mu_ tomado.
  nlohmann::json emitir(const UsuarioInt& u, const std::string& sesionId,
                        const std::string& refresh, const std::string& metodo);
  nlohmann::json usuarioJson(const UsuarioInt& u) const;
  Salida errorAuth(int status, const std::string& codigo, const std::string& msg,
                   const PeticionNube& p, bool deGrant) const;
  // Quién es el portador de la ficha; nullopt con la respuesta de error ya armada en `error`.
  enum class Servicio { rest, storage, auth };
  std::optional<Rol> rolDe(const PeticionNube& p, Servicio s, Salida& error);
  bool claveValida(const PeticionNube& p, Salida& error) const;
  int64_t ahoraSeg() const { return relojMs() / 1000; }
  void guardar();
  void cargar();
  bool esperarOParar(int64_t ms);

  Opciones op_;
  std::string secreto_;
  int64_t emitidaEn_ = 0;  // iat de las claves del proyecto
  std::string anonKey_, servicioKey_;
  std::unique_ptr<TablasSim> tablas_;

  std::unique_ptr<httplib::Server> srv_;
  std::thread hilo_;
  int puerto_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool parando_ = false;                                             // protegido por mu_
  std::map<std::string, std::unique_ptr<UsuarioInt>> usuarios_;      // por id; protegido por mu_
  std::vector<std::string> ordenUsuarios_;                           // protegido por mu_
  std::map<std::string, std::unique_ptr<Sesion>> sesiones_;          // protegido por mu_
  std::map<std::string, std::unique_ptr<Renovacion>> renovaciones_;  // protegido por mu_
  std::map<std::string, std::string> fichasVivas_;  // ficha → user id; protegido por mu_
  std::set<std::string> fichasVencidas_;            // protegido por mu_
  int renovacionesHechas_ = 0;                      // protegido por mu_
  std::string correoGoogle_;                        // protegido por mu_
  std::set<std::string> baldes_;                    // protegido por mu_
  std::map<std::string, std::map<std::string, Archivo>> objetos_;  // protegido por mu_
  std::vector<Falla> fallas_;                                      // protegido por mu_
  std::vector<PeticionNube> peticiones_;                           // protegido por mu_
  int64_t numeroPeticion_ = 0;                                     // protegido por mu_
  std::mutex guardarMu_;  // una escritura del estado a la vez; se toma sin mu_
};

}  // namespace sim
