#include "drivers/ftps.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/ajustes.h"
#include "core/tls.h"

RespuestasFtp::RespuestasFtp(LecturaFtp leer) : leer_(std::move(leer)), buf_(4096) {}

Resultado<RespuestasFtp::Respuesta> RespuestasFtp::leer() {
  for (;;) {
    Resultado<std::string> l = linea();
    if (!l.ok()) return Resultado<Respuesta>::fallo(l.error());
    const std::string& s = l.valor();
    if (s.size() <= 3 || s[3] != ' ') continue;
    int codigo = 0;
    bool numero = true;
    for (int i = 0; i < 3; i++) {
      if (s[i] < '0' || s[i] > '9') numero = false;
      codigo = codigo * 10 + (s[i] - '0');
    }
    if (!numero) continue;
    return Respuesta{codigo, s.substr(4)};
  }
}

// Una línea sin sus \r\n finales. Una línea sin fin se corta en 8 KiB (lo demás se descarta).
Resultado<std::string> RespuestasFtp::linea() {
  std::string s;
  for (;;) {
    if (ini_ == fin_) {
      Resultado<size_t> r = leer_(buf_.data(), buf_.size());
      if (!r.ok()) return Resultado<std::string>::fallo(r.error());
      // La conexión nunca da 0 sin fallar; otra fuente que lo haga termina aquí.
      if (r.valor() == 0) return Resultado<std::string>::fallo("FTP: la conexión no trajo nada");
      ini_ = 0;
      fin_ = std::min(r.valor(), buf_.size());
    }
    char ch = buf_[ini_++];
    if (ch == '\n') break;
    if (s.size() < 8192) s.push_back(ch);
  }
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

std::optional<int64_t> puertoPasivo(const std::string& texto) {
  static const RE2 rePasv(R"((\d+),(\d+),(\d+),(\d+),(\d+),(\d+))");
  int n[6];
  if (!RE2::PartialMatch(texto, rePasv, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]))
    return std::nullopt;
  // La dirección que nombran los cuatro primeros no cuenta: detrás de NAT o con varias interfaces
  // la impresora anuncia una que no sirve; los datos van al mismo host de siempre.
  return static_cast<int64_t>(n[4]) * 256 + n[5];
}

namespace {

Error fallaFtp(const std::string& texto) { return Error::fallo("FTP: " + texto); }

// Cierra la conexión al salir, por donde sea.
struct Cerrar {
  std::shared_ptr<ConexionTls> c;
  ~Cerrar() {
    if (c) c->cerrarBien();
  }
};

}  // namespace

Error ftpsUpload(const std::string& host, const std::string& codigo, const std::string& nombre,
                 const std::string& ruta, int64_t port, LimitesFtps lim) {
  std::unique_ptr<FILE, int (*)(FILE*)> archivo(std::fopen(ruta.c_str(), "rb"), std::fclose);
  if (!archivo) return Error::fallo("No se pudo leer el archivo " + nombre + " para subirlo");
  return ftpsSubir(
      host, codigo, nombre,
      [&](char* buf, size_t n) -> int64_t {
        size_t leidos = std::fread(buf, 1, n, archivo.get());
        if (leidos == 0 && std::ferror(archivo.get())) return -1;
        return static_cast<int64_t>(leidos);
      },
      port, lim);
}

Error ftpsSubir(const std::string& host, const std::string& codigo, const std::string& nombre,
                const FuenteFtps& leer, int64_t port, LimitesFtps lim) {
  const int64_t puerto = port > 0 ? port : envInt("QUOBEL_BAMBU_FTP", 990);
  // Un contexto por subida: su caché de sesiones la comparten las dos conexiones.
  ContextoTls ctx(true);
  const std::string servidor = "bambu-ftps";
  FalloAbrir fallo;
  Cerrar control{ConexionTls::abrir(ctx, host, puerto, servidor, lim.conectar, fallo)};
  if (!control.c) return Error::fallo(fallo.frase);
  control.c->sinAvance(lim.sinAvance);
  ConexionTls& c = *control.c;
  RespuestasFtp resp([&c](char* buf, size_t n) { return c.leer(buf, n); });
  auto enviar = [&](const std::string& orden) { return c.escribir(orden + "\r\n"); };
  auto orden = [&](const std::string& o) -> Resultado<RespuestasFtp::Respuesta> {
    Error w = enviar(o);
    if (!w.ok()) return Resultado<RespuestasFtp::Respuesta>::fallo(w.error());
    return resp.leer();
  };

  auto saludo = resp.leer();
  if (!saludo.ok()) return Error::fallo(saludo.error());
  if (saludo.valor().codigo != 220) return fallaFtp(saludo.valor().texto);

  auto usuario = orden("USER bblp");
  if (!usuario.ok()) return Error::fallo(usuario.error());
  if (usuario.valor().codigo == 331) {
    auto clave = orden("PASS " + codigo);
    if (!clave.ok() || clave.valor().codigo != 230)
      return Error::fallo("Bambu: código de acceso incorrecto (FTP)");
  } else if (usuario.valor().codigo != 230) {
    return fallaFtp(usuario.valor().texto);
  }

  (void)orden("TYPE I");
  (void)orden("PBSZ 0");
  auto prot = orden("PROT P");
  if (!prot.ok()) return Error::fallo(prot.error());
  if (prot.valor().codigo >= 400) return fallaFtp(prot.valor().texto);

  auto pasv = orden("PASV");
  if (!pasv.ok()) return Error::fallo(pasv.error());
  const std::optional<int64_t> puertoDatos = puertoPasivo(pasv.valor().texto);
  if (!puertoDatos) return Error::fallo("FTP: no dio modo pasivo");

  // Solo TCP por ahora: el saludo TLS de los datos va después del 150, como hacen los clientes
  // FTPS de siempre. Un servidor que atiende la conexión de datos recién al llegar STOR (vsftpd)
  // no contesta un saludo anterior; la impresora acepta los dos órdenes.
  Cerrar datos{ConexionTls::abrir(ctx, host, *puertoDatos, servidor, lim.conectar, fallo, false)};
  if (!datos.c) return Error::fallo(fallo.frase);

  auto stor = orden("STOR " + nombre);
  if (!stor.ok()) return Error::fallo(stor.error());
  if (stor.valor().codigo != 150 && stor.valor().codigo != 125) return fallaFtp(stor.valor().texto);

  if (!datos.c->saludar(lim.conectar, fallo)) return Error::fallo(fallo.frase);
  datos.c->sinAvance(lim.sinAvance);
  std::vector<char> bloque(64 * 1024);
  for (;;) {
    int64_t leidos = leer(bloque.data(), bloque.size());
    if (leidos < 0) return Error::fallo("No se pudo leer el archivo " + nombre + " para subirlo");
    if (leidos == 0) break;
    Error w = datos.c->escribir(std::string_view(bloque.data(), static_cast<size_t>(leidos)));
    if (!w.ok()) return w;
  }
  // Lo escrito puede seguir en la cola del sistema mucho rato por un enlace lento; la respuesta
  // final llega recién cuando sale todo.
  if (Error v = datos.c->vaciar(lim.sinAvance); !v.ok()) return v;
  datos.c->cerrarBien();
  datos.c.reset();

  auto final = resp.leer();
  if (!final.ok()) return Error::fallo(final.error());
  if (final.valor().codigo != 226 && final.valor().codigo != 250)
    return fallaFtp(final.valor().texto);
  (void)enviar("QUIT");
  return Error::bien();
}
