// quobel-sim-nube: el proyecto de la nube simulado como programa, para el demo y para probar a
// mano. Escucha solo en 127.0.0.1 y corre hasta recibir SIGINT o SIGTERM.
//
// Uso:
//   quobel-sim-nube [--puerto N] [--carpeta DIR] [--correo CORREO] [--clave CLAVE]
//                   [--semilla ARCHIVO.json] [--info ARCHIVO.json] [--duracion SEG]
//                   [--errores-viejos]
//
//   --puerto N        puerto de escucha (0 o sin dar: uno libre)
//   --carpeta DIR     guarda usuarios, sesiones, tablas y archivos en DIR y los retoma al volver a
//                     arrancar; sin ella todo vive en memoria
//   --correo, --clave cuenta de demo que se crea al arrancar (demo@taller.local por omisión; sin
//                     --clave se inventa una clave al azar). Si la cuenta ya existe en la carpeta,
//                     toma esta clave.
//   --semilla ARCHIVO filas y archivos que se cargan al arrancar (ver abajo)
//   --info ARCHIVO    escribe en ARCHIVO, en JSON, lo mismo que se imprime al arrancar
//   --duracion SEG    vida de una ficha de acceso (3600 por omisión)
//   --errores-viejos  el servicio de cuentas responde {"error","error_description"}
//
// Al arrancar imprime, una por línea:
//   QUOBEL_SUPABASE_URL=http://127.0.0.1:<puerto>
//   QUOBEL_SUPABASE_KEY=<clave pública>
//   SIM_CLAVE_SERVICIO=<clave de servicio: salta las reglas de dueño y abre /_sim>
//   SIM_CORREO=<correo de la cuenta de demo>
//   SIM_CLAVE=<su clave>
//   SIM_USUARIO=<id de la cuenta de demo>
//
// Semilla: un objeto JSON con una lista de filas por tabla (trabajos, comandos, impresoras,
// pedidos, kit, datos) y una lista "archivos" de {"balde", "ruta", "texto" o "desde", "tipo"}
// ("desde" es un archivo local, relativo a la carpeta de la semilla). En cualquier texto, "{uid}"
// se cambia por el id de la cuenta de demo; las filas sin user_id quedan de la cuenta de demo.
// Una fila cuya clave ya existe se actualiza, así que la semilla se puede aplicar en cada arranque.
//   {"trabajos": [{"id": "t1", "impresora_id": "p1", "nombre": "Pieza", "estado": "pendiente",
//                  "archivo": "{uid}/t1/pieza.gcode"}],
//    "archivos": [{"balde": "rovuzo", "ruta": "{uid}/t1/pieza.gcode", "desde": "pieza.gcode"}]}
//
// Con la clave de servicio como "Authorization: Bearer <clave>" (y apikey) se leen y escriben todas
// las filas por /rest/v1 y todos los archivos por /storage/v1, y se usa la API de prueba:
//   POST   /_sim/usuarios   {"email","password"}        crea (o cambia la clave de) un usuario
//   GET    /_sim/peticiones                            peticiones recibidas
//   DELETE /_sim/peticiones                            las olvida
//   POST   /_sim/fallas     {"metodo","ruta","veces","status","cuerpo","cortar","cortarDespues",
//                            "demoraMs"}               programa una falla (ruta: expresión RE2)
//   DELETE /_sim/fallas                                quita las fallas
//   POST   /_sim/vencer     {"email"} o {"user_id"}     vence ya las fichas de acceso del usuario
//   POST   /_sim/revocar    {"email"} o {"user_id"}     cierra sus sesiones (no renueva más)
// El inicio con Google (/auth/v1/authorize?provider=google&redirect_to=...) entra con la cuenta
// de demo y vuelve a redirect_to (solo direcciones locales) con las fichas en el fragmento.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/util.h"
#include "sim/nube/nube_sim.h"

using nlohmann::json;

namespace {

void uso() {
  std::fprintf(stderr,
               "uso: quobel-sim-nube [--puerto N] [--carpeta DIR] [--correo CORREO] [--clave "
               "CLAVE] [--semilla ARCHIVO.json] [--info ARCHIVO.json] [--duracion SEG] "
               "[--errores-viejos]\n");
}

void cambiarUid(json& j, const std::string& uid) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    for (size_t p = s.find("{uid}"); p != std::string::npos; p = s.find("{uid}", p + uid.size()))
      s.replace(p, 5, uid);
    j = s;
  } else if (j.is_structured()) {
    for (auto& x : j) cambiarUid(x, uid);
  }
}

