#include "sim/anuncio/anunciador.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/util.h"

namespace sim {

namespace {

sockaddr_in direccion(const std::string& ip, int puerto) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int socketUdp() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

}  // namespace

std::string textoAnuncio(const DatosAnuncio& d) {
  // Igual que el ejemplo capturado de una P1S, con los datos de esta impresora.
  return "NOTIFY * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "Server: UPnP/1.0\r\n"
         "Location: " +
         d.ip +
         "\r\n"
         "NT: urn:bambulab-com:device:3dprinter:1\r\n"
         "USN: " +
         d.serial +
         "\r\n"
         "Cache-Control: max-age=1800\r\n"
         "DevModel.bambu.com: " +
         d.modelo +
         "\r\n"
         "DevName.bambu.com: " +
         d.nombre +
         "\r\n"
         "DevSignal.bambu.com: -38\r\n"
         "DevConnect.bambu.com: lan\r\n"
         "DevBind.bambu.com: free\r\n"
         "Devseclink.bambu.com: secure\r\n"
         "DevVersion.bambu.com: 01.08.02.00\r\n"
         "DevCap.bambu.com: 1\r\n"
         "\r\n";
}

Anunciador::Anunciador(DatosAnuncio d) : d_(std::move(d)) {}

Anunciador::~Anunciador() { stop(); }

bool Anunciador::start() {
  std::lock_guard<std::mutex> l(mu_);
  // Calling start while already running does nothing and reports success.
  if (hilo_.joinable()) return true;
  envio_ = socketUdp();
  int si = 1;
  // Port 0 lets the kernel choose the source port, while the bind makes every datagram leave from
  // the printer's own address.
  sockaddr_in propia = direccion(d_.ip, 0);
  if (envio_ < 0 || setsockopt(envio_, SOL_SOCKET, SO_BROADCAST, &si, sizeof si) != 0 ||
      bind(envio_, reinterpret_cast<sockaddr*>(&propia), sizeof propia) != 0) {
    if (envio_ >= 0) close(envio_);
    envio_ = -1;
    return false;
  }
  for (int puerto : d_.puertosBusqueda) {
    int s = socketUdp();
    // A search port that fails to open or bind is skipped, not fatal, so start can succeed with
    // fewer listeners or none at all.
    if (s < 0) continue;
    // Varias impresoras simuladas en la misma red reciben cada búsqueda.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    sockaddr_in todas = direccion("0.0.0.0", puerto);
    if (bind(s, reinterpret_cast<sockaddr*>(&todas), sizeof todas) != 0) {
      close(s);
      continue;
    }
    ip_mreq grupo{};
    inet_pton(AF_INET, "239.255.255.250", &grupo.imr_multiaddr);
    inet_pton(AF_INET, d_.ip.c_str(), &grupo.imr_interface);
    setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &grupo, sizeof grupo);
    escuchas_.push_back(s);
  }
  // Resetting the flag lets a start that follows a stop run the loop again.
  parar_ = false;
  hilo_ = std::thread([this] { correr(); });
  return true;
}

void Anunciador::stop() {
  std::lock_guard<std::mutex> l(mu_);
  // Stopping an announcer that never started, or stopping it twice, returns without touching the
  // sockets.
  if (!hilo_.joinable()) return;
  parar_ = true;
  // The join comes before any close because the loop keeps polling escuchas_ and sending on envio_
  // until it sees parar_.
  hilo_.join();
  for (int s : escuchas_) close(s);
  escuchas_.clear();
  close(envio_);
  envio_ = -1;
}

void Anunciador::correr() {
  const std::string anuncio = textoAnuncio(d_);
  auto enviar = [&](const sockaddr_in& a) {
    sendto(envio_, anuncio.data(), anuncio.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&a), sizeof a);
  };
  const sockaddr_in broadcast = direccion("255.255.255.255", d_.puertoAviso);
  // Because proximo starts at the current time, the first NOTIFY goes out on the first loop pass.
  auto proximo = std::chrono::steady_clock::now();
  std::vector<pollfd> fds;
  for (int s : escuchas_) fds.push_back(pollfd{s, POLLIN, 0});
  char buf[2048];
  while (!parar_) {
    auto ahora = std::chrono::steady_clock::now();
    // When cada is 0, nothing is broadcast periodically and only searches get answers.
    if (d_.cada.count() > 0 && ahora >= proximo) {
      enviar(broadcast);
      anuncios_++;
      proximo = ahora + d_.cada;
    }
    // The 50 ms timeout bounds both how long stop waits and how late a scheduled NOTIFY can be;
    // with cada at 5 s, one goes out every 5 s plus at most about 50 ms.
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (pollfd& p : fds) {
      if ((p.revents & POLLIN) == 0) continue;
      sockaddr_in de{};
      socklen_t largo = sizeof de;
      ssize_t n = recvfrom(p.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&de), &largo);
      if (n <= 0) continue;
      // Lowercasing makes both checks case-insensitive. Datagrams longer than the 2048-byte buffer
      // arrive truncated.
      std::string pedido = minusculas(std::string_view(buf, static_cast<size_t>(n)));
      // Solo los M-SEARCH que buscan impresoras; los NOTIFY de las demás se ignoran.
      if (!pedido.starts_with("m-search") || pedido.find("bambulab") == std::string::npos) continue;
      busquedas_++;
      // The reply goes to the searcher's own address and port from recvfrom, not to the broadcast.
      enviar(de);
    }
  }
}

}  // namespace sim
