#include "drivers/octoprint.h"

#include <cctype>

#include "core/util.h"
#include "drivers/lectura.h"

namespace {

std::string estadoOcto(const std::string& s) {
  std::string b = s;
  for (char& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto tiene = [&](const char* t) { return b.find(t) != std::string::npos; };
  if (tiene("printing")) return estado::imprimiendo;
  if (tiene("paus")) return estado::pausado;
  if (tiene("offline") || tiene("closed")) return estado::desconectada;
  if (tiene("error")) return estado::error;
  return estado::libre;
}

std::string aTexto(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

OctoPrint::OctoPrint(Printer p_, LimitesHttp limites) : p(std::move(p_)), lim_(limites) {}

std::map<std::string, std::string> OctoPrint::cabeceras() const { return {{"X-Api-Key", p.key}}; }

Resultado<St> OctoPrint::Status() { return esperarEstado(*this); }

bool OctoPrint::pedirEstado(std::function<void(Resultado<St>)> listo) {
  requestAsync(
      "GET", base(p) + "/api/job", cabeceras(), std::nullopt, lim_.status,
      [url = base(p) + "/api/printer", h = cabeceras(), lim = lim_.status,
       listo = std::move(listo)](Resultado<Resp> rj) mutable {
        if (!rj.ok()) return listo(Resultado<St>::fallo(rj.error()));
        if (rj.valor().Status == 401 || rj.valor().Status == 403)
          return listo(Resultado<St>::fallo("OctoPrint: API key incorrecta"));
        // Sin la impresora (409 si no está conectada) igual hay estado, solo sin temperaturas.
        requestAsync(
            "GET", url, h, std::nullopt, lim,
            [job = std::move(rj.valor().Body), listo = std::move(listo)](Resultado<Resp> rp) {
              listo(estadoDeOctoPrint(job,
                                      rp.ok() && rp.valor().Status == 200 ? rp.valor().Body : ""));
            });
      });
  return true;
}

St estadoDeOctoPrint(const std::string& cuerpoJob, const std::string& cuerpoImpresora) {
  nlohmann::json job = objetoDe(cuerpoJob);
  std::string palabra = textoDe(miembro(job, "state"));
  nlohmann::json imp = objetoDe(cuerpoImpresora);
  const nlohmann::json& temp = subobjeto(imp, "temperature");

  St s;
  s.Estado = estadoOcto(palabra);
  const nlohmann::json& prog = subobjeto(job, "progress");
  // OctoPrint da un porcentaje.
  s.Progreso = soloNumero(miembro(prog, "completion")).value_or(0) / 100;
  s.Restante = jsonNum(miembro(prog, "printTimeLeft"));
  s.Boquilla = soloNumero(miembro(subobjeto(temp, "tool0"), "actual"));
  s.Cama = soloNumero(miembro(subobjeto(temp, "bed"), "actual"));
  s.Archivo = textoDe(miembro(subobjeto(subobjeto(job, "job"), "file"), "name"));
  s.Detalle = palabra;
  return s;
}

Error OctoPrint::Upload(const std::string& nombre, const ArchivoTemporal& archivo) {
  Multipart m =
      multipartBody({{"select", "true"}, {"print", "true"}}, "file", nombre, archivo.ruta());
  auto h = cabeceras();
  h["Content-Type"] = m.tipo;
  auto r = request("POST", base(p) + "/api/files/local", h, m.cuerpo, lim_.subida);
  if (!r.ok()) return Error::fallo(r.error());
  if (r.valor().Status >= 300) {
    std::string inicio = r.valor().Body.substr(0, 160);
    return Error::fallo(
        formato("OctoPrint no aceptó el archivo (%d): %s", r.valor().Status, inicio.c_str()));
  }
  return Error::bien();
}

Error OctoPrint::postJson(const std::string& ruta, const std::string& cuerpo) {
  auto h = cabeceras();
  h["Content-Type"] = "application/json";
  auto r = request("POST", base(p) + ruta, h, cuerpo, lim_.orden);
  if (!r.ok()) return Error::fallo(r.error());
  if (r.valor().Status >= 300)
    return Error::fallo(formato("OctoPrint respondió %d", r.valor().Status));
  return Error::bien();
}

Error OctoPrint::Cmd(const std::string& palabra) {
  nlohmann::json b;
  if (palabra == "pausar") {
    b = {{"command", "pause"}, {"action", "pause"}};
  } else if (palabra == "reanudar") {
    b = {{"command", "pause"}, {"action", "resume"}};
  } else if (palabra == "cancelar") {
    b = {{"command", "cancel"}};
  } else {
    return Error::fallo("Acción no válida");
  }
  return postJson("/api/job", aTexto(b));
}

Error OctoPrint::Gcode(const std::string& script) {
  nlohmann::json lista = nlohmann::json::array();
  size_t inicio = 0;
  while (inicio <= script.size()) {
    size_t fin = script.find('\n', inicio);
    if (fin == std::string::npos) fin = script.size();
    std::string linea = script.substr(inicio, fin - inicio);
    size_t comentario = linea.find(';');
    if (comentario != std::string::npos) linea.resize(comentario);
    linea = recortar(linea);
    if (!linea.empty()) lista.push_back(linea);
    inicio = fin + 1;
  }
  return postJson("/api/printer/command", aTexto(nlohmann::json{{"commands", lista}}));
}
