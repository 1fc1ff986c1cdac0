/*
 * Finds printers on the local network by probing addresses over TCP and HTTP, while a Bambu
 * announcement search runs alongside. hostsRed turns this machine's interfaces into a list of /24
 * candidates, abierto checks a port within 350 ms, and probar asks each open port which kind of
 * printer answers. buscarImpresoras holds a process-wide lock for the whole scan. It merges what
 * the Bambu task and the probe tasks find through one mutex-guarded filter, and caps concurrent
 * probes with a counter and a condition variable. Every task ends before the sorted list is
 * returned.
 */
#include "discovery/escaneo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/ajustes.h"
#include "core/tarea.h"
#include "core/util.h"
#include "discovery/ssdp.h"
#include "drivers/peticion.h"

namespace {

using std::chrono::milliseconds;

// Time budget for one abierto call, name resolution included; kPrueba bounds each HTTP request and
// kEnVuelo the probe tasks running at once.
constexpr milliseconds kConexion{350};
constexpr milliseconds kPrueba{1500};
constexpr int kEnVuelo = 64;

// Los cuatro bytes de una IPv4 (también escrita como IPv6 ::ffff:a.b.c.d); nada si no es IPv4.
std::optional<std::array<uint8_t, 4>> ipv4(const std::string& texto) {
  std::array<uint8_t, 4> b{};
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, texto.c_str(), &a4) == 1) {
    std::memcpy(b.data(), &a4.s_addr, 4);
    return b;
  }
  if (inet_pton(AF_INET6, texto.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(b.data(), &a6.s6_addr[12], 4);
    return b;
  }
  return std::nullopt;
}

