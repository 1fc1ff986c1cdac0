// eject/expulsion.h: el bloque de G-code que enfría la pieza y la empuja fuera de la cama, y su
// inserción en un archivo de impresión (G-code suelto o cada placa de un proyecto 3MF).
// Funciones puras sobre bytes en memoria; se pueden llamar desde cualquier hilo.
#pragma once

#include <string>
#include <string_view>

#include "core/config.h"

// "\n" y las líneas del bloque, cada una con su "\n": marca de inicio, calentadores apagados,
// ventilador al 100, un G4 S60 por minuto (min llevado a 0..60), ventilador apagado, los
// movimientos recortados y marca de fin. Las Bambu ("bambu") prenden el ventilador de pieza P1.
std::string bloqueExpulsa(const Printer& printer);

struct ConExpulsion {
  std::string bytes;  // el archivo con el bloque, o los bytes recibidos tal cual
  bool added = false;
  std::string error;  // un proyecto 3MF que no se pudo reescribir, o falta de memoria
};

// El archivo con el bloque, si la impresora tiene la expulsión prendida y movimientos.
// G-code (.gcode, .gco, .g): el bloque va al final, o justo antes de la última línea
// "; EXECUTABLE_BLOCK_END" si la hay (lo que sigue a esa línea las Bambu no lo ejecutan).
// Proyecto .3mf: lo mismo en cada Metadata/plate_N.gcode, con su .md5 renovado (en minúsculas si
// el viejo lo estaba, agregado si faltaba); las demás entradas se copian comprimidas tal cual.
// Recibe los bytes por valor para devolverlos sin copiarlos cuando no se tocan.
ConExpulsion conExpulsion(std::string_view fileName, std::string bytes, const Printer& printer);
