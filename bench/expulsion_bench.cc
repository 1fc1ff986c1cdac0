// Medición de conExpulsion sobre un proyecto 3MF de dos placas generado (unos 200 MB): tiempo y
// pico de memoria, contra lo que tarda zlib solo en comprimir las dos placas (el mínimo que cuesta
// reescribirlas). Cada medición corre en un proceso hijo para tener su propio pico de memoria.
// Uso: expulsion_bench [MiB por placa sin comprimir]  (por omisión 256).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "eject/expulsion.h"

namespace {

using Reloj = std::chrono::steady_clock;

double segundos(Reloj::time_point a, Reloj::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Tiempo de CPU del proceso: la máquina puede estar compartida y el reloj de pared engaña.
double cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// G-code de una placa con coordenadas seudoaleatorias (se comprime como uno real, a ~40 %).
std::string placa(uint32_t semilla, int64_t bytes) {
  std::string g = "; HEADER_BLOCK_START\n; total estimated time: 9h 1m 2s\n; HEADER_BLOCK_END\n";
  g.reserve(static_cast<size_t>(bytes) + 64);
  uint32_t x = semilla;
  char l[64];
  while (static_cast<int64_t>(g.size()) < bytes) {
    x = x * 1664525u + 1013904223u;
    int n = std::snprintf(l, sizeof l, "G1 X%u.%03u Y%u.%03u E0.%05u\n", (x >> 8) % 256, x % 1000,
                          (x >> 16) % 256, (x >> 4) % 1000, x % 100000);
    g.append(l, static_cast<size_t>(n));
  }
  g += "M400\n; EXECUTABLE_BLOCK_END\n\n";
  return g;
}

std::string modelo(int64_t bytes) {
  std::string m = "<model><mesh><vertices>\n";
  uint32_t x = 7;
  char l[96];
  while (static_cast<int64_t>(m.size()) < bytes) {
    x = x * 1664525u + 1013904223u;
    int n = std::snprintf(l, sizeof l, "<vertex x=\"%u.%u\" y=\"%u.%u\" z=\"%u\"/>\n", x % 200,
                          x % 97, (x >> 9) % 200, (x >> 3) % 89, (x >> 20) % 150);
    m.append(l, static_cast<size_t>(n));
  }
  return m + "</vertices></mesh></model>\n";
}

bool armarProyecto(const std::string& ruta, int64_t bytesPlaca) {
  int err = 0;
  zip_t* za = zip_open(ruta.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return false;
  std::string textos[9];
  const char* nombres[9] = {
      "[Content_Types].xml",    "3D/3dmodel.model",           "Metadata/plate_1.png",
      "Metadata/plate_1.gcode", "Metadata/plate_1.gcode.md5", "Metadata/plate_2.png",
      "Metadata/plate_2.gcode", "Metadata/plate_2.gcode.md5", "Metadata/project_settings.config"};
  textos[0] = "<Types/>";
  textos[1] = modelo(16 << 20);
  textos[2] = std::string(300000, '\x89');
  textos[3] = placa(1, bytesPlaca);
  textos[4] = "00000000000000000000000000000000";
  textos[5] = textos[2];
  textos[6] = placa(2, bytesPlaca);
  textos[7] = textos[4];
  textos[8] = std::string(60000, 'c');
  for (int i = 0; i < 9; ++i) {
    zip_source_t* s = zip_source_buffer(za, textos[i].data(), textos[i].size(), 0);
    zip_int64_t j = zip_file_add(za, nombres[i], s, 0);
    // Nivel 6 como un laminador; las imágenes se guardan sin comprimir.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(j),
                             (i == 2 || i == 5) ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6);
  }
  return zip_close(za) == 0;
}

// Corre la medición en un hijo y devuelve su pico de memoria residente en MiB.
double enHijo(const std::function<void()>& f) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    f();
    std::fflush(stdout);
    _exit(0);
  }
  int estado = 0;
  struct rusage uso {};
  wait4(pid, &estado, 0, &uso);
  return static_cast<double>(uso.ru_maxrss) / 1024.0;
}

// Segundos de CPU que tarda zlib en comprimir el texto.
double desinflar(const std::string& texto, int nivel) {
  const double t0 = cpu();
  z_stream z{};
  deflateInit2(&z, nivel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(texto.data()));
  z.avail_in = static_cast<uInt>(texto.size());
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    r = deflate(&z, Z_FINISH);
  } while (r == Z_OK || r == Z_BUF_ERROR);
  deflateEnd(&z);
  return cpu() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mbPlaca = argc > 1 ? std::atoll(argv[1]) : 256;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quobel-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string ruta = dir + "/proyecto.gcode.3mf";
  auto t0 = Reloj::now();
  const double picoArmar = enHijo([&] {
    if (!armarProyecto(ruta, mbPlaca << 20)) std::printf("no se pudo armar el proyecto\n");
  });
  const int64_t tamano = static_cast<int64_t>(std::filesystem::file_size(ruta));
  std::printf(
      "proyecto de dos placas de %lld MiB sin comprimir: %.1f MiB (armado en %.1f s, %.0f "
      "MiB)\n",
      static_cast<long long>(mbPlaca), static_cast<double>(tamano) / (1 << 20),
      segundos(t0, Reloj::now()), picoArmar);

  const double picoLeer = enHijo([&] {
    std::ifstream f(ruta, std::ios::binary);
    std::string bytes(static_cast<size_t>(tamano), '\0');
    f.read(bytes.data(), tamano);
  });
  const double picoExp = enHijo([&] {
    // El proyecto va por el disco, como en un envío: el hijo se queda con el archivo y lo borra.
    const ArchivoTemporal entrada = ArchivoTemporal::adoptar(ruta);
    Printer p;
    p.tipo = "bambu";
    p.expulsa = Expulsa{true, 5, "G1 Z30\nG1 Y0 F1500", true, false};
    const double c = cpu();
    auto a = Reloj::now();
    ConExpulsion r = conExpulsion("proyecto.gcode.3mf", entrada, p, dir);
    auto b = Reloj::now();
    std::printf(
        "conExpulsion: %.2f s de CPU (%.2f s de reloj), agregado=%d, %.1f MiB de salida %s\n",
        cpu() - c, segundos(a, b), r.added, static_cast<double>(r.archivo.tam()) / (1 << 20),
        r.error.c_str());
  });
  std::printf("  pico de memoria: %.0f MiB (leer el proyecto entero: %.0f MiB)\n", picoExp,
              picoLeer);

  for (int nivel : {6, 9}) {
    enHijo([&] {
      const std::string a = placa(1, mbPlaca << 20);
      const std::string b = placa(2, mbPlaca << 20);
      const double t = desinflar(a, nivel) + desinflar(b, nivel);
      std::printf("zlib nivel %d, solo comprimir las dos placas: %.2f s de CPU\n", nivel, t);
    });
  }
  std::filesystem::remove_all(dir);
  return 0;
}