// Masking the second byte to its high nibble accepts 172.16 to 172.31: 172.20 is 0x14, which masks
// to 0x10 = 16, while 172.32 masks to 32 and is rejected.
bool privada(const std::array<uint8_t, 4>& b) {
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

std::string textoIP(const std::array<uint8_t, 4>& b) {
  // The bytes are widened to unsigned so they match %u.
  return formato("%u.%u.%u.%u", unsigned{b[0]}, unsigned{b[1]}, unsigned{b[2]}, unsigned{b[3]});
}

// "host:puerto" o "[v6]:puerto" → host y puerto; false si no se entiende.
bool partir(const std::string& hp, std::string& host, std::string& puerto) {
  // The last colon splits, so "[fe80::1]:80" gives host "fe80::1" and port "80"; ":80" and "host:"
  // fail.
  size_t dos = hp.rfind(':');
  if (dos == std::string::npos || dos == 0 || dos + 1 >= hp.size()) return false;
  host = hp.substr(0, dos);
  puerto = hp.substr(dos + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return true;
}

// Conexión TCP no bloqueante a una dirección con límite; true si se abrió.
bool conectar(const addrinfo& ai, std::chrono::steady_clock::time_point limite) {
  // The socket is non-blocking, so a slow peer costs at most the time left until limite. It is
  // closed on every path, since only reachability is wanted.
  int s = socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  bool ok = false;
  if (connect(s, ai.ai_addr, ai.ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // If the deadline has already passed, poll is skipped and the result stays false. A writable
    // socket alone is not success: SO_ERROR must also read zero.
    auto falta =
        std::chrono::duration_cast<milliseconds>(limite - std::chrono::steady_clock::now());
    pollfd p{s, POLLOUT, 0};
    if (falta.count() > 0 && poll(&p, 1, static_cast<int>(falta.count())) == 1) {
      int err = 0;
      socklen_t l = sizeof err;
      ok = getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err == 0;
    }
  }
  close(s);
  return ok;
}

// Frees the getaddrinfo list on every return from abierto and from the resolver task.
struct Direcciones {
  addrinfo* lista = nullptr;
  ~Direcciones() {
    if (lista != nullptr) freeaddrinfo(lista);
  }
};

// Needs status 200 and a "result" object whose "klippy_state" is a non-empty string. The
// "hostname", if it is text, becomes the name, cut to 40 bytes without splitting a UTF-8
// character; otherwise nombre is left empty.
bool esKlipper(const Resp& r, std::string& nombre) {
  if (r.Status != 200) return false;
  nlohmann::json j = leerJson(r.Body);
  if (!j.is_object()) return false;
  auto res = j.find("result");
  if (res == j.end() || !res->is_object()) return false;
  auto estado = res->find("klippy_state");
  if (estado == res->end() || !estado->is_string() || estado->get_ref<const std::string&>().empty())
    return false;
  auto h = res->find("hostname");
  nombre = h != res->end() && h->is_string() ? cortarNombre(h->get<std::string>(), 40) : "";
  return true;
}

// Any Www-Authenticate value that mentions digest, in any case, counts; a 401 without that header
// does not.
bool pideDigest(const Resp& r) {
  if (r.Status != 401) return false;
  auto it = r.Header.find("Www-Authenticate");
  if (it == r.Header.end()) return false;
  for (const std::string& v : it->second)
    if (minusculas(v).find("digest") != std::string::npos) return true;
  return false;
}

Resultado<Resp> pedir(const std::string& candidato, const char* ruta) {
  // Plain HTTP GET without headers or body, bounded by kPrueba and kMaxPrueba.
  return request("GET", "http://" + candidato + ruta, {}, std::nullopt, kPrueba, kMaxPrueba);
}

// Los escaneos van de a uno.
std::mutex& candadoEscaneo() {
  // A function-local static is built on first use, so any thread may be the first to take it.
  static std::mutex mu;
  return mu;
}

}  // namespace

std::vector<Interfaz> interfacesDelSistema() {
  // getifaddrs yields one entry per address, so indice maps each name to its slot in r and
  // collects its addresses there, keeping the order in which names first appear. arriba and
  // loopback come from the first entry seen for that name. An entry without an address still
  // creates the interface, and only AF_INET and AF_INET6 addresses are kept.
  std::vector<Interfaz> r;
  ifaddrs* lista = nullptr;
  if (getifaddrs(&lista) != 0) return r;
  std::map<std::string, size_t> indice;
  for (ifaddrs* i = lista; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr) continue;
    auto [it, nueva] = indice.try_emplace(i->ifa_name, r.size());
    if (nueva) {
      Interfaz x;
      x.nombre = i->ifa_name;
      x.arriba = (i->ifa_flags & IFF_UP) != 0;
      x.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
      r.push_back(std::move(x));
    }
    if (i->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* a = nullptr;
    if (i->ifa_addr->sa_family == AF_INET)
      a = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    else if (i->ifa_addr->sa_family == AF_INET6)
      a = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    if (a != nullptr && inet_ntop(i->ifa_addr->sa_family, a, buf, sizeof buf) != nullptr)
      r[it->second].direcciones.push_back(buf);
  }
  freeifaddrs(lista);
  return r;
}

std::vector<std::string> hostsRed(const std::vector<Interfaz>& interfaces) {
  // Own addresses are gathered from every interface, including down and loopback ones, so none of
  // them becomes a candidate.
  std::vector<std::array<uint8_t, 4>> propias;
  for (const Interfaz& i : interfaces)
    for (const std::string& d : i.direcciones)
      if (auto b = ipv4(d)) propias.push_back(*b);
  std::vector<std::string> r;
  std::set<std::string> prefijos;
  for (const Interfaz& i : interfaces) {
    if (!i.arriba || i.loopback) continue;
    for (const std::string& d : i.direcciones) {
      auto b = ipv4(d);
      if (!b || !privada(*b)) continue;
      // The prefix is the dotted text through the third dot, e.g. "192.168.1.", so two interfaces
      // in one /24 scan it only once.
      std::string prefijo = textoIP(*b);
      prefijo.erase(prefijo.rfind('.') + 1);
      if (!prefijos.insert(prefijo).second) continue;
      for (int x = 1; x <= 254; x++) {
        std::array<uint8_t, 4> c = {(*b)[0], (*b)[1], (*b)[2], static_cast<uint8_t>(x)};
        if (std::find(propias.begin(), propias.end(), c) == propias.end()) r.push_back(textoIP(c));
      }
    }
  }
  return r;
}

std::vector<std::string> hostsRed() { return hostsRed(interfacesDelSistema()); }

bool abierto(const std::string& hostPuerto) {
  // The deadline is fixed before resolving, so resolution and all connection attempts share the
  // same 350 ms.
  const auto limite = std::chrono::steady_clock::now() + kConexion;
  std::string host, puerto;
  if (!partir(hostPuerto, host, puerto)) return false;
  addrinfo pista{};
  pista.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST lets IP literals skip name lookup; only a failure here, such as a name, takes
  // the slower path below.
  pista.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  Direcciones d;
  if (getaddrinfo(host.c_str(), puerto.c_str(), &pista, &d.lista) != 0) {
    // Un nombre (de QUOBEL_SCAN_EXTRA): la resolución entra en el mismo límite y, si tarda, sigue
    // sola en su hilo.
    auto r = withTimeout<std::vector<std::pair<int, std::string>>>(
        [host, puerto]() -> Resultado<std::vector<std::pair<int, std::string>>> {
          addrinfo p{};
          p.ai_socktype = SOCK_STREAM;
          p.ai_flags = AI_NUMERICSERV;
          Direcciones x;
          if (getaddrinfo(host.c_str(), puerto.c_str(), &p, &x.lista) != 0)
            return Resultado<std::vector<std::pair<int, std::string>>>::fallo("sin dirección");
          // Each address is copied as its family plus raw sockaddr bytes, so the result stays
          // usable after x frees the list, even when the resolver finishes late.
          std::vector<std::pair<int, std::string>> v;
          for (addrinfo* a = x.lista; a != nullptr; a = a->ai_next)
            v.emplace_back(a->ai_family,
                           std::string(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen));
          return v;
        },
        kConexion, "resolver");
    if (!r.ok()) return false;
    for (const auto& [familia, crudo] : r.valor()) {
      // A minimal addrinfo pointing into crudo; conectar reads only its family, address and
      // length.
      addrinfo ai{};
      ai.ai_family = familia;
      ai.ai_addr = reinterpret_cast<sockaddr*>(const_cast<char*>(crudo.data()));
      ai.ai_addrlen = static_cast<socklen_t>(crudo.size());
      if (conectar(ai, limite)) return true;
    }
    return false;
  }
  // Addresses are tried in getaddrinfo order until one connects.
  for (addrinfo* a = d.lista; a != nullptr; a = a->ai_next)
    if (conectar(*a, limite)) return true;
  return false;
}

std::optional<Encontrada> probar(const std::string& direccion) {
  // An address without a colon is checked on 7125 and 80, and the port-80 candidate is kept
  // without ":80"; anything with a colon is checked as given. Every candidate is asked about
  // Klipper first. Only after that are the candidates not on 7125 asked about OctoPrint (the
  // appkeys probe answers 204) and PrusaLink (a 401 asking for Digest).
  std::vector<std::string> candidatos;
  if (direccion.find(':') == std::string::npos) {
    if (abierto(direccion + ":7125")) candidatos.push_back(direccion + ":7125");
    if (abierto(direccion + ":80")) candidatos.push_back(direccion);
  } else if (abierto(direccion)) {
    candidatos.push_back(direccion);
  }
  for (const std::string& c : candidatos) {
    auto r = pedir(c, "/server/info");
    std::string nombre;
    if (r.ok() && esKlipper(r.valor(), nombre))
      return Encontrada{"klipper", c,         "", nombre.empty() ? "Klipper" : nombre,
                        "caja",    "Klipper", ""};
  }
  for (const std::string& c : candidatos) {
    if (c.ends_with(":7125")) continue;
    auto octo = pedir(c, "/plugin/appkeys/probe");
    if (octo.ok() && octo.valor().Status == 204)
      return Encontrada{"octoprint", c, "", "OctoPrint", "cama", "OctoPrint", "permitir"};
    auto prusa = pedir(c, "/api/version");
    if (prusa.ok() && pideDigest(prusa.valor()))
      return Encontrada{"prusalink", c, "", "Prusa", "cama", "Prusa (PrusaLink)", "password"};
  }
  return std::nullopt;
}

std::vector<std::string> listaExtra(const std::string& texto) {
  std::vector<std::string> r;
  size_t inicio = 0;
  // The loop runs while inicio ≤ size, so the piece after the last comma is read too: "a, ,b,"
  // yields "a", " ", "b" and "", and dropping the blank ones leaves {"a","b"}.
  while (inicio <= texto.size()) {
    size_t coma = texto.find(',', inicio);
    if (coma == std::string::npos) coma = texto.size();
    std::string e = recortar(std::string_view(texto).substr(inicio, coma - inicio));
    if (!e.empty()) r.push_back(std::move(e));
    inicio = coma + 1;
  }
  return r;
}

OpcionesBusqueda opcionesBusqueda() {
  OpcionesBusqueda op;
  op.puertoSsdp = puertoSsdp();
  const char* extra = std::getenv("QUOBEL_SCAN_EXTRA");
  if (extra != nullptr) op.extra = listaExtra(extra);
  // Only the exact value 1 turns soloExtra on.
  op.soloExtra = envInt("QUOBEL_SCAN_SOLO_EXTRA", 0) == 1;
  return op;
}

std::vector<Encontrada> buscarImpresoras(const Contexto& ctx, milliseconds escucha,
                                         const OpcionesBusqueda& op) {
  // Held for the whole scan, so a second caller blocks until the first one returns.
  std::lock_guard<std::mutex> escaneo(candadoEscaneo());

  // A printer counts as configured by its host, by host:port when a port is set, or by its serial.
  std::set<std::string> conocidas;
  for (const Printer& p : ctx.printers()) {
    conocidas.insert(p.host);
    if (p.port > 0) conocidas.insert(p.host + ":" + std::to_string(p.port));
    if (!p.serial.empty()) conocidas.insert(p.serial);
  }
  std::mutex mu;
  std::set<std::string> vistas;   // protegido por mu
  std::vector<Encontrada> lista;  // protegido por mu
  // Called from the Bambu task and from every probe task concurrently. The key is the serial when
  // there is one, otherwise the host. A finding is dropped if that key was already accepted, if it
  // is configured, or if its host alone is configured, so a Bambu with a new serial at a
  // configured address is still skipped.
  auto aceptar = [&](const Encontrada& e) {
    const std::string& clave = e.serial.empty() ? e.host : e.serial;
    std::lock_guard<std::mutex> l(mu);
    if (vistas.count(clave) || conocidas.count(clave) || conocidas.count(e.host)) return;
    vistas.insert(clave);
    lista.push_back(e);
  };

  Grupo tareas;
  const int puerto = op.puertoSsdp;
  // El demo y las pruebas fuera de un espacio de red propio no escanean la red de la compu.
  if (!op.soloExtra)
    tareas.lanzar([&aceptar, escucha, puerto] { buscarBambu(escucha, aceptar, puerto); });

  // Extra addresses come first, then the /24 candidates.
  std::vector<std::string> candidatos = op.extra;
  if (!op.soloExtra)
    for (std::string& h : hostsRed()) candidatos.push_back(std::move(h));

  std::mutex vueloMu;
  std::condition_variable libre;
  int enVuelo = 0;  // protegido por vueloMu
  for (const std::string& c : candidatos) {
    {
      std::unique_lock<std::mutex> l(vueloMu);
      // The launching thread blocks here while kEnVuelo probes are running, so at most 64 run at
      // once; each probe that finishes frees one slot.
      libre.wait(l, [&] { return enVuelo < kEnVuelo; });
      enVuelo++;
    }
    // c is captured by value and everything else by reference, which holds because esperar below
    // returns only after every task has ended.
    tareas.lanzar([&, c] {
      // El lugar se libera también si la prueba lanza; si no, el escaneo esperaría para siempre.
      struct Liberar {
        std::mutex& mu;
        std::condition_variable& cv;
        int& n;
        ~Liberar() {
          std::lock_guard<std::mutex> l(mu);
          n--;
          cv.notify_one();
        }
      } liberar{vueloMu, libre, enVuelo};
      if (auto e = probar(c)) aceptar(*e);
    });
  }
  // Both the Bambu search and all probes must end before lista is read without mu.
  tareas.esperar();

  std::sort(lista.begin(), lista.end(), [](const Encontrada& a, const Encontrada& b) {
    return a.equipo + a.host < b.equipo + b.host;
  });
  return lista;
}
