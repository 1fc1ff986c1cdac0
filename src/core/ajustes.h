// core/ajustes.h: los ajustes que se leen del entorno al arrancar y las rutas de la carpeta de
// datos. Se arman una vez, en el hilo principal, y después solo se leen.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kVersion = "2.7.0";

// Entero del entorno: sin definir, vacío, no entero o menor que 1 da el valor por omisión.
int64_t envInt(const char* nombre, int64_t porOmision);
// Real del entorno: definido (aunque vacío) y legible da su valor, con cualquier signo;
// si no, el valor por omisión.
double envFloat(const char* nombre, double porOmision);

struct Ajustes {
  std::string sbURL;         // QUOBEL_SUPABASE_URL
  std::string sbKey;         // QUOBEL_SUPABASE_KEY (clave pública del proyecto)
  int64_t panelPort = 7317;  // QUOBEL_PORT
  std::string webURL;        // QUOBEL_WEB
  double minHoras = 0.02;    // QUOBEL_MIN_H
  // Sin un estado bueno por más que esto, la impresora se muestra desconectada.
  int64_t silencioMs = 30000;  // QUOBEL_SILENCIO_S, en segundos
  std::string dataDir;         // QUOBEL_DIR, o ~/.quobel-puente
  std::string cfgPath;         // dataDir/config.json
  std::string logPath;         // dataDir/puente.log
  std::string tmpDir;          // dataDir/tmp
};

// Lee el entorno del proceso.
Ajustes ajustesDelEntorno();
// Rutas derivadas de una carpeta de datos (para pruebas y para ajustesDelEntorno).
Ajustes ajustesCon(const std::string& dataDir);
// Nombre de esta compu según el sistema; vacío si no se puede leer.
std::string leerHostName();
// Crea la carpeta y sus padres con permisos 0700; false si no se pudo.
bool crearCarpeta(const std::string& ruta);
