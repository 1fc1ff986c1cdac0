// loop/taller.h: el estado vivo de cada impresora y el ciclo del taller.
// Hilos: tick corre en una tarea por tic (tickMu evita que dos ciclos se encimen); cada ciclo
// pide el estado de todas las impresoras sin un hilo por consulta (las HTTP van por el bucle HTTP
// de las impresoras, las Bambu a colaEstado) y espera a lo sumo limites.esperaCiclo; lanza una
// tarea de refresco por comando. Los envíos y la cotización van a colaEnvios; las fotos, las
// cuentas y el aviso de pedido listo a colaGeneral; el ciclo no los espera (el destructor sí). El
// panel lee el estado vivo y llama a cmdLocal desde sus hilos.
//
// Orden de locks (el único anidamiento permitido en todo el puente):
//   liveMu → cfgMu   (live lee camas)
//   tokMu  → cfgMu   (la sesión, en cloud/nube.h)
// Con cfgMu tomado no se toma ningún otro lock. fotoMu_, errMu_ y tickMu no se anidan con nada.
// Con liveMu o cfgMu tomados no se llama a una impresora, a la nube ni al laminador, ni se duerme:
// se copia lo necesario, se suelta el lock y después se actúa.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/nube.h"
#include "core/contexto.h"
#include "core/tarea.h"
#include "drivers/driver.h"
#include "photos/camara.h"

struct Desenlace;

// El trabajo de la nube que el puente sigue en una impresora.
struct Job {
  std::string ID;
  std::string Nombre;
  std::string Archivo;  // nombre con que se subió a la impresora; vacío si se retomó
  nlohmann::json Datos = nlohmann::json::object();
  int64_t Sent = 0;     // ms Unix en que se empezó a imprimir
  bool Seen = false;    // la impresora ya dijo "imprimiendo" o "pausado"
  bool Cancel = false;  // el puente mismo mandó cancelar
  double Prog = 0;      // último progreso positivo visto
  int64_t LastUp = 0;   // ms del último aviso de progreso a la fila
  std::string LastSt;   // estado de ese aviso
  // La impresora ya decía "error" al recibirlo (una Bambu sigue informando su FAILED anterior un
  // rato): mientras no cambie, ese error no es de este trabajo.
  bool ErrorPrevio = false;
};

// Estado en memoria de una impresora. Todos sus campos se leen y escriben con liveMu tomado.
struct Live {
  ::St St;
  std::string Err;
  std::optional<::Job> Job;
  std::string Cama;   // "libre" u "ocupada"
  bool Busy = false;  // hay una tarea de envío para esta impresora
  std::string FotoT;
  std::string FotoErr;
  int64_t UltimoBien = 0;  // ms Unix del último estado bueno; 0 si nunca dio uno
  // El paso del envío en curso, para el panel: "bajando", "laminando" o "subiendo"; vacío si no
  // hay envío. Tam es el tamaño del archivo en bytes cuando se sabe (0 si no) y PasoMs cuándo
  // empezó el paso, en ms Unix.
  std::string Paso;
  int64_t PasoTam = 0;
  int64_t PasoMs = 0;
  // El operador dijo que retiró la pieza del último "terminado": una Klipper o una Bambu siguen
  // diciendo "terminado" hasta el trabajo siguiente, y eso ya no es una pieza en la cama.
  bool Retirada = false;
};

// Guarda lo que contestó la impresora. Solo un trabajo nuevo deja sin efecto la pieza retirada:
// un corte de red entre dos "terminado" del mismo trabajo no la vuelve a poner en la cama.
inline void ponerSt(Live& l, St st, int64_t ms) {
  if (st.Estado == estado::imprimiendo || st.Estado == estado::pausado) l.Retirada = false;
  l.St = std::move(st);
  l.UltimoBien = ms;
}

// Hay (o puede haber) una pieza en la cama: el puente la marcó, o la impresora dice que terminó y
// nadie la retiró todavía.
inline bool camaOcupada(const Live& l) {
  return l.Cama == "ocupada" || (l.St.Estado == estado::terminado && !l.Retirada);
}

