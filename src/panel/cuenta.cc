#include "panel/cuenta.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "cloud/tablas.h"
#include "core/log.h"
#include "core/patrones.h"
#include "core/tarea.h"
#include "core/util.h"
#include "drivers/driver.h"
#include "panel/servidor.h"
#include "photos/fotos.h"
#include "slicing/orca.h"

using nlohmann::json;

namespace {

constexpr size_t kNombreMax = 40;  // caracteres
constexpr size_t kEquipoMax = 60;  // bytes

// Lo que sigue corriendo después de contestar. Usa el Puente, que vive más que el panel: al
// destruirse el panel (y con él sus manejadores) se espera a que termine.
struct Fondo {
  Grupo grupo;
  ~Fondo() { grupo.esperar(); }
};

size_t caracteres(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A lo sumo n bytes sin partir un carácter: medio carácter quedaría guardado como basura.
std::string cortarBytes(std::string s, size_t n) {
  if (s.size() <= n) return s;
  size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.resize(i);
  return s;
}

bool tipoConocido(const std::string& tipo) {
  for (const TipoImpresora& t : tiposImpresora)
    if (tipo == t.valor) return true;
  return false;
}

void responderOk(httplib::Response& res) { responder(res, 200, {{"ok", 1}}); }

Error entrar(Puente& p, httplib::Response& res, const json& args) {
  Resultado<User> r = p.nube.sbLogin(argTexto(args, "email"), argCrudo(args, "password"));
  if (!r.ok()) return Error::fallo(r.error());
  logf("Entraste como", r.valor().email);
  responderOk(res);
  return Error::bien();
}

Error entrarConGoogle(Puente& p, SelloGoogle& sello, httplib::Response& res, const json& args) {
  // Antes que nada: unas fichas que no vienen del enlace de este panel no se usan.
  if (!sello.usar(argTexto(args, "sello")))
    return Error::fallo(
        "Este inicio con Google no empezó en este panel. Vuelve a entrar con el botón de Google.");
  Resultado<User> r =
      p.nube.sbFromTokens(argTexto(args, "access_token"), argTexto(args, "refresh_token"));
  if (!r.ok()) return Error::fallo(r.error());
  logf("Entraste con Google como", r.valor().email);
  responderOk(res);
  return Error::bien();
}

Error salirDeLaCuenta(Puente& p, httplib::Response& res) {
  {
    std::lock_guard<std::mutex> l(p.ctx.cfgMu);
    p.ctx.cfg.session.reset();
  }
  if (Error g = p.ctx.guardarCfg(); !g.ok()) return g;
  responderOk(res);
  return Error::bien();
}

Error agregar(Puente& p, Fondo& fondo, const OpcionesCuenta& op, httplib::Response& res,
              const json& args) {
  Resultado<Printer> nueva = impresoraNueva(args);
  if (!nueva.ok()) return Error::fallo(nueva.error());
  const Printer imp = nueva.valor();

  // Un driver propio, fuera de la caché: la impresora todavía no existe para el resto del puente.
  std::shared_ptr<Driver> d = crearDriver(imp);
  if (!d) return Error::fallo("Tipo de impresora no válido");
  // Se cierra cuando Status vuelve, aunque la espera ya haya vencido: quien llama no puede
  // cerrarlo mientras la consulta sigue en curso.
  Resultado<St> prueba = withTimeout<St>(
      [d] {
        Resultado<St> r = d->Status();
        d->Close();
        return r;
      },
      op.limitePrueba, "La prueba");
  if (!prueba.ok()) return Error::fallo(prueba.error());

  Contexto& ctx = p.ctx;
  {
    std::lock_guard<std::mutex> l(ctx.cfgMu);
    ctx.cfg.printers.push_back(imp);
  }
  Error guardada = ctx.guardarCfg();
  logf("Impresora agregada: " + imp.nombre + " (" + tipoNombre(imp.tipo) + ")");
  fondo.grupo.lanzar([&ctx, imp] { orcaAutoPerfiles(ctx, imp, imp.equipo); });
  // Queda agregada mientras el puente siga abierto; el operador tiene que saber que no en disco.
  if (!guardada.ok()) return guardada;
  responder(res, 200, {{"ok", 1}, {"estado", prueba.valor().Estado}});
  return Error::bien();
}

Error quitar(Puente& p, Fondo& fondo, httplib::Response& res, const json& args) {
  const std::string id = argTexto(args, "id");
  Contexto& ctx = p.ctx;
  p.conexiones.dropConn(id);
  {
    std::lock_guard<std::mutex> l(ctx.cfgMu);
    std::erase_if(ctx.cfg.printers, [&id](const Printer& x) { return x.id == id; });
    // La cama y los pedidos que esperan quedan: no se pierden si la impresora vuelve a agregarse.
    if (ctx.cfg.uso) ctx.cfg.uso->erase(id);
  }
  quitarFoto(ctx, id);
  Error guardada = ctx.guardarCfg();
  // Sin sesión no se manda nada: la fila de la nube queda hasta que la borren desde la web.
  if (ctx.sesion()) {
    Taller& taller = p.taller;
    fondo.grupo.lanzar([&taller, id] { taller.olvidarEnLaNube(id); });
  }
  if (!guardada.ok()) return guardada;
  responderOk(res);
  return Error::bien();
}

}  // namespace

bool esCuerpo(std::string_view modelo) {
  return modelo == "cama" || modelo == "mini" || modelo == "caja";
}

std::string limpiarHost(std::string host) {
  const Patrones& re = patrones();
  RE2::Replace(&host, re.reEsquema, "");
  RE2::Replace(&host, re.reRutaHost, "");
  return host;
}

Resultado<Printer> impresoraNueva(const json& args) {
  Printer p;
  p.id = uuid();
  p.nombre = argTexto(args, "nombre");
  if (p.nombre.empty()) p.nombre = "Impresora";
  p.tipo = argTexto(args, "tipo");
  p.host = limpiarHost(argTexto(args, "host"));
  p.key = argTexto(args, "key");
  p.serial = argTexto(args, "serial");
  p.user = argTexto(args, "user");
  p.pass = argCrudo(args, "pass");
  std::string modelo = argTexto(args, "modelo");
  if (esCuerpo(modelo)) p.modelo = std::move(modelo);
  p.equipo = cortarBytes(argTexto(args, "equipo"), kEquipoMax);

  if (!tipoConocido(p.tipo)) return Resultado<Printer>::fallo("Tipo de impresora no válido");
  // El mismo tope que al editar: un nombre de 300 caracteres deforma cada vista que lo muestra.
  if (caracteres(p.nombre) > kNombreMax)
    return Resultado<Printer>::fallo("El nombre es muy largo (máximo 40)");
  if (p.host.empty()) return Resultado<Printer>::fallo("Falta la IP");
  const bool bambu = p.tipo == "bambu";
  if (bambu && (p.key.empty() || p.serial.empty()))
    return Resultado<Printer>::fallo("Para Bambu falta el código de acceso o el número de serie");

  // Bambu usa varios puertos propios: su host queda como se escribió.
  std::string host, numero;
  if (!bambu && RE2::FullMatch(p.host, patrones().reHostPort, &host, &numero)) {
    int64_t puerto = 0;
    auto [fin, ec] = std::from_chars(numero.data(), numero.data() + numero.size(), puerto);
    // Un número que no cabe no es un puerto: el host queda entero y la prueba lo dirá.
    if (ec == std::errc() && fin == numero.data() + numero.size()) {
      p.host = std::move(host);
      p.port = puerto;
    }
  }
  return p;
}

Error editarImpresora(Contexto& ctx, const std::string& id, const std::string& nombre,
                      const std::string& modelo) {
  const std::string n = recortar(nombre);
  if (caracteres(n) > kNombreMax) return Error::fallo("El nombre es muy largo (máximo 40)");
  if (!modelo.empty() && !esCuerpo(modelo)) return Error::fallo("Modelo no válido");
  bool hallada = false;
  {
    std::lock_guard<std::mutex> l(ctx.cfgMu);
    for (Printer& p : ctx.cfg.printers) {
      if (p.id != id) continue;
      hallada = true;
      if (!n.empty()) p.nombre = n;
      if (!modelo.empty()) p.modelo = modelo;
    }
  }
  if (!hallada) return Error::fallo("No encontré esa impresora");
  return ctx.guardarCfg();
}

void registrarCuenta(Panel& panel, OpcionesCuenta op) {
  Puente& p = panel.puente;
  auto fondo = std::make_shared<Fondo>();
  using Req = httplib::Request;
  using Res = httplib::Response;

  panel.ruta("/api/login",
             [&p](const Req&, Res& res, const json& args) { return entrar(p, res, args); });
  SelloGoogle& sello = panel.selloGoogle;
  panel.ruta("/api/sesion", [&p, &sello](const Req&, Res& res, const json& args) {
    return entrarConGoogle(p, sello, res, args);
  });
  panel.ruta("/api/logout",
             [&p](const Req&, Res& res, const json&) { return salirDeLaCuenta(p, res); });
  panel.ruta("/api/salir", [fondo, op](const Req&, Res& res, const json&) {
    responderOk(res);
    // La respuesta sale cuando el manejador vuelve; la espera le da tiempo de llegar.
    fondo->grupo.lanzar([op] {
      std::this_thread::sleep_for(op.esperaSalir);
      if (op.salir) {
        op.salir(0);
        return;
      }
      // Sin destructores globales: otras tareas siguen usando el registro y los patrones.
      std::fflush(nullptr);
      _exit(0);
    });
    return Error::bien();
  });
  panel.ruta("/api/agregar", [&p, fondo, op](const Req&, Res& res, const json& args) {
    return agregar(p, *fondo, op, res, args);
  });
  panel.ruta("/api/editar", [&p](const Req&, Res& res, const json& args) -> Error {
    Error e = editarImpresora(p.ctx, argTexto(args, "id"), argTexto(args, "nombre"),
                              argTexto(args, "modelo"));
    if (!e.ok()) return e;
    responderOk(res);
    return Error::bien();
  });
  panel.ruta("/api/quitar", [&p, fondo](const Req&, Res& res, const json& args) {
    return quitar(p, *fondo, res, args);
  });
}
