// Medición de fileInfo sobre G-code grandes: el tiempo y la memoria deben quedar iguales aunque el
// archivo crezca, porque solo se leen la cabeza y la cola. Cada tamaño se mide en un proceso hijo
// que abre el archivo con mmap (solo se cargan las páginas que se tocan) y se informa su pico de
// memoria residente. Uso: metadatos_bench [MB ...]  (por omisión 256 y 1024).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "slicing/metadatos.h"

namespace {

// Un G-code con el resumen arriba (tiempo, tipos) y abajo (gramos), y movimientos en el medio.
bool generar(const std::string& ruta, int64_t bytes) {
  FILE* f = std::fopen(ruta.c_str(), "wb");
  if (f == nullptr) return false;
  std::fputs(
      "; HEADER_BLOCK_START\n; total estimated time: 7h 12m 3s\n; HEADER_BLOCK_END\n"
      "; filament_type = PLA;PETG\n; filament_colour = #FF0000;#00FF00\n"
      "; filament_cost = 20,25\n",
      f);
  const std::string cola = "; filament used [g] = 123.45, 6.7\n; EXECUTABLE_BLOCK_END\n";
  std::string trozo;
  uint32_t x = 12345;
  int64_t escrito = 200;
  while (escrito < bytes - static_cast<int64_t>(cola.size())) {
    trozo.clear();
    while (trozo.size() < (1 << 22)) {
      x = x * 1664525u + 1013904223u;
      char l[64];
      int n = std::snprintf(l, sizeof l, "G1 X%u.%03u Y%u.%03u E0.%05u\n", (x >> 8) % 256, x % 1000,
                            (x >> 16) % 256, (x >> 4) % 1000, x % 100000);
      trozo.append(l, static_cast<size_t>(n));
    }
    const int64_t falta = bytes - static_cast<int64_t>(cola.size()) - escrito;
    if (static_cast<int64_t>(trozo.size()) > falta) trozo.resize(static_cast<size_t>(falta));
    std::fwrite(trozo.data(), 1, trozo.size(), f);
    escrito += static_cast<int64_t>(trozo.size());
  }
  std::fwrite(cola.data(), 1, cola.size(), f);
  return std::fclose(f) == 0;
}

// En el hijo: mapea el archivo y llama a fileInfo varias veces.
int medir(const std::string& ruta, bool llamar) {
  int fd = open(ruta.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 2;
  void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (m == MAP_FAILED) return 2;
  if (!llamar) return 0;
  std::string_view bytes(static_cast<const char*>(m), static_cast<size_t>(st.st_size));
  constexpr int kVeces = 20;
  nlohmann::json j;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kVeces; ++i) j = fileInfo("pieza.gcode", bytes);
  auto t1 = std::chrono::steady_clock::now();
  std::printf("  fileInfo: %.2f ms por llamada; %s\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count() / kVeces,
              j.dump().c_str());
  return 0;
}

// Pico de memoria residente del hijo, en MiB.
double enHijo(const std::string& ruta, bool llamar) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    const int r = medir(ruta, llamar);
    std::fflush(stdout);
    _exit(r);
  }
  int estado = 0;
  struct rusage uso {};
  wait4(pid, &estado, 0, &uso);
  if (!WIFEXITED(estado) || WEXITSTATUS(estado) != 0) std::printf("  el hijo falló\n");
  return static_cast<double>(uso.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> tamanos;
  for (int i = 1; i < argc; ++i) tamanos.push_back(std::atoll(argv[i]));
  if (tamanos.empty()) tamanos = {256, 1024};

  const char* tmp = std::getenv("TMPDIR");
  std::string plantilla = std::string(tmp && *tmp ? tmp : "/tmp") + "/quobel-bench-XXXXXX";
  if (mkdtemp(plantilla.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = plantilla;
  std::printf("fileInfo sobre G-code generado (mmap; solo se tocan cabeza y cola)\n");
  for (int64_t mb : tamanos) {
    const std::string ruta = dir + "/pieza.gcode";
    auto t0 = std::chrono::steady_clock::now();
    if (!generar(ruta, mb << 20)) {
      std::perror("generar");
      break;
    }
    auto t1 = std::chrono::steady_clock::now();
    std::printf("%lld MiB (generado en %.1f s)\n", static_cast<long long>(mb),
                std::chrono::duration<double>(t1 - t0).count());
    const double base = enHijo(ruta, false);
    const double pico = enHijo(ruta, true);
    std::printf("  pico de memoria: %.1f MiB (%.1f MiB sin llamar a fileInfo)\n", pico, base);
    std::filesystem::remove(ruta);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
