// core/patrones.h: todos los patrones fijos del puente, compilados una vez con RE2.
// Solo se leen después del arranque; se pueden usar desde cualquier hilo.
#pragma once

#include <re2/re2.h>

struct Patrones {
  Patrones();

  // Los que leen bytes sueltos (nombres de archivo, G-code) usan Latin-1: cada byte es un carácter,
  // así un texto que no es UTF-8 válido nunca detiene la búsqueda.
  RE2 reSTL;  // un modelo para laminar
  RE2 re3MF;
  RE2 reGcode3MF;  // un proyecto ya laminado
  RE2 rePrintable;
  RE2 reBaseName;    // último segmento de una ruta
  RE2 reModelExt;    // extensión de modelo que se quita de un nombre al laminar un trabajo
  RE2 rePlateGcode;  // G-code de una placa dentro de un proyecto 3MF
  RE2 reUnsafe;
  RE2 reUnderscores;
  RE2 reDur;
  RE2 reTotalTime;
  RE2 reEstTime;
  RE2 reTimeSec;
  RE2 reFilGrams;
  RE2 reFilWeight;
  RE2 reFilType;
  RE2 reFilColour;
  RE2 reFilCost;
  RE2 reHexColour;
  RE2 reListSep;
  RE2 reForbiddenG;  // comandos que no se aceptan en una expulsión
  RE2 reLocalHost;   // cabecera Host del panel
  RE2 reHostPort;
  RE2 reSafeID;         // ids que pueden nombrar un archivo
  RE2 reEsquema;        // "http://" o "https://" al inicio de un host escrito a mano
  RE2 reRutaHost;       // desde la primera "/" de un host escrito a mano
  RE2 rePrefijoSubida;  // prefijo que la web pone a los archivos subidos
  RE2 reExtCotiza;      // extensión de modelo que se quita del nombre de una cotización
  RE2 reExtGcode;       // extensión que se quita del nombre en el modo de posproceso
};

// La tabla del proceso; se arma en la primera llamada (el arranque la pide antes que nada).
const Patrones& patrones();