bool leer(const std::string& ruta, std::string& datos) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  datos = ss.str();
  return true;
}

// Carga la semilla; false con un mensaje si el archivo no sirve.
bool sembrar(sim::NubeSim& nube, const std::string& ruta, const std::string& uid) {
  std::string texto;
  if (!leer(ruta, texto)) {
    std::fprintf(stderr, "No se pudo leer la semilla %s\n", ruta.c_str());
    return false;
  }
  json s = json::parse(texto, nullptr, false);
  if (!s.is_object()) {
    std::fprintf(stderr, "La semilla %s no es un objeto JSON\n", ruta.c_str());
    return false;
  }
  cambiarUid(s, uid);
  std::string carpeta = ruta.substr(0, ruta.find_last_of('/') + 1);
  for (const auto& [tabla, filas] : s.items()) {
    if (tabla == "archivos") continue;
    if (!sim::TablasSim::existe(tabla) || !filas.is_array()) {
      std::fprintf(stderr, "Semilla: \"%s\" no es una tabla o no trae una lista; se salta\n",
                   tabla.c_str());
      continue;
    }
    for (const json& f : filas) nube.insertar(tabla, f, uid, true);
  }
  for (const json& a : s.value("archivos", json::array())) {
    if (!a.is_object() || !a.value("balde", json()).is_string() ||
        !a.value("ruta", json()).is_string()) {
      std::fprintf(stderr, "Semilla: un archivo sin balde o ruta; se salta\n");
      continue;
    }
    std::string bytes;
    if (a.contains("desde") && a["desde"].is_string()) {
      std::string desde = a["desde"];
      if (!desde.empty() && desde[0] != '/') desde = carpeta + desde;
      if (!leer(desde, bytes)) {
        std::fprintf(stderr, "Semilla: no se pudo leer %s; se salta\n", desde.c_str());
        continue;
      }
    } else {
      bytes = a.value("texto", "");
    }
    nube.ponerArchivo(a["balde"], a["ruta"], bytes, a.value("tipo", "application/octet-stream"));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int puerto = 0;
  std::string carpeta, correo = "demo@taller.local", clave, semilla, info;
  sim::NubeSim::Opciones op;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto valor = [&]() -> std::string {
      if (i + 1 >= argc) {
        uso();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--puerto") {
      puerto = std::atoi(valor().c_str());
    } else if (a == "--carpeta") {
      carpeta = valor();
    } else if (a == "--correo") {
      correo = valor();
    } else if (a == "--clave") {
      clave = valor();
    } else if (a == "--semilla") {
      semilla = valor();
    } else if (a == "--info") {
      info = valor();
    } else if (a == "--duracion") {
      op.duracionToken = std::atoll(valor().c_str());
    } else if (a == "--errores-viejos") {
      op.erroresViejos = true;
    } else {
      uso();
      return 2;
    }
  }
  if (clave.empty()) clave = randHex(8);
  op.carpeta = carpeta;

  // Las señales se esperan en el hilo principal; los hilos del servidor no las reciben.
  sigset_t senales;
  sigemptyset(&senales);
  sigaddset(&senales, SIGINT);
  sigaddset(&senales, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);

  sim::NubeSim nube(op);
  sim::Usuario u = nube.crearUsuario(correo, clave);
  if (!semilla.empty() && !sembrar(nube, semilla, u.id)) return 1;
  if (!nube.iniciar(puerto)) {
    std::fprintf(stderr, "No se pudo escuchar en 127.0.0.1:%d\n", puerto);
    return 1;
  }
  json datos = {{"url", nube.url()},       {"puerto", nube.puerto()},
                {"apiKey", nube.apiKey()}, {"claveServicio", nube.claveServicio()},
                {"correo", u.email},       {"clave", clave},
                {"usuario", u.id}};
  std::printf("QUOBEL_SUPABASE_URL=%s\nQUOBEL_SUPABASE_KEY=%s\nSIM_CLAVE_SERVICIO=%s\n",
              nube.url().c_str(), nube.apiKey().c_str(), nube.claveServicio().c_str());
  std::printf("SIM_CORREO=%s\nSIM_CLAVE=%s\nSIM_USUARIO=%s\n", u.email.c_str(), clave.c_str(),
              u.id.c_str());
  std::fflush(stdout);
  if (!info.empty()) {
    std::ofstream f(info, std::ios::trunc);
    f << datos.dump(2) << "\n";
  }
  int sig = 0;
  sigwait(&senales, &sig);
  nube.detener();
  return 0;
}
