// core/contexto.h: el estado del núcleo que comparten todos los subsistemas.
// Un Contexto guarda los ajustes leídos al arrancar, la configuración en memoria (cfg) con su lock
// y el reloj. Una prueba puede crear varios en el mismo proceso, cada uno con su carpeta de datos.
//
// Orden de locks del puente: tokMu → cfgMu y liveMu → cfgMu. Con cfgMu tomado no se toma ningún
// otro lock, y con cfgMu o liveMu tomados no se llama a la red, a una impresora ni al laminador.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/ajustes.h"
#include "core/config.h"
#include "core/resultado.h"

class Contexto {
 public:
  // Lee config.json de la carpeta de los ajustes. Uno que no se entiende se renombra a
  // config.json.malo-<ms> (con una línea en el registro) y se empieza sin datos.
  explicit Contexto(Ajustes ajustes);

  const Ajustes aj;      // solo lectura después del arranque
  std::string hostName;  // se publica con el estado de cada impresora

  // Reloj en milisegundos Unix; las pruebas lo cambian para simular el paso del tiempo.
  std::function<int64_t()> reloj;
  int64_t nowMs() const { return reloj(); }

  mutable std::mutex cfgMu;
  Config cfg;  // protegido por cfgMu

  // Lee el archivo de configuración; un archivo ausente o que no es JSON da una Config vacía.
  Config loadCfg() const;
  // Escribe cfg entero. Se llama sin cfgMu tomado; lo toma mientras serializa y escribe.
  // Si no se puede, registra "No se pudo guardar la configuración: <motivo>" (una vez por
  // motivo seguido) y devuelve esa frase; saveCfg es para quien no tiene a quién decirlo.
  Error guardarCfg();
  void saveCfg();
  // Copia de la lista de impresoras, hecha bajo cfgMu.
  std::vector<Printer> printers() const;
  // Copia de la sesión guardada, bajo cfgMu.
  std::optional<Session> sesion() const;

 private:
  Config cargarAlArrancar() const;
  // Con cfgMu tomado. "" si quedó guardado; si no, el motivo.
  std::string escribirCfg();

  std::string motivoAvisado_;  // protegido por cfgMu; el último motivo registrado
};
