// slicing/programa.h: correr un programa externo con una lista de argumentos (sin shell), juntar
// su salida estándar y de error por una sola tubería, y matarlo si pasa de un límite.
// Bloquea al hilo que llama hasta que el proceso termina o se lo mata; el hijo siempre se recoge
// (no quedan zombis) y la lectura nunca queda colgada de un nieto que heredó la tubería.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct Corrida {
  bool arranco = false;  // false: no se pudo iniciar; el motivo está en error
  std::string error;
  bool vencido = false;  // se lo mató por pasar el límite
  int codigo = 0;        // estado de salida; -1 si terminó por una señal
  std::string salida;    // salida combinada (a lo sumo sus últimos kSalidaMax bytes)
};

// Lo que se guarda de la salida: basta para las últimas líneas de un error.
inline constexpr size_t kSalidaMax = 64 * 1024;

// args[0] es la ruta del programa (no se busca en PATH). El hijo hereda la carpeta de trabajo y
// el entorno, con las señales en su estado por omisión, y forma su propio grupo de procesos para
// que matarlo al vencer el límite se lleve también a los procesos que haya lanzado.
Corrida correrPrograma(const std::vector<std::string>& args, std::chrono::milliseconds limite);
