// loop/taller.h: el estado vivo de cada impresora y el ciclo del taller.
// Hilos: tick corre en una tarea por tic (tickMu evita que dos ciclos se encimen); cada ciclo
// lanza y espera una tarea de consulta por impresora. El panel lee el estado vivo en sus propios
// hilos.
//
// liveMu protege liveMap y cada campo de cada Live y Job. Con liveMu tomado se puede tomar cfgMu
// (para leer camas), nunca al revés, y no se llama a ninguna impresora, a la nube ni se duerme.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/nube.h"
#include "core/contexto.h"
#include "drivers/driver.h"

// El trabajo de la nube que el puente sigue en una impresora.
struct Job {
  std::string ID;
  std::string Nombre;
  nlohmann::json Datos = nlohmann::json::object();
  int64_t Sent = 0;  // ms Unix en que se empezó a imprimir
  bool Seen = false;
  bool Cancel = false;
  double Prog = 0;
  int64_t LastUp = 0;
  std::string LastSt;
};

// Estado en memoria de una impresora. Todos sus campos se leen y escriben con liveMu tomado.
struct Live {
  ::St St;
  std::string Err;
  std::optional<::Job> Job;
  std::string Cama;  // "libre" u "ocupada"
  bool Busy = false;
  std::string FotoT;
  std::string FotoErr;
};

class Taller {
 public:
  Taller(Contexto& ctx, Nube& nube, Conexiones& conexiones);

  // Registro vivo de la impresora, creado la primera vez ("desconectada", cama de camas).
  std::shared_ptr<Live> live(const std::string& id);
  // Consulta todas a la vez, 12 s cada una, y vuelve cuando terminaron todas.
  void pollStatus(const std::vector<Printer>& impresoras);
  // Guarda el estado de la cama en el registro vivo y en la configuración.
  void setCama(const std::string& id, Live& l, const std::string& palabra);

  // Un ciclo; si otro ciclo corre, vuelve de inmediato.
  void tick();
  // Texto del error del último ciclo con la nube; vacío si salió bien.
  std::string cloudErr() const;

  // Lleva un trabajo pendiente a la impresora (corre en su propia tarea; Busy lo pone quien llama).
  void sendJob(const Printer& impresora, const nlohmann::json& fila, std::shared_ptr<Live> l);

  mutable std::mutex liveMu;

 private:
  void cicloNube();

  Contexto& ctx_;
  Nube& nube_;
  Conexiones& conexiones_;

  std::map<std::string, std::shared_ptr<Live>> liveMap;  // protegido por liveMu

  std::mutex tickMu;
  mutable std::mutex errMu;
  std::string cloudErr_;  // protegido por errMu
};
