// Medición de "/api/estado" con 50 impresoras de estado vivo lleno y 80 líneas de registro:
// pedidos por segundo y p99 con 1 y 4 conexiones que siguen abiertas, contra un nginx que sirve
// los mismos bytes como archivo, en la misma corrida y con el mismo cliente.
// Uso: panel_bench [segundos por medición] (por omisión 5). Necesita nginx (scripts/bench-deps).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ayuda/cliente_http.h"
#include "core/ajustes.h"
#include "core/log.h"
#include "loop/puente.h"
#include "panel/estado.h"
#include "panel/servidor.h"

namespace {

using Reloj = std::chrono::steady_clock;

constexpr int kImpresoras = 50;
constexpr const char* kNginx = "/usr/sbin/nginx";

int conectar(int puerto) {
  int fd = ayuda::conectarLocal(puerto);
  int si = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
  return fd;
}

// Un pedido y su respuesta entera en una conexión abierta; el cuerpo, o vacío si se cortó.
bool pedirUno(int fd, const std::string& pedido, std::string& buf, std::string* cuerpo) {
  if (::send(fd, pedido.data(), pedido.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pedido.size()))
    return false;
  buf.clear();
  size_t finCab = std::string::npos, total = 0;
  char tmp[65536];
  while (true) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    if (finCab == std::string::npos) {
      finCab = buf.find("\r\n\r\n");
      if (finCab == std::string::npos) continue;
      std::string cab = buf.substr(0, finCab);
      std::transform(cab.begin(), cab.end(), cab.begin(), ::tolower);
      size_t i = cab.find("content-length:");
      if (i == std::string::npos) return false;
      total = finCab + 4 + std::strtoul(cab.c_str() + i + 15, nullptr, 10);
    }
    if (buf.size() >= total) break;
  }
  if (cuerpo) *cuerpo = buf.substr(finCab + 4);
  return true;
}

struct Medida {
  double porSegundo = 0;
  double p99ms = 0;
  int64_t errores = 0;  // reconexiones: los dos cierran la conexión cada 1000 pedidos
};

// `conexiones` clientes, cada uno con su conexión abierta, pidiendo sin pausa durante `seg`.
Medida medir(int puerto, int conexiones, double seg) {
  const std::string pedido =
      "GET /api/estado HTTP/1.1\r\nHost: localhost:" + std::to_string(puerto) +
      "\r\nX-Quobel: 1\r\n\r\n";
  std::vector<std::vector<double>> latencias(static_cast<size_t>(conexiones));
  std::atomic<int64_t> errores{0};
  const auto inicio = Reloj::now() + std::chrono::milliseconds(500);  // medio segundo de calor
  const auto fin =
      inicio + std::chrono::duration_cast<Reloj::duration>(std::chrono::duration<double>(seg));
  std::vector<std::thread> hilos;
  for (int c = 0; c < conexiones; ++c)
    hilos.emplace_back([&, c] {
      int fd = conectar(puerto);
      std::string buf;
      auto& mias = latencias[static_cast<size_t>(c)];
      while (true) {
        auto a = Reloj::now();
        if (a >= fin) break;
        if (fd < 0 || !pedirUno(fd, pedido, buf, nullptr)) {
          ++errores;
          if (fd >= 0) ::close(fd);
          fd = conectar(puerto);
          continue;
        }
        if (a >= inicio)
          mias.push_back(std::chrono::duration<double, std::milli>(Reloj::now() - a).count());
      }
      if (fd >= 0) ::close(fd);
    });
  for (std::thread& t : hilos) t.join();
  std::vector<double> todas;
  for (auto& v : latencias) todas.insert(todas.end(), v.begin(), v.end());
  std::sort(todas.begin(), todas.end());
  Medida m;
  m.errores = errores;
  m.porSegundo = static_cast<double>(todas.size()) / seg;
  if (!todas.empty()) m.p99ms = todas[std::min(todas.size() - 1, todas.size() * 99 / 100)];
  return m;
}

constexpr int kVueltas = 3;

// La mediana de pedidos por segundo y, aparte, la de los p99.
Medida mediana(std::vector<Medida> v) {
  Medida m;
  std::sort(v.begin(), v.end(), [](auto& x, auto& y) { return x.porSegundo < y.porSegundo; });
  m.porSegundo = v[v.size() / 2].porSegundo;
  std::sort(v.begin(), v.end(), [](auto& x, auto& y) { return x.p99ms < y.p99ms; });
  m.p99ms = v[v.size() / 2].p99ms;
  return m;
}

// El puente con 50 impresoras imprimiendo y el registro lleno, sin ciclo: lo que se mide es
// servir la foto, no armarla.
void llenar(Puente& p) {
  {
    std::lock_guard<std::mutex> l(p.ctx.cfgMu);
    const char* tipos[] = {"klipper", "octoprint", "prusalink", "bambu"};
    for (int i = 0; i < kImpresoras; ++i) {
      Printer imp;
      imp.id = "impresora-" + std::to_string(i);
      imp.nombre = "Impresora " + std::to_string(i) + " del taller";
      imp.tipo = tipos[i % 4];
      imp.host = "192.168.1." + std::to_string(10 + i);
      p.ctx.cfg.printers.push_back(imp);
    }
  }
  for (int i = 0; i < kImpresoras; ++i) {
    std::shared_ptr<Live> l = p.taller.live("impresora-" + std::to_string(i));
    std::lock_guard<std::mutex> g(p.taller.liveMu);
    l->St.Estado = i % 5 == 0 ? "libre" : "imprimiendo";
    l->St.Progreso = 0.37;
    l->St.Restante = 5321;
    l->St.Boquilla = 215.3;
    l->St.Cama = 60.1;
    l->St.Archivo = "pedido-" + std::to_string(1000 + i) + "-soporte-de-monitor.gcode";
    l->St.Detalle = "capa 57 de 210";
    l->Job.emplace();
    l->Job->ID = "trabajo-" + std::to_string(i);
    l->Job->Nombre = "Soporte de monitor (pedido " + std::to_string(1000 + i) + ")";
  }
  for (int i = 0; i < 80; ++i)
    logf("Impresora " + std::to_string(i % kImpresoras) +
         " del taller: progreso del trabajo anotado en la nube");
}

