// Medición de un envío entero (reclamo, descarga, metadatos, expulsión y subida) contra la nube y
// una Klipper simuladas: pico de memoria sobre el reposo y tiempo del reclamo al fin de la subida,
// contra mover los mismos bytes por los mismos simuladores (G-code) o contra comprimir una vez las
// placas cambiadas (proyecto). Y el ciclo con 50 Klipper de las que 5 no contestan: consultas por
// minuto a las sanas.
// Uso: despacho_bench [MiB del G-code] [MiB sin comprimir por placa] [segundos del ciclo]
//      (por omisión 1024, 230 y 60).
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cloud/nube.h"
#include "core/ajustes.h"
#include "core/http.h"
#include "core/log.h"
#include "core/temporal.h"
#include "core/util.h"
#include "drivers/driver.h"
#include "loop/taller.h"
#include "sim/impresoras/impresoras.h"
#include "sim/nube/nube_sim.h"

namespace {

using Reloj = std::chrono::steady_clock;
using nlohmann::json;

double segundos(Reloj::time_point a, Reloj::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// VmHWM o VmRSS del proceso, en MiB.
double memoria(const char* clave) {
  std::ifstream f("/proc/self/status");
  std::string linea;
  while (std::getline(f, linea))
    if (linea.rfind(clave, 0) == 0)
      return std::stod(linea.substr(std::string(clave).size())) / 1024;
  return -1;
}

// G-code con coordenadas seudoaleatorias (se comprime como uno real), escrito en trozos.
void escribirPlaca(const std::string& ruta, uint32_t semilla, int64_t bytes) {
  std::ofstream f(ruta, std::ios::binary);
  f << "; HEADER_BLOCK_START\n; total estimated time: 9h 1m 2s\n; HEADER_BLOCK_END\n";
  uint32_t x = semilla;
  char l[64];
  std::string trozo;
  for (int64_t hecho = 0; hecho < bytes;) {
    x = x * 1664525u + 1013904223u;
    int n = std::snprintf(l, sizeof l, "G1 X%u.%03u Y%u.%03u E0.%05u\n", (x >> 8) % 256, x % 1000,
                          (x >> 16) % 256, (x >> 4) % 1000, x % 100000);
    trozo.append(l, static_cast<size_t>(n));
    hecho += n;
    if (trozo.size() > (1 << 20)) {
      f << trozo;
      trozo.clear();
    }
  }
  f << trozo << "M400\n; EXECUTABLE_BLOCK_END\n\n";
}

// Segundos de comprimir el archivo con Deflate crudo nivel 6, en trozos.
double desinflarArchivo(const std::string& ruta) {
  auto a = Reloj::now();
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> in(1 << 16), out(1 << 16);
  std::ifstream f(ruta, std::ios::binary);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    f.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(f.gcount());
    flush = f.gcount() == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return segundos(a, Reloj::now());
}

constexpr int kRepeticiones = 5;

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Escena {
  explicit Escena(const std::string& dir) {
    std::filesystem::create_directories(dir);
    nube.iniciar();
    usuario = nube.crearUsuario("taller@ejemplo.com", "clave-de-prueba");
    klipper.start();
    klipper.guardarHasta(4096);
    Ajustes aj = ajustesCon(dir);
    aj.sbURL = nube.url();
    aj.sbKey = nube.apiKey();
    ctx = std::make_unique<Contexto>(aj);
    cliente = std::make_unique<Nube>(*ctx);
    conexiones = std::make_unique<Conexiones>();
    taller = std::make_unique<Taller>(*ctx, *cliente, *conexiones);
    (void)cliente->sbLogin("taller@ejemplo.com", "clave-de-prueba");
    voron = klipper.impresora("kl", "Voron");
    voron.expulsa = Expulsa{true, 1, "G1 X0", true, false};
  }
  ~Escena() {
    taller.reset();
    klipper.stop();
    nube.detener();
  }

  // Reclamo a fin de subida de un archivo local (el envío entero corre y se mide el pico de todo);
  // devuelve los segundos y el pico sobre el reposo.
  std::pair<double, double> enviar(const std::string& id, const std::string& nombreArchivo,
                                   const std::string& local) {
    const std::string ruta = usuario.id + "/" + id + "/" + nombreArchivo;
    nube.ponerArchivoLocal("rovuzo", ruta, local);
    json f = {{"id", id},        {"user_id", usuario.id}, {"impresora_id", "kl"},   {"nombre", id},
              {"archivo", ruta}, {"estado", "pendiente"}, {"datos", json::object()}};
    nube.insertar("trabajos", f, usuario.id);
    // Lo que el disco aún no escribió de antes no cae sobre esta medición.
    ::sync();
    std::ofstream("/proc/self/clear_refs") << "5";
    const double reposo = memoria("VmRSS:");
    auto a = Reloj::now();
    taller->sendJob(voron, f, std::make_shared<Live>());
    const json fila = nube.fila("trabajos", id).value_or(json());
    if (fila.value("estado", "") != "imprimiendo")
      std::printf("  el envío falló: %s\n", fila.dump().c_str());
    return {segundos(a, finDeSubida()), memoria("VmHWM:") - reposo};
  }

  // Cuando la Klipper terminó de recibir la última subida. Lo que el puente hace después (borrar
  // su archivo temporal, anotar "imprimiendo") ya no es el envío de los bytes.
  Reloj::time_point finDeSubida() {
    Reloj::time_point fin{};
    for (const sim::Recibida& r : klipper.recibidas())
      if (r.camino == "/server/files/upload") fin = r.llegada;
    return fin;
  }

  // Los mismos bytes por los mismos simuladores: bajarlos de la nube y subirlos a la Klipper.
  double moverBytes(const std::string& nombreArchivo, const std::string& local) {
    const std::string ruta = usuario.id + "/ref/" + nombreArchivo;
    nube.ponerArchivoLocal("rovuzo", ruta, local);
    ClienteHttp http(OpcionesHttp{});
    ::sync();
    auto a = Reloj::now();
    PeticionHttp bajar;
    bajar.url = cliente->objURL(ruta);
    bajar.cabeceras = {{"apikey", ctx->aj.sbKey},
                       {"Authorization", "Bearer " + cliente->sbToken().valorO()}};
    bajar.guardarEn = "/dev/null";
    bajar.limiteMs = 600000;
    (void)http.hacer(bajar);
    Multipart m = multipartBody({{"root", "gcodes"}}, "file", nombreArchivo, local);
    (void)request("POST", base(voron) + "/server/files/upload", {{"Content-Type", m.tipo}},
                  m.cuerpo, std::chrono::minutes(10));
    return segundos(a, finDeSubida());
  }

  sim::NubeSim nube;
  sim::Usuario usuario;
  sim::Moonraker klipper;
  std::unique_ptr<Contexto> ctx;
  std::unique_ptr<Nube> cliente;
  std::unique_ptr<Conexiones> conexiones;
  std::unique_ptr<Taller> taller;
  Printer voron;
};

void gcodeGrande(const std::string& dir, int64_t mib) {
  const std::string local = dir + "/grande.gcode";
  escribirPlaca(local, 3, mib << 20);
  Escena e(dir + "/datos-gcode");
  // Los dos tiempos son cortos y el disco virtual los mueve mucho: se alternan varias veces y vale
  // la mediana de cada uno.
  std::vector<double> refs, ts;
  double pico = 0;
  for (int i = 0; i < kRepeticiones; ++i) {
    refs.push_back(e.moverBytes("grande.gcode", local));
    const auto [t, p] = e.enviar("g" + std::to_string(i), "grande.gcode", local);
    ts.push_back(t);
    pico = std::max(pico, p);
  }
  const double ref = mediana(refs), t = mediana(ts);
  std::string porVez;
  for (size_t i = 0; i < ts.size(); ++i) porVez += formato(" x%.2f", ts[i] / refs[i]);
  std::printf(
      "G-code de %lld MiB: pico %.1f MiB sobre el reposo; %.2f s del reclamo al fin de la "
      "subida, %.2f s moviendo los mismos bytes (x%.2f; medianas de %d; por vez:%s)\n",
      static_cast<long long>(mib), pico, t, ref, t / ref, kRepeticiones, porVez.c_str());
  std::filesystem::remove(local);
}

void proyectoGrande(const std::string& dir, int64_t mibPlaca) {
  const std::string p1 = dir + "/plate_1.gcode", p2 = dir + "/plate_2.gcode";
  escribirPlaca(p1, 1, mibPlaca << 20);
  escribirPlaca(p2, 2, mibPlaca << 20);
  const std::string local = dir + "/proyecto.gcode.3mf";
  int err = 0;
  zip_t* za = zip_open(local.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  const char* modelo = "<model/>";
  zip_file_add(za, "3D/3dmodel.model", zip_source_buffer(za, modelo, 8, 0), 0);
  for (const auto& [nombre, ruta] :
       {std::pair{"Metadata/plate_1.gcode", p1}, std::pair{"Metadata/plate_2.gcode", p2}}) {
    zip_int64_t i = zip_file_add(za, nombre, zip_source_file(za, ruta.c_str(), 0, -1), 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 6);
  }
  zip_close(za);
  const double ref = desinflarArchivo(p1) + desinflarArchivo(p2);
  std::filesystem::remove(p1);
  std::filesystem::remove(p2);
  const double mib = static_cast<double>(std::filesystem::file_size(local)) / (1 << 20);
  Escena e(dir + "/datos-3mf");
  const double mover = e.moverBytes("proyecto.gcode.3mf", local);
  const auto [t, pico] = e.enviar("p1", "proyecto.gcode.3mf", local);
  std::printf(
      "Proyecto de dos placas de %.0f MiB: pico %.1f MiB sobre el reposo; %.2f s del "
      "reclamo al fin de la subida, %.2f s comprimiendo las placas una vez (x%.2f); mover "
      "los bytes solo: %.2f s\n",
      mib, pico, t, ref, t / ref, mover);
  std::filesystem::remove(local);
}

void cicloConMudas(const std::string& dir, int segundosCiclo) {
  constexpr int kTotal = 50, kMudas = 5;
  std::vector<std::unique_ptr<sim::Moonraker>> sims;
  std::vector<Printer> ps;
  for (int i = 0; i < kTotal; ++i) {
    sims.push_back(std::make_unique<sim::Moonraker>());
    sims.back()->start();
    if (i < kMudas) sims.back()->colgar(true);
    ps.push_back(sims.back()->impresora("p" + std::to_string(i), "Impresora " + std::to_string(i)));
  }
  std::filesystem::create_directories(dir + "/datos-ciclo");
  Contexto ctx(ajustesCon(dir + "/datos-ciclo"));
  Nube nube(ctx);
  Conexiones conexiones;
  auto taller = std::make_unique<Taller>(ctx, nube, conexiones);
  double peor = 0;
  auto inicio = Reloj::now();
  int ciclos = 0;
  while (segundos(inicio, Reloj::now()) < segundosCiclo) {
    auto a = Reloj::now();
    taller->pollStatus(ps);
    peor = std::max(peor, segundos(a, Reloj::now()));
    ++ciclos;
    std::this_thread::sleep_until(a + std::chrono::seconds(3));
  }
  const double minutos = segundos(inicio, Reloj::now()) / 60;
  double menos = 1e9, suma = 0;
  for (int i = kMudas; i < kTotal; ++i) {
    int n = 0;
    for (const sim::Recibida& r : sims[static_cast<size_t>(i)]->recibidas())
      n += r.ruta.rfind("/printer/objects/query", 0) == 0;
    menos = std::min(menos, n / minutos);
    suma += n / minutos;
  }
  std::printf(
      "Ciclo con %d Klipper (%d mudas), %d ciclos: las sanas, %.1f consultas por minuto "
      "(la que menos %.1f); el ciclo más largo %.2f s\n",
      kTotal, kMudas, ciclos, suma / (kTotal - kMudas), menos, peor);
  for (auto& s : sims) s->colgar(false);
  taller.reset();
  for (auto& s : sims) s->stop();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mibGcode = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t mibPlaca = argc > 2 ? std::atoll(argv[2]) : 230;
  const int segCiclo = argc > 3 ? std::atoi(argv[3]) : 60;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quobel-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  if (mibGcode > 0) gcodeGrande(dir, mibGcode);
  if (mibPlaca > 0) proyectoGrande(dir, mibPlaca);
  if (segCiclo > 0) cicloConMudas(dir, segCiclo);
  std::filesystem::remove_all(dir);
  return 0;
}
