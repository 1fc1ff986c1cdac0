#include "drivers/moonraker.h"

#include <algorithm>

#include "core/http.h"
#include "core/util.h"
#include "drivers/lectura.h"

namespace {

std::string estadoKlipper(const std::string& s) {
  if (s == "printing") return estado::imprimiendo;
  if (s == "paused") return estado::pausado;
  if (s == "complete") return estado::terminado;
  if (s == "error") return estado::error;
  return estado::libre;  // standby, cancelled y lo desconocido
}

}  // namespace

Moonraker::Moonraker(Printer p_, LimitesHttp limites) : p(std::move(p_)), lim_(limites) {}

std::map<std::string, std::string> Moonraker::cabeceras() const {
  std::map<std::string, std::string> h;
  if (!p.key.empty()) h["X-Api-Key"] = p.key;
  return h;
}

Resultado<St> Moonraker::Status() { return esperarEstado(*this); }

bool Moonraker::pedirEstado(std::function<void(Resultado<St>)> listo) {
  requestAsync("GET",
               base(p) +
                   "/printer/objects/"
                   "query?print_stats&virtual_sdcard&extruder&heater_bed&display_status",
               cabeceras(), std::nullopt, lim_.status,
               [listo = std::move(listo)](Resultado<Resp> r) {
                 if (!r.ok()) return listo(Resultado<St>::fallo(r.error()));
                 if (r.valor().Status == 401 || r.valor().Status == 403)
                   return listo(Resultado<St>::fallo("Klipper pide API key"));
                 listo(estadoDeMoonraker(r.valor().Body));
               });
  return true;
}

Resultado<St> estadoDeMoonraker(const std::string& cuerpo) {
  nlohmann::json j = objetoDe(cuerpo);
  const nlohmann::json& res = miembro(j, "result");
  if (!res.is_object()) return Resultado<St>::fallo("Respuesta rara de Moonraker");

  const nlohmann::json& status = subobjeto(res, "status");
  const nlohmann::json& ps = subobjeto(status, "print_stats");
  const nlohmann::json& vsd = subobjeto(status, "virtual_sdcard");
  const nlohmann::json& ds = subobjeto(status, "display_status");

  St s;
  double prog = jsonNum(miembro(vsd, "progress"));
  if (prog == 0) prog = jsonNum(miembro(ds, "progress"));
  s.Progreso = prog;
  std::string palabra = textoDe(miembro(ps, "state"));
  s.Estado = estadoKlipper(palabra);
  double d = jsonNum(miembro(ps, "print_duration"));
  s.Restante = prog > 0.01 ? std::max(0.0, d / prog - d) : 0;
  s.Boquilla = soloNumero(miembro(subobjeto(status, "extruder"), "temperature"));
  s.Cama = soloNumero(miembro(subobjeto(status, "heater_bed"), "temperature"));
  s.Archivo = textoDe(miembro(ps, "filename"));
  s.Detalle = textoDe(miembro(ps, "message"));
  s.Fin = palabra;
  return s;
}

Error Moonraker::Upload(const std::string& nombre, const ArchivoTemporal& archivo) {
  Multipart m =
      multipartBody({{"root", "gcodes"}, {"print", "true"}}, "file", nombre, archivo.ruta());
  auto h = cabeceras();
  h["Content-Type"] = m.tipo;
  auto r = request("POST", base(p) + "/server/files/upload", h, m.cuerpo, lim_.subida);
  if (!r.ok()) return Error::fallo(r.error());
  if (r.valor().Status >= 300) {
    std::string inicio = r.valor().Body.substr(0, 160);
    return Error::fallo(
        formato("Klipper no aceptó el archivo (%d): %s", r.valor().Status, inicio.c_str()));
  }
  return Error::bien();
}

Error Moonraker::Cmd(const std::string& palabra) {
  std::string ruta;
  if (palabra == "pausar") {
    ruta = "/printer/print/pause";
  } else if (palabra == "reanudar") {
    ruta = "/printer/print/resume";
  } else if (palabra == "cancelar") {
    ruta = "/printer/print/cancel";
  } else {
    return Error::fallo("Acción no válida");
  }
  auto r = request("POST", base(p) + ruta, cabeceras(), std::nullopt, lim_.orden);
  if (!r.ok()) return Error::fallo(r.error());
  if (r.valor().Status >= 300)
    return Error::fallo(formato("Klipper respondió %d", r.valor().Status));
  return Error::bien();
}

Error Moonraker::Gcode(const std::string& script) {
  // Todo el texto va en una sola petición: Klipper lo corre como un solo script.
  auto r = request("POST", base(p) + "/printer/gcode/script?script=" + escaparConsulta(script),
                   cabeceras(), std::nullopt, lim_.orden);
  if (!r.ok()) return Error::fallo(r.error());
  if (r.valor().Status >= 300)
    return Error::fallo(formato("Klipper respondió %d", r.valor().Status));
  return Error::bien();
}
