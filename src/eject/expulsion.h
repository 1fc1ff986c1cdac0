// eject/expulsion.h: el bloque de G-code que enfría la pieza y la empuja fuera de la cama, y su
// inserción en un archivo de impresión (G-code suelto o cada placa de un proyecto 3MF).
// Se puede llamar desde cualquier hilo; el archivo se lee y escribe en trozos, nunca entero en
// memoria.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/temporal.h"

// "\n" y las líneas del bloque, cada una con su "\n": marca de inicio, calentadores apagados,
// ventilador al 100, un G4 S60 por minuto (min llevado a 0..60), ventilador apagado, los
// movimientos recortados y marca de fin. Las Bambu ("bambu") prenden el ventilador de pieza P1.
std::string bloqueExpulsa(const Printer& printer);

struct ConExpulsion {
  ArchivoTemporal archivo;  // el archivo nuevo con el bloque; vacío si no se agregó
  bool added = false;
  std::string error;      // un proyecto 3MF que no se pudo reescribir, o un disco que no alcanzó
  bool ilegible = false;  // el proyecto está cortado o dañado: la impresora tampoco podría leerlo
};

// Lo que conExpulsion le agregaría a un G-code suelto con ese nombre: el bloque, o vacío si no le
// agregaría nada (la impresora no expulsa, o el nombre no es de G-code).
std::string bloqueParaGcode(std::string_view fileName, const Printer& printer);

// El bloque puesto en un G-code que pasa en trozos (el que se está bajando), donde lo pone
// conExpulsion: al inicio de la última línea "; EXECUTABLE_BLOCK_END", si no al final. Es una sola
// pasada: lo que sigue a la última marca vista se retiene (en memoria y, si crece, en un archivo
// de carpetaTmp) hasta saber si viene otra. Lo escrito sale por salida, en orden.
class Insercion {
 public:
  using Salida = std::function<bool(std::string_view)>;
  Insercion(std::string bloque, Salida salida, std::string carpetaTmp);
  ~Insercion();
  Insercion(const Insercion&) = delete;
  Insercion& operator=(const Insercion&) = delete;

  // false si ya falló (salida devolvió false o no se pudo retener en el disco).
  bool poner(std::string_view d);
  // Pone el bloque y suelta lo retenido. 0 o el errno del primer fallo.
  int terminar();
  // Cuántos bytes salieron antes del bloque (después de terminar).
  int64_t posicionBloque() const { return posBloque_; }

 private:
  enum Estado { kInicio, kPrefijo, kBlancos, kOtra };

  void enviar(std::string_view d);
  void emitir(std::string_view d);
  void marca();
  void soltarPendiente();

  const std::string bloque_;
  Salida salida_;
  const std::string carpeta_;
  Estado estado_ = kInicio;
  std::string linea_;  // la línea que aún puede ser una marca
  bool retener_ = false;
  std::string pendiente_;
  ArchivoTemporal desborde_;
  std::unique_ptr<Escritor> escritor_;
  int64_t enviados_ = 0;
  int64_t posBloque_ = -1;
  int error_ = 0;
};

// El archivo con el bloque, si la impresora tiene la expulsión prendida y movimientos.
// G-code (.gcode, .gco, .g): el bloque va al final, o justo antes de la última línea
// "; EXECUTABLE_BLOCK_END" si la hay (lo que sigue a esa línea las Bambu no lo ejecutan).
// Proyecto .3mf: lo mismo en cada Metadata/plate_N.gcode, con su .md5 renovado (en minúsculas si
// el viejo lo estaba, agregado si faltaba); las demás entradas se copian comprimidas tal cual.
// El archivo nuevo y lo que haga falta en el camino van a carpetaTmp; la entrada no se toca.
ConExpulsion conExpulsion(std::string_view fileName, const ArchivoTemporal& entrada,
                          const Printer& printer, const std::string& carpetaTmp);
