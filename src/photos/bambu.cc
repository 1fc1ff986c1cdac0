/*
 * Fetches one JPEG from a printer camera over TLS: it opens a connection, sends an 80-byte login
 * packet, then reads up to five length-prefixed frames and returns the first that is a complete
 * JPEG. The TLS context is a function-level static shared by every call, and a scope guard closes
 * the connection on each return path.
 */
#include "photos/bambu.h"

#include <algorithm>
#include <cstring>

#include "core/ajustes.h"
#include "core/tls.h"

namespace {

using R = Resultado<std::string>;

constexpr uint32_t kFrameMax = 4 * 1024 * 1024;

// Requires more than 200 bytes plus the FF D8 FF start and FF D9 end, so a truncated frame is
// rejected and the next one is read.
bool jpegCompleto(const std::string& d) {
  return d.size() > 200 && static_cast<uint8_t>(d[0]) == 0xFF &&
         static_cast<uint8_t>(d[1]) == 0xD8 && static_cast<uint8_t>(d[2]) == 0xFF &&
         static_cast<uint8_t>(d[d.size() - 2]) == 0xFF &&
         static_cast<uint8_t>(d[d.size() - 1]) == 0xD9;
}

}  // namespace

std::string loginCamaraBambu(const std::string& codigo) {
  std::string p(80, '\0');
  p[0] = 0x40;
  p[5] = 0x30;
  std::memcpy(p.data() + 16, "bblp", 4);
  // A code longer than 32 bytes is cut; a shorter one leaves zero bytes up to byte 80.
  std::memcpy(p.data() + 48, codigo.data(), std::min<size_t>(codigo.size(), 32));
  return p;
}

Resultado<std::string> fotoBambu(const std::string& host, const std::string& codigo, int64_t puerto,
                                 LimitesCamaraBambu lim) {
  if (puerto <= 0) puerto = envInt("QUOBEL_BAMBU_CAM", 6000);
  static ContextoTls ctx;
  FalloAbrir fallo;
  std::shared_ptr<ConexionTls> c = ConexionTls::abrir(ctx, host, puerto, "", lim.conectar, fallo);
  if (!c) return R::fallo("No se pudo abrir la cámara (¿está prendido el Modo LAN?)");
  struct Cerrar {
    ConexionTls& c;
    ~Cerrar() { c.cerrarBien(); }
  } cerrar{*c};
  // This deadline covers the login write and every frame read, starting after the connect.
  c->plazo(Reloj::now() + lim.total);
  Error w = c->escribir(loginCamaraBambu(codigo));
  if (!w.ok()) return R::fallo(w.error());
  std::string foto;
  for (int i = 0; i < 5; ++i) {
    char cab[16];
    if (!c->leerTodo(cab, sizeof cab).ok())
      return R::fallo("La cámara no mandó la foto (revisa el código de acceso)");
    uint32_t n = 0;
    // The frame length is the first four header bytes, little-endian: bytes 10 00 00 00 give 16.
    for (int b = 3; b >= 0; --b) n = (n << 8) | static_cast<uint8_t>(cab[b]);
    // Zero, or more than 4 MiB, fails before the resize, so a bad header cannot cause a huge
    // allocation.
    if (n == 0 || n > kFrameMax) return R::fallo("La cámara mandó algo raro");
    foto.resize(n);
    Error r = c->leerTodo(foto.data(), n);
    if (!r.ok()) return R::fallo(r.error());
    if (jpegCompleto(foto)) return foto;
  }
  return R::fallo("La cámara no mandó una foto completa");
}

Resultado<std::string> camaraBambu(const Printer& p) {
  // A model name containing X1 or H2 fails without opening any connection.
  if (p.equipo.find("X1") != std::string::npos || p.equipo.find("H2") != std::string::npos)
    return R::fallo("Tu " + p.equipo +
                    " manda video (RTSP); por ahora la cámara funciona con A1, A1 mini y P1");
  return fotoBambu(p.host, p.key);
}