pid_t arrancarNginx(const std::string& dir, int puerto) {
  std::ofstream(dir + "/nginx.conf")
      << "worker_processes auto;\ndaemon off;\npid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log;\nevents { worker_connections 256; }\n"
      << "http {\n  access_log off;\n"
      << "  client_body_temp_path " << dir << ";\n  server {\n    listen 127.0.0.1:" << puerto
      << ";\n    location = /api/estado {\n      default_type \"application/json; "
         "charset=utf-8\";\n      add_header Cache-Control no-store;\n"
      << "      add_header X-Frame-Options DENY;\n      alias " << dir << "/estado.json;\n"
      << "    }\n  }\n}\n";
  pid_t pid = fork();
  if (pid == 0) {
    execl(kNginx, kNginx, "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const double seg = argc > 1 ? std::atof(argv[1]) : 5;
  if (access(kNginx, X_OK) != 0) {
    std::printf("Falta nginx para la referencia: scripts/bench-deps lo instala.\n");
    return 1;
  }
  const std::string dir = std::filesystem::temp_directory_path() / "quobel-panel-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/datos");

  Ajustes aj = ajustesCon(dir + "/datos");
  aj.panelPort = 0;
  Puente puente(aj);
  Panel panel(puente);
  registrarRutas(panel);
  {
    // Las líneas del registro también van a la salida estándar: aquí no se muestran.
    std::fflush(stdout);
    int salida = dup(STDOUT_FILENO);
    int nulo = ::open("/dev/null", O_WRONLY);
    dup2(nulo, STDOUT_FILENO);
    llenar(puente);
    dup2(salida, STDOUT_FILENO);
    ::close(nulo);
    ::close(salida);
  }
  // Lo que cuesta armar la foto, una vez por cambio.
  const auto antes = Reloj::now();
  constexpr int kArmados = 200;
  size_t largo = 0;
  for (int i = 0; i < kArmados; ++i) largo += textoJson(estadoPanel(puente, "sello")).size();
  const double usArmado =
      std::chrono::duration<double, std::micro>(Reloj::now() - antes).count() / kArmados;
  const int puertoPanel = panel.escuchar();

  // Los mismos bytes, para nginx.
  int fd = conectar(puertoPanel);
  std::string buf, cuerpo;
  const std::string pedido = "GET /api/estado HTTP/1.1\r\nHost: localhost\r\nX-Quobel: 1\r\n\r\n";
  if (fd < 0 || !pedirUno(fd, pedido, buf, &cuerpo)) {
    std::printf("El panel no contestó\n");
    return 1;
  }
  ::close(fd);
  std::ofstream(dir + "/estado.json") << cuerpo;
  const int puertoNginx = ayuda::puertoLibre();
  pid_t nginx = arrancarNginx(dir, puertoNginx);
  for (int i = 0; i < 500 && (fd = conectar(puertoNginx)) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (fd >= 0) ::close(fd);

  std::printf(
      "/api/estado con %d impresoras: %zu bytes; armarlo cuesta %.0f µs; %.0f s por "
      "medición\n",
      kImpresoras, largo / kArmados, usArmado, seg);
  std::printf(
      "| conexiones | panel: pedidos/s | panel: p99 | nginx: pedidos/s | nginx: p99 | "
      "razón |\n|---|---|---|---|---|---|\n");
  // Tres vueltas alternadas por caso: la máquina es compartida y una sola medición varía mucho.
  for (int conexiones : {1, 4}) {
    std::vector<Medida> panelM, nginxM;
    for (int vuelta = 0; vuelta < kVueltas; ++vuelta) {
      panelM.push_back(medir(puertoPanel, conexiones, seg));
      nginxM.push_back(medir(puertoNginx, conexiones, seg));
    }
    Medida a = mediana(panelM), b = mediana(nginxM);
    std::printf("| %d | %.0f | %.2f ms | %.0f | %.2f ms | ×%.2f |\n", conexiones, a.porSegundo,
                a.p99ms, b.porSegundo, b.p99ms, a.porSegundo / b.porSegundo);
    for (int vuelta = 0; vuelta < kVueltas; ++vuelta)
      std::printf("  vuelta %d: panel %.0f/s p99 %.2f ms, nginx %.0f/s p99 %.2f ms\n", vuelta + 1,
                  panelM[vuelta].porSegundo, panelM[vuelta].p99ms, nginxM[vuelta].porSegundo,
                  nginxM[vuelta].p99ms);
  }
  std::printf("hilos del panel a la vez, como máximo: %d\n", panel.picoHilos());
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  panel.parar();
  std::filesystem::remove_all(dir);
  return 0;
}
