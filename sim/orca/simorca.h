// sim/orca/simorca.h: un OrcaSlicer de mentira para las pruebas y el demo.
// Acepta la línea de comandos con que el puente llama a Orca, exige perfiles autónomos (sin
// "inherits", con "from" "User") como los pide el puente, y deja en --outputdir un G-code con la
// cabecera y el pie de OrcaSlicer 2.3.1 (o, con --export-3mf, un proyecto .gcode.3mf con
// Metadata/plate_1.gcode y su .md5). Tiempo y gramos salen del tamaño del modelo y de los perfiles.
//
// Variables de entorno para hacerlo fallar:
//   QUOBEL_SIM_ORCA_RUIDO=<n>    escribe n líneas "ruido i/n" (y líneas en blanco) al empezar
//   QUOBEL_SIM_ORCA_FALLA=<c>    termina con el código c tras la línea "[error] slicing failed…"
//   QUOBEL_SIM_ORCA_CUELGA=1     no termina nunca
//   QUOBEL_SIM_ORCA_NIETO=1      deja un proceso hijo dormido con la salida abierta
//   QUOBEL_SIM_ORCA_SENAL=1      se mata con SIGKILL
//   QUOBEL_SIM_ORCA_SIN3MF=1     escribe G-code suelto aunque se pida --export-3mf
//   QUOBEL_SIM_ORCA_VACIO=1      termina bien sin escribir nada
//   QUOBEL_SIM_ORCA_ARGS=<ruta>  guarda ahí los argumentos recibidos (lista JSON)
//   QUOBEL_SIM_ORCA_PID=<ruta>   guarda ahí su pid (y el del nieto, en otra línea)
//   QUOBEL_SIM_ORCA_ESPERA=<ruta> no lamina hasta que exista ese archivo (30 s como mucho), para
//                                que una prueba cambie algo "mientras Orca lamina"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Lo que el simulador calcula para un modelo; las pruebas lo comparan con la cabecera.
struct EstimadoOrca {
  int64_t segundos = 0;
  double gramos = 0;
  double mm = 0;
  double cm3 = 0;
  double costo = 0;
  int capas = 0;
  double alto = 0;
};

EstimadoOrca estimarOrca(int64_t bytesModelo, const nlohmann::json& proceso,
                         const nlohmann::json& filamento);

// Duración como la escribe OrcaSlicer: "2h 5m 25s", "6m 23s", "1s", "1d 2h 0m 5s".
std::string duracionOrca(int64_t segundos);

// El G-code completo. bambu elige la disposición de las Bambu (tiempos en la cabecera).
std::string gcodeOrca(int64_t bytesModelo, const nlohmann::json& maquina,
                      const nlohmann::json& proceso, const nlohmann::json& filamento, bool bambu);

// Programa entero: args sin argv[0]. Devuelve el código de salida.
int simOrca(const std::vector<std::string>& args);
