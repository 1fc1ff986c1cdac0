// quobel-sim-bambu: una Bambu Lab A1 en modo LAN simulada en 127.0.0.1, para el demo y a mano.
// Sin cuentas del sistema ni servicios: su propio mosquitto (configurado en la carpeta dada) hace
// de broker de la impresora, el FTPS es el del simulador (exige retomar la sesión TLS) y la
// cámara manda cuadros con una foto gris.
//
// Uso:
//   quobel-sim-bambu --carpeta CARPETA [--codigo CODIGO] [--serie SERIE] [--duracion SEGUNDOS]
//
//   --carpeta   dónde van la configuración y el registro de mosquitto, el certificado y la
//               tarjeta (CARPETA/sdcard, donde caen los archivos subidos); se crea si falta
//   --codigo    código de acceso LAN (por omisión 12345678)
//   --serie     número de serie (por omisión 01S00A000000001)
//   --duracion  segundos que dura cada impresión (por omisión 120)
//
// Escribe "mqtt PUERTO", "ftps PUERTO" y "camara PUERTO", una por línea, y sigue hasta SIGINT o
// SIGTERM, que paran también a mosquitto. En el panel del puente se agrega con host 127.0.0.1,
// esa serie y ese código, y los puertos MQTT y FTPS; la cámara se busca en QUOBEL_BAMBU_CAM.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "sim/bambu/camara.h"
#include "sim/bambu/ftps.h"
#include "sim/bambu/impresora.h"
#include "sim/bambu/pares.h"

namespace {

void uso() {
  std::fprintf(stderr,
               "uso: quobel-sim-bambu --carpeta CARPETA [--codigo CODIGO] [--serie SERIE] "
               "[--duracion SEGUNDOS]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string carpeta, codigo = "12345678", serie = "01S00A000000001";
  double duracion = 120;
  for (int i = 1; i < argc; i++) {
    const std::string op = argv[i];
    if (op == "-h" || op == "--ayuda" || op == "--help") {
      uso();
      return 0;
    }
    if (i + 1 >= argc) {
      uso();
      return 2;
    }
    const std::string v = argv[++i];
    if (op == "--carpeta") {
      carpeta = v;
    } else if (op == "--codigo" && !v.empty()) {
      codigo = v;
    } else if (op == "--serie" && !v.empty()) {
      serie = v;
    } else if (op == "--duracion") {
      char* fin = nullptr;
      duracion = std::strtod(v.c_str(), &fin);
      if (*fin != '\0' || !(duracion > 0)) {
        uso();
        return 2;
      }
    } else {
      uso();
      return 2;
    }
  }
  if (carpeta.empty()) {
    uso();
    return 2;
  }

  // Las señales se esperan con sigwait: bloqueadas antes de crear hilos, que las heredan así.
  sigset_t fin;
  sigemptyset(&fin);
  sigaddset(&fin, SIGINT);
  sigaddset(&fin, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &fin, nullptr);

  const std::string tarjeta = carpeta + "/sdcard";
  for (const std::string& c : {carpeta, tarjeta}) {
    ::mkdir(c.c_str(), 0700);
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(c.c_str(), W_OK) != 0) {
      std::fprintf(stderr, "No se pudo usar la carpeta %s\n", c.c_str());
      return 1;
    }
  }

  sim::Mosquitto broker(carpeta, codigo);
  if (!broker.listo()) {
    std::fprintf(stderr, "No arrancó mosquitto; su registro está en %s/mosquitto.log\n",
                 carpeta.c_str());
    return 1;
  }
  sim::OpcionesBambu op;
  op.serial = serie;
  op.codigo = codigo;
  op.tarjeta = tarjeta;
  op.duracion = std::chrono::milliseconds(static_cast<int64_t>(duracion * 1000));
  sim::ImpresoraBambu impresora(broker.puerto(), op);
  if (!impresora.conectada()) {
    std::fprintf(stderr, "La impresora simulada no pudo entrar a su mosquitto\n");
    return 1;
  }
  sim::FtpsBambu ftps(broker.certificado(), codigo, tarjeta);
  sim::CamaraBambu camara(broker.certificado(), codigo);

  std::printf("mqtt %d\nftps %d\ncamara %d\n", broker.puerto(), ftps.puerto(), camara.puerto());
  std::fflush(stdout);
  int sen = 0;
  sigwait(&fin, &sen);
  return 0;
}