// Límites de espera del ciclo. Las pruebas los acortan; se fijan antes del primer tick.
struct Limites {
  std::chrono::milliseconds estado{12000};  // consulta de cada impresora
  // Lo que un ciclo espera a las consultas que lanzó; las que tardan más siguen en el fondo y su
  // resultado lo ve un ciclo siguiente. Bien por debajo del período de 3 s.
  std::chrono::milliseconds esperaCiclo{1500};
  std::chrono::milliseconds refresco{8000};      // consulta tras un comando
  std::chrono::milliseconds pausaRefresco{400};  // para que la impresora alcance a cambiar
  std::chrono::milliseconds foto{20000};         // captura de la cámara
};

class Taller {
 public:
  using Despacho =
      std::function<void(const Printer&, const nlohmann::json& fila, std::shared_ptr<Live>)>;
  using Cotizador = std::function<void(const Printer&, const nlohmann::json& fila)>;
  using Camara = std::function<Resultado<std::string>(const Printer&)>;

  Taller(Contexto& ctx, Nube& nube, Conexiones& conexiones);
  // Espera las tareas sueltas que siguen vivas (envíos, fotos, avisos).
  ~Taller();
  Taller(const Taller&) = delete;
  Taller& operator=(const Taller&) = delete;

  // Costuras para pruebas; se fijan antes del primer tick y después solo se leen.
  Limites limites;
  Despacho despachar;  // por omisión, sendJob
  Cotizador cotizar;   // por omisión, laminarCotiza
  Camara camara;       // por omisión, fotoCamara

  // Registro vivo de la impresora, creado la primera vez ("desconectada", cama de camas).
  std::shared_ptr<Live> live(const std::string& id);
  // Copia coherente del registro vivo (para el panel), hecha bajo liveMu.
  Live copiaLive(const std::string& id);
  // Lo mismo sin crear el registro: una impresora aún sin él se ve como live() la crearía. Para
  // leer sin cambiar nada (la foto del panel se arma fuera de los pedidos).
  Live vistaLive(const std::string& id) const;
  // Consulta todas a la vez y vuelve cuando terminaron todas o pasó limites.esperaCiclo. Una
  // consulta que no terminó sigue en el fondo y publica su resultado al terminar; mientras tanto
  // esa impresora no se vuelve a consultar, y si pasa limites.estado queda "desconectada".
  void pollStatus(const std::vector<Printer>& impresoras);
  // Guarda el estado de la cama en el registro vivo y en la configuración.
  void setCama(const std::string& id, Live& l, const std::string& palabra);

  // Borra la fila de una impresora quitada, después del ciclo que esté corriendo.
  void olvidarEnLaNube(const std::string& id);

  // Un ciclo; si otro ciclo corre, vuelve de inmediato.
  void tick();
  // Texto del error del último ciclo con la nube; vacío si salió bien.
  std::string cloudErr() const;
  // Retoma los trabajos que quedaron a medias al cerrarse el puente (hasta lograrlo una vez).
  void recoverJobs();
  bool retomado() const { return retomado_; }

  // Acción del panel sobre una impresora: "pausar", "reanudar", "cancelar" o "cama_lista".
  // Vuelve antes del refresco de estado que lanza.
  Error cmdLocal(const std::string& id, const std::string& accion);

  // Una foto de la cámara con el límite de limites.foto ("La cámara tardó demasiado"). Si ya hay
  // una captura en marcha para esa impresora (automática, pedida o del panel), espera esa misma.
  Resultado<std::string> capturar(const Printer& p);
  // Toma una foto de la cámara y la publica; la razón, si hay, va al registro.
  Error subirFoto(const Printer& p, const std::string& razon);
  // La última foto buena que tomó subirFoto para esa impresora, para mostrarla en el panel sin
  // pedirle otra a la cámara; nullopt si no hay.
  struct FotoLocal {
    int64_t ms = 0;  // ms Unix de la captura
    std::shared_ptr<const std::string> datos;
  };
  std::optional<FotoLocal> ultimaFoto(const std::string& id);
  // Lanza las fotos automáticas que tocan a las impresoras que imprimen; no espera.
  void fotosAuto(const std::vector<Printer>& impresoras);

