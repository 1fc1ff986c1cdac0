// Medición del ciclo con muchas Klipper: consultas por minuto a cada impresora que contesta, CPU
// del puente (fracción de un núcleo), memoria residente y cantidad de hilos, con el período de 3 s
// de siempre. Las impresoras las sirve sim::Muchas en un proceso hijo, para que lo medido sea solo
// el puente; de ellas un 2 % no contesta, un 2 % contesta tarde (2 s) y un 1 % rechaza.
// Uso: muchas_bench [impresoras] [segundos]   (por omisión 500 y 60)
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/nube.h"
#include "core/ajustes.h"
#include "core/contexto.h"
#include "core/ticker.h"
#include "drivers/driver.h"
#include "loop/taller.h"
#include "sim/muchas/muchas.h"

namespace {

using Reloj = std::chrono::steady_clock;

sim::ModoMuchas modoDe(int i) {
  if (i % 50 == 7) return sim::ModoMuchas::muda;
  if (i % 50 == 21) return sim::ModoMuchas::lenta;
  if (i % 100 == 42) return sim::ModoMuchas::rechaza;
  if (i % 100 == 77) return sim::ModoMuchas::rechaza;  // va y viene
  return sim::ModoMuchas::sana;
}

int64_t campoStatus(const char* clave) {
  std::ifstream f("/proc/self/status");
  std::string l;
  while (std::getline(f, l))
    if (l.rfind(clave, 0) == 0) return std::atoll(l.c_str() + std::string(clave).size());
  return -1;
}

double cpuSegundos() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool leerTodo(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// El hijo: sirve las impresoras, manda sus puertos, espera la orden de terminar y manda cuántas
// consultas contestó a cada una.
[[noreturn]] void hijo(int n, int orden, int respuesta) {
  sim::Muchas m;
  if (!m.start(n)) _exit(2);
  for (int i = 0; i < n; ++i) m.modo(i, modoDe(i));
  std::vector<int> puertos(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) puertos[static_cast<size_t>(i)] = m.port(i);
  (void)!::write(respuesta, puertos.data(), puertos.size() * sizeof(int));
  // Un 1 % aparece y desaparece cada 5 s (se apagan, se vuelven a prender).
  bool fuera = false;
  for (;;) {
    pollfd pf{orden, POLLIN, 0};
    if (::poll(&pf, 1, 5000) != 0) break;
    fuera = !fuera;
    for (int i = 77; i < n; i += 100)
      m.modo(i, fuera ? sim::ModoMuchas::rechaza : sim::ModoMuchas::sana);
  }
  std::vector<int64_t> cuentas(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) cuentas[static_cast<size_t>(i)] = m.contestadas(i);
  (void)!::write(respuesta, cuentas.data(), cuentas.size() * sizeof(int64_t));
  m.stop();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  const int segundos = argc > 2 ? std::atoi(argv[2]) : 60;
  int aHijo[2], deHijo[2];
  if (::pipe(aHijo) != 0 || ::pipe(deHijo) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid == 0) hijo(n, aHijo[0], deHijo[1]);
  std::vector<int> puertos(static_cast<size_t>(n));
  if (!leerTodo(deHijo[0], puertos.data(), puertos.size() * sizeof(int))) {
    std::fprintf(stderr, "el simulador no arrancó\n");
    return 1;
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quobel-muchas-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  Contexto ctx(ajustesCon(dir));
  {
    std::lock_guard<std::mutex> g(ctx.cfgMu);
    for (int i = 0; i < n; ++i) {
      Printer p;
      p.id = "m" + std::to_string(i);
      p.nombre = "Klipper " + std::to_string(i + 1);
      p.tipo = "klipper";
      p.host = "127.0.0.1";
      p.port = puertos[static_cast<size_t>(i)];
      ctx.cfg.printers.push_back(p);
    }
  }
  Nube nube(ctx);
  Conexiones conexiones;
  int64_t hilosMax = 0, rssMax = 0;
  double cicloMax = 0;
  double dur = 0, cpu = 0;
  {
    Taller taller(ctx, nube, conexiones);
    std::mutex mu;
    auto tic = [&] {
      const auto a = Reloj::now();
      taller.tick();
      const double d = std::chrono::duration<double>(Reloj::now() - a).count();
      std::lock_guard<std::mutex> g(mu);
      cicloMax = std::max(cicloMax, d);
    };
    // Como al arrancar el puente: un ciclo enseguida y después uno cada 3 s.
    const double cpu0 = cpuSegundos();
    const auto inicio = Reloj::now();
    std::thread primero(tic);
    Ticker reloj(std::chrono::seconds(3), tic);
    while (Reloj::now() - inicio < std::chrono::seconds(segundos)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      hilosMax = std::max(hilosMax, campoStatus("Threads:"));
      rssMax = std::max(rssMax, campoStatus("VmRSS:"));
    }
    dur = std::chrono::duration<double>(Reloj::now() - inicio).count();
    cpu = cpuSegundos() - cpu0;
    primero.join();
  }
  (void)!::write(aHijo[1], "x", 1);
  std::vector<int64_t> cuentas(static_cast<size_t>(n));
  if (!leerTodo(deHijo[0], cuentas.data(), cuentas.size() * sizeof(int64_t))) return 1;
  ::waitpid(pid, nullptr, 0);
  double menos = 1e9, suma = 0;
  int sanas = 0;
  for (int i = 0; i < n; ++i) {
    if (modoDe(i) != sim::ModoMuchas::sana) continue;
    const double porMinuto = static_cast<double>(cuentas[static_cast<size_t>(i)]) / (dur / 60);
    menos = std::min(menos, porMinuto);
    suma += porMinuto;
    ++sanas;
  }
  std::printf(
      "%d Klipper (%d sanas), %.0f s: consultas por minuto a las sanas %.1f (la que menos "
      "%.1f); CPU %.1f %% de un núcleo; RSS máx %.1f MiB; hilos máx %lld; el ciclo más largo "
      "%.2f s\n",
      n, sanas, dur, suma / sanas, menos, 100 * cpu / dur, static_cast<double>(rssMax) / 1024,
      static_cast<long long>(hilosMax), cicloMax);
  std::filesystem::remove_all(dir);
  return 0;
}
