// eject/expulsion.h: el bloque de G-code que enfría la pieza y la empuja fuera de la cama, y su
// inserción en un archivo de impresión (G-code suelto o cada placa de un proyecto 3MF).
// Se puede llamar desde cualquier hilo; el archivo se lee y escribe en trozos, nunca entero en
// memoria.
#pragma once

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

// El archivo con el bloque, si la impresora tiene la expulsión prendida y movimientos.
// G-code (.gcode, .gco, .g): el bloque va al final, o justo antes de la última línea
// "; EXECUTABLE_BLOCK_END" si la hay (lo que sigue a esa línea las Bambu no lo ejecutan).
// Proyecto .3mf: lo mismo en cada Metadata/plate_N.gcode, con su .md5 renovado (en minúsculas si
// el viejo lo estaba, agregado si faltaba); las demás entradas se copian comprimidas tal cual.
// El archivo nuevo y lo que haga falta en el camino van a carpetaTmp; la entrada no se toca.
ConExpulsion conExpulsion(std::string_view fileName, const ArchivoTemporal& entrada,
                          const Printer& printer, const std::string& carpetaTmp);
