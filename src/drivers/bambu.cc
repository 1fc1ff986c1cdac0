#include "drivers/bambu.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/util.h"
#include "drivers/lectura.h"

namespace {

std::string estadoBambu(const std::string& s) {
  if (s == "PREPARE" || s == "SLICING" || s == "RUNNING") return estado::imprimiendo;
  if (s == "PAUSE") return estado::pausado;
  if (s == "FINISH") return estado::terminado;
  if (s == "FAILED") return estado::error;
  return estado::libre;  // IDLE y lo desconocido
}

const nlohmann::json& pushall() {
  static const nlohmann::json j = {{"pushing", {{"sequence_id", "0"}, {"command", "pushall"}}}};
  return j;
}

}  // namespace

std::string secuencia() { return std::to_string(nowMs() % 100000); }

Bambu::Bambu(Printer p_, LimitesBambu lim)
    : p(std::move(p_)), lim_(lim), inf_(std::make_shared<Informe>()) {}

Bambu::~Bambu() { Close(); }

Resultado<std::shared_ptr<Mqtt>> Bambu::ensure() {
  std::lock_guard<std::mutex> l(connMu);
  if (mq && mq->ok()) return mq;
  if (mq) mq->end();
  auto nuevo = std::make_shared<Mqtt>(
      p.host, p.mqttPort, "bblp", p.key, "quobel-" + randHex(3),
      [inf = inf_](const std::string&, const std::string& payload) {
        nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
        if (!j.is_object()) return;
        auto it = j.find("print");
        if (it == j.end() || !it->is_object()) return;
        std::lock_guard<std::mutex> g(inf->mu);
        for (auto m = it->begin(); m != it->end(); ++m) inf->rep[m.key()] = std::move(m.value());
        inf->lastMsg = nowMs();
      },
      lim_.mqtt);
  Error e = nuevo->connect();
  if (!e.ok()) return Resultado<std::shared_ptr<Mqtt>>::fallo(e.error());
  nuevo->sub("device/" + p.serial + "/report");
  mq = nuevo;
  mq->pub(topicoPedidos(), pushall());
  return mq;
}

void Bambu::Close() {
  std::lock_guard<std::mutex> l(connMu);
  if (mq) mq->end();
}

Resultado<St> Bambu::Status() {
  auto m = ensure();
  if (!m.ok()) return Resultado<St>::fallo(m.error());
  auto ultimo = [&] {
    std::lock_guard<std::mutex> l(inf_->mu);
    return inf_->lastMsg;
  };
  int64_t last = ultimo();
  const auto paso = lim_.primerInforme / 20;
  for (int i = 0; i < 20 && last == 0; i++) {
    std::this_thread::sleep_for(paso);
    last = ultimo();
  }
  if (last == 0)
    return Resultado<St>::fallo("La Bambu no manda su estado: revisa el número de serie");
  if (nowMs() - last > lim_.silencioMs) m.valor()->pub(topicoPedidos(), pushall());

  std::lock_guard<std::mutex> l(inf_->mu);
  const nlohmann::json& r = inf_->rep;
  St s;
  const std::string gs = textoDe(miembro(r, "gcode_state"));
  s.Estado = estadoBambu(gs);
  s.Archivo = textoDe(miembro(r, "subtask_name"));
  if (s.Archivo.empty()) s.Archivo = textoDe(miembro(r, "gcode_file"));
  s.Progreso = jsonNum(miembro(r, "mc_percent")) / 100;
  s.Restante = jsonNum(miembro(r, "mc_remaining_time")) * 60;
  s.Boquilla = soloNumero(miembro(r, "nozzle_temper"));
  s.Cama = soloNumero(miembro(r, "bed_temper"));
  s.Detalle = gs;
  return s;
}

nlohmann::json Bambu::pedidoImprimir(const std::string& nombre) const {
  if (!minusculas(nombre).ends_with(".3mf"))
    return {{"print",
             {{"sequence_id", secuencia()},
              {"command", "gcode_file"},
              {"param", "/sdcard/" + nombre}}}};
  static const RE2 reFin(R"((?i)\.gcode\.3mf$|\.3mf$)");
  std::string sub = nombre;
  RE2::Replace(&sub, reFin, "");
  return {{"print",
           {{"sequence_id", secuencia()},
            {"command", "project_file"},
            {"param", "Metadata/plate_1.gcode"},
            {"project_id", "0"},
            {"profile_id", "0"},
            {"task_id", "0"},
            {"subtask_id", "0"},
            {"subtask_name", sub},
            {"file", nombre},
            {"url", "file:///sdcard/" + nombre},
            {"md5", ""},
            {"timelapse", false},
            {"bed_type", "auto"},
            {"bed_levelling", true},
            {"flow_cali", false},
            {"vibration_cali", false},
            {"layer_inspect", false},
            {"use_ams", p.ams},
            {"ams_mapping", p.ams ? nlohmann::json{0, 1, 2, 3} : nlohmann::json::array()}}}};
}

Error Bambu::Upload(const std::string& nombre, const ArchivoTemporal& archivo) {
  return subirArchivo(nombre, archivo.ruta());
}

Error Bambu::subirArchivo(const std::string& nombre, const std::string& ruta) {
  auto m = ensure();
  if (!m.ok()) return Error::fallo(m.error());
  Error e = ftpsUpload(p.host, p.key, nombre, ruta, p.ftpPort, lim_.ftps);
  if (!e.ok()) return e;
  m.valor()->pub(topicoPedidos(), pedidoImprimir(nombre));
  return Error::bien();
}

Error Bambu::Cmd(const std::string& palabra) {
  // Solo las tres palabras conocidas: "stop" para cualquier otra cancelaría una impresión en
  // curso por una orden que el puente no entiende.
  if (!palabraValida(palabra)) return Error::fallo("Acción no válida");
  auto m = ensure();
  if (!m.ok()) return Error::fallo(m.error());
  const char* orden = palabra == "pausar" ? "pause" : palabra == "reanudar" ? "resume" : "stop";
  m.valor()->pub(topicoPedidos(),
                 {{"print", {{"sequence_id", secuencia()}, {"command", orden}, {"param", ""}}}});
  return Error::bien();
}

Error Bambu::Gcode(const std::string& script) {
  auto m = ensure();
  if (!m.ok()) return Error::fallo(m.error());
  m.valor()->pub(topicoPedidos(), {{"print",
                                    {{"sequence_id", secuencia()},
                                     {"command", "gcode_line"},
                                     {"param", recortar(script) + "\n"}}}});
  return Error::bien();
}
