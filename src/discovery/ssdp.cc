/*
 * Finds Bambu printers by sending a search datagram to two multicast destinations and one
 * broadcast destination, then parsing each UDP reply or announcement that arrives before a
 * deadline. parseSSDP turns a datagram into header pairs, requires a serial-like USN and some
 * Bambu marker, and maps the model code through bambuModelos. buscarBambu owns the socket and
 * hands each valid result to the callback.
 */
#include "discovery/ssdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <re2/re2.h>
#include <map>

#include "core/ajustes.h"
#include "core/util.h"

// The codes are distinct, so at most one row matches; an unknown code keeps the generic "Bambu
// Lab" and "cama".
const ModeloBambu bambuModelos[10] = {
    {"N2S", "Bambu Lab A1", "cama"},
    {"N1", "Bambu Lab A1 mini", "mini"},
    {"C11", "Bambu Lab P1P", "cama"},
    {"C12", "Bambu Lab P1S", "caja"},
    {"BL-P001", "Bambu Lab X1 Carbon", "caja"},
    {"BL-P002", "Bambu Lab X1", "caja"},
    {"C13", "Bambu Lab X1E", "caja"},
    {"O1D", "Bambu Lab H2D", "caja"},
    {"N7", "Bambu Lab P2S", "caja"},
    {"O1S", "Bambu Lab H2S", "caja"},
};

const std::string_view kBusquedaBambu =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1990\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "ST: urn:bambulab-com:device:3dprinter:1\r\n"
    "\r\n";

namespace {

// Cabeceras propias de las Bambu: el código de modelo y el nombre que le puso su dueño.
constexpr const char* kCabModelo = "devmodel.bambu.com";
constexpr const char* kCabNombre = "devname.bambu.com";

bool esIP(const std::string& s) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// Un socket UDP IPv4 en todas las direcciones locales, con envío a broadcast; -1 si no se pudo.
int abrirUdp(int puerto) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int si = 1;
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, &si, sizeof si);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // With puerto 0 the system picks a free port.
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Cierra el socket al salir, también si quien recibe los hallazgos lanza.
struct Cerrar {
  int fd;
  ~Cerrar() { close(fd); }
};

}  // namespace

int puertoSsdp() {
  int64_t p = envInt("QUOBEL_SSDP_PORT", 2021);
  // Values above 65535 fall back to 2021.
  return p > 65535 ? 2021 : static_cast<int>(p);
}

std::optional<Encontrada> parseSSDP(std::string_view datagrama, const std::string& ip) {
  static const RE2 reSerial("^[A-Za-z0-9]{6,40}$");
  std::map<std::string, std::string> cab;
  size_t inicio = 0;
  // Lines are split on "\n" and trailing "\r" is removed. Names are trimmed and lowercased and
  // values trimmed, and a later repeat of a header overwrites the earlier one. Lines without a
  // colon, or starting with one, such as the request or status line, are skipped.
  while (inicio <= datagrama.size()) {
    size_t fin = datagrama.find('\n', inicio);
    if (fin == std::string_view::npos) fin = datagrama.size();
    std::string_view linea = datagrama.substr(inicio, fin - inicio);
    inicio = fin + 1;
    size_t dos = linea.find(':');
    if (dos == std::string_view::npos || dos == 0) continue;
    std::string_view valor = linea.substr(dos + 1);
    while (!valor.empty() && valor.back() == '\r') valor.remove_suffix(1);
    cab[minusculas(recortar(linea.substr(0, dos)))] = recortar(valor);
  }
  auto valor = [&cab](const char* nombre) {
    auto it = cab.find(nombre);
    return it == cab.end() ? std::string() : it->second;
  };
  const std::string usn = valor("usn");
  const std::string codigo = valor(kCabModelo);
  if (usn.empty()) return std::nullopt;
  // Without the model header, "bambu" must appear in NT or ST, in any case.
  if (codigo.empty() && minusculas(valor("nt") + valor("st")).find("bambu") == std::string::npos)
    return std::nullopt;
  std::string dir = valor("location");
  // A LOCATION that is a plain IP takes precedence over the sender address; otherwise the sender's
  // address is used, and an empty one fails the check below.
  if (!esIP(dir)) dir = ip;
  // The USN becomes the serial, so it must be 6 to 40 letters or digits.
  if (!RE2::FullMatch(usn, reSerial) || !esIP(dir)) return std::nullopt;

  Encontrada e;
  e.tipo = "bambu";
  e.host = dir;
  e.serial = usn;
  e.nombre = cortarNombre(valor(kCabNombre), 40);
  e.modelo = "cama";
  e.equipo = "Bambu Lab";
  e.pide = "codigo";
  for (const ModeloBambu& m : bambuModelos) {
    if (codigo == m.codigo) {
      e.equipo = m.equipo;
      e.modelo = m.modelo;
    }
  }
  if (e.nombre.empty()) e.nombre = e.equipo;
  return e;
}

void buscarBambu(std::chrono::milliseconds escucha,
                 const std::function<void(const Encontrada&)>& alEncontrar, int puerto) {
  int s = abrirUdp(puerto);
  // Con el puerto tomado (otro programa del taller escucha anuncios) solo llegan las respuestas
  // directas al pedido.
  if (s < 0) s = abrirUdp(0);
  if (s < 0) return;
  Cerrar cerrar{s};

  struct Destino {
    const char* ip;
    uint16_t puerto;
  };
  const Destino destinos[] = {
      {"239.255.255.250", 2021}, {"255.255.255.255", 2021}, {"239.255.255.250", 1990}};
  for (const Destino& d : destinos) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(d.puerto);
    if (inet_pton(AF_INET, d.ip, &a.sin_addr) != 1) continue;
    // Un destino sin ruta (ENETUNREACH) se salta; el resto sigue.
    (void)sendto(s, kBusquedaBambu.data(), kBusquedaBambu.size(), MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  const auto limite = std::chrono::steady_clock::now() + escucha;
  char buf[2048];
  while (true) {
    auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(
        limite - std::chrono::steady_clock::now());
    if (falta.count() <= 0) break;
    pollfd p{s, POLLIN, 0};
    // One ms is added to the truncated remainder: with 5.7 ms left, falta is 5 and poll waits 6,
    // so it does not wake just short of the deadline.
    int n = poll(&p, 1, static_cast<int>(falta.count()) + 1);
    if (n <= 0) break;  // vencido o error
    sockaddr_in de{};
    socklen_t largo = sizeof de;
    // recvfrom cuts a datagram longer than buf to 2048 bytes.
    ssize_t r = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&de), &largo);
    if (r < 0) break;
    char ip[INET_ADDRSTRLEN] = {};
    // quien stays empty unless the sender is IPv4, and in that case parseSSDP needs an IP in
    // LOCATION.
    std::string quien;
    if (largo >= sizeof de && de.sin_family == AF_INET &&
        inet_ntop(AF_INET, &de.sin_addr, ip, sizeof ip) != nullptr)
      quien = ip;
    if (auto e = parseSSDP(std::string_view(buf, static_cast<size_t>(r)), quien)) alEncontrar(*e);
  }
}