  // Lleva un trabajo pendiente a la impresora (corre en su propia tarea; Busy lo pone quien llama).
  void sendJob(const Printer& impresora, const nlohmann::json& fila, std::shared_ptr<Live> l);

  // Espera a que terminen las tareas sueltas lanzadas hasta ahora (para pruebas y el destructor).
  void esperarTareas();

  mutable std::mutex liveMu;

 private:
  // Un registro recién creado: "desconectada" y la cama guardada (liveMu tomado).
  Live liveNuevo(const std::string& id) const;
  Error cicloNube();
  // Deja desconectadas las que no dan un estado bueno hace más de ctx.aj.silencioMs.
  void silencios(const std::vector<Printer>& ps);
  // Lo que dijo una consulta de estado, en el registro vivo.
  void anotarEstado(const Printer& p, const Resultado<St>& r);
  void seguir(const Printer& p);
  void terminar(const Printer& p, const std::shared_ptr<Live>& l, const Job& job, const St& st,
                const Desenlace& d);
  void cerrarPendientes();
  void cuentasDe(const Cierre& c);
  Error comandosRemotos(const std::vector<Printer>& ps);
  void ejecutar(const Printer& p, const std::string& accion, std::vector<Printer>& refrescar);
  // Manda pausar, reanudar o cancelar; un cancelar marca el trabajo antes y lo desmarca si falla.
  Error mandar(const Printer& p, const std::string& accion);
  void camaLista(const Printer& p, bool remoto);
  // Consulta el estado tras un comando. Cuenta como una consulta del ciclo (sondeando_): si hay una
  // en vuelo espera a que termine, y se omite si no termina dentro de limites.refresco.
  void refrescar(const Printer& p, bool remoto);
  Error trabajosPendientes(const std::vector<Printer>& ps);
  void cotizacion(const std::vector<Printer>& ps);
  Error publicar(const std::vector<Printer>& ps);
  void enFondo(std::function<void()> fn);
  static std::vector<std::string> ids(const std::vector<Printer>& ps);
  // Las de ps que siguen en la configuración.
  std::vector<Printer> vigentes(const std::vector<Printer>& ps) const;

  Contexto& ctx_;
  Nube& nube_;
  Conexiones& conexiones_;

  std::map<std::string, std::shared_ptr<Live>> liveMap;  // protegido por liveMu

  std::mutex tickMu;
  std::atomic<bool> retomado_{false};
  std::atomic<bool> quoting_{false};
  int64_t lastUpsertMs_ = 0;             // solo lo toca el ciclo (bajo tickMu)
  std::string lastUpsertSig_;            // ídem
  std::set<std::string> cierreAvisado_;  // ídem: cierres pendientes cuyo fallo ya se anotó

  mutable std::mutex errMu_;
  std::string cloudErr_;  // protegido por errMu_

  // Horas de las fotos; nunca se toma junto con otro lock.
  std::mutex fotoMu_;
  std::map<std::string, int64_t> fotoUltima_;   // protegido por fotoMu_: última captura buena
  std::map<std::string, int64_t> fotoFallo_;    // protegido por fotoMu_: solo si la última falló
  std::set<std::string> fotoEnCurso_;           // protegido por fotoMu_: automáticas en marcha
  std::map<std::string, FotoLocal> fotoLocal_;  // protegido por fotoMu_: una por impresora
  CapturaCompartida capturas_;

  // Consultas de estado en marcha, del ciclo y de los refrescos; nunca se toma junto con otro
  // lock.
  std::mutex sondeoMu_;
  std::condition_variable sondeoCv_;
  // protegido por sondeoMu_: id → cuándo empezó (reloj monótono) y si ya se dio por vencida
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, bool>> sondeando_;

  // Tareas sueltas, para poder esperarlas: las consultas de estado en vuelo y lo que va a
  // colaGeneral (fotos, cuentas, comandos, avisos) en fondo_; envíos y cotizaciones en envios_.
  Grupo fondo_{colaGeneral()};
  Grupo envios_{colaEnvios()};
};
