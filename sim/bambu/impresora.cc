/*
 * Simulates the printer as an MQTT client of the broker. Each request arrives on the client's
 * reader thread through recibir, which logs it, applies pause, resume, stop and print-job commands
 * to the state held under mu_, answers on the report topic and publishes a status report. The
 * clock thread runs avanzar: it promotes a pending job to RUNNING once demora has passed, turns
 * elapsed time into progress over duracion, and publishes partial reports. The test-control
 * methods change the same state under mu_, and several of them report at once.
 */
#include "sim/bambu/impresora.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "drivers/mqtt.h"

#ifndef QUOBEL_FUENTES_SIM
#define QUOBEL_FUENTES_SIM ""
#endif

namespace sim {

namespace {

using Reloj = std::chrono::steady_clock;

// El informe completo de una A1 real: todo lo que la impresora manda y el puente no mira.
nlohmann::json informeBase() {
  // Runs once, on first use, through static local initialization. If the fixture is missing, does
  // not parse, or has no "print" object, an empty object is kept, and full reports then carry only
  // the live fields.
  static const nlohmann::json base = [] {
    std::ifstream f(std::string(QUOBEL_FUENTES_SIM) +
                    "/tests/datos/fixtures/api-samples/bambu/"
                    "mqtt-report.print.pushall.A1.ha-bambulab-test.json");
    std::stringstream s;
    s << f.rdbuf();
    nlohmann::json j = nlohmann::json::parse(s.str(), nullptr, false);
    if (j.is_object() && j.contains("print") && j["print"].is_object()) return j["print"];
    return nlohmann::json::object();
  }();
  return base;
}

// True whenever stat succeeds, so a directory with that name also counts as present.
bool existe(const std::string& ruta) {
  struct stat st {};
  return ::stat(ruta.c_str(), &st) == 0;
}

}  // namespace

// The callback captures its own copy of the guardia_ shared_ptr, so the Guardia outlives this
// object for as long as the MQTT reader holds the lambda. If connect fails, nothing is subscribed
// and no clock thread starts; conectada then returns false, and the destructor skips the join
// because reloj_ is not joinable.
ImpresoraBambu::ImpresoraBambu(int puertoBroker, OpcionesBambu op)
    : op_(std::move(op)), gcodeState_(op_.estadoInicial) {
  mq_ = std::make_unique<Mqtt>("127.0.0.1", puertoBroker, "bblp", op_.codigo,
                               "impresora-" + op_.serial,
                               [this, g = guardia_](const std::string&, const std::string& p) {
                                 std::lock_guard<std::mutex> l(g->mu);
                                 if (g->vivo) recibir(p);
                               });
  if (!mq_->connect().ok()) return;
  (void)mq_->sub("device/" + op_.serial + "/request");
  reloj_ = std::thread([this] { avanzar(); });
}

ImpresoraBambu::~ImpresoraBambu() {
  {
    // Espera al mensaje que se esté atendiendo; los que lleguen después no entran.
    std::lock_guard<std::mutex> l(guardia_->mu);
    // A message already inside recibir holds g->mu, so this waits for it to finish before the rest
    // of the teardown runs.
    guardia_->vivo = false;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    fin_ = true;
    cv_.notify_all();
  }
  // The clock thread must be joined before mq_ ends, because avanzar publishes through mq_ via
  // informar.
  if (reloj_.joinable()) reloj_.join();
  mq_->end();
}

bool ImpresoraBambu::conectada() const { return mq_->ok(); }

std::vector<nlohmann::json> ImpresoraBambu::pedidos() {
  std::lock_guard<std::mutex> l(mu_);
  return pedidos_;
}

std::string ImpresoraBambu::estado() {
  std::lock_guard<std::mutex> l(mu_);
  return gcodeState_;
}

void ImpresoraBambu::ponerEstado(const std::string& s) {
  {
    std::lock_guard<std::mutex> l(mu_);
    gcodeState_ = s;
  }
  informar(false);
}

void ImpresoraBambu::callar(bool si) {
  std::lock_guard<std::mutex> l(mu_);
  callada_ = si;
}

void ImpresoraBambu::rechazarPedidos(int64_t errCode, const std::string& motivo) {
  std::lock_guard<std::mutex> l(mu_);
  rechazo_ = errCode;
  motivo_ = motivo;
}

void ImpresoraBambu::congelar(bool si) {
  std::lock_guard<std::mutex> l(mu_);
  congelada_ = si;
  // Al descongelar sigue desde donde quedó.
  if (!si && gcodeState_ == "RUNNING")
    inicio_ =
        Reloj::now() - std::chrono::duration_cast<Reloj::duration>(op_.duracion * progreso_ / 100);
}

void ImpresoraBambu::pararEnPantalla() {
  {
    std::lock_guard<std::mutex> l(mu_);
    gcodeState_ = "FAILED";
    printError_ = 50348044;
  }
  informar(false);
}

// archivo_ and subtarea_ keep their last values; only state, progress, error and the pending and
// frozen flags are cleared.
void ImpresoraBambu::reiniciar() {
  {
    std::lock_guard<std::mutex> l(mu_);
    gcodeState_ = "IDLE";
    progreso_ = 0;
    printError_ = 0;
    pendiente_ = false;
    congelada_ = false;
  }
  informar(true);
}

int ImpresoraBambu::progreso() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(progreso_);
}

nlohmann::json ImpresoraBambu::campos() {
  // Caller holds mu_. mc_remaining_time is in whole minutes, truncated. Example: duracion 120 s at
  // 25% gives 120*75/100/60 = 1.5, reported as 1.
  const double total = std::chrono::duration<double>(op_.duracion).count();
  return {{"gcode_state", gcodeState_},
          {"mc_percent", static_cast<int>(progreso_)},
          {"mc_remaining_time", static_cast<int>(total * (100 - progreso_) / 100 / 60)},
          {"subtask_name", subtarea_},
          {"gcode_file", archivo_},
          {"print_error", printError_}};
}

void ImpresoraBambu::informar(bool completo) {
  nlohmann::json print;
  {
    std::lock_guard<std::mutex> l(mu_);
    // When silenced, nothing is published at all, neither full nor partial reports.
    if (callada_) return;
    print = completo ? informeBase() : nlohmann::json::object();
    const nlohmann::json ahora = campos();
    // Live fields overwrite the matching fixture fields, so a full report is the real A1 report
    // carrying the current state.
    for (auto it = ahora.begin(); it != ahora.end(); ++it) print[it.key()] = *it;
  }
  print["command"] = "push_status";
  print["msg"] = completo ? 0 : 1;
  print["sequence_id"] = "0";
  (void)mq_->pub("device/" + op_.serial + "/report", nlohmann::json{{"print", print}});
}

void ImpresoraBambu::recibir(const std::string& payload) {
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  // Payloads that are not a JSON object are dropped without being logged.
  if (!j.is_object()) return;
  bool completo = false;
  nlohmann::json respuesta;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Every request is logged before anything else, even while silenced; pause, resume and stop
    // also change state while silenced, and only the replies are suppressed.
    pedidos_.push_back(j);
    if (j.contains("pushing") && j["pushing"].value("command", "") == "pushall") completo = true;
    const nlohmann::json* pr =
        j.contains("print") && j["print"].is_object() ? &j["print"] : nullptr;
    const std::string cmd = pr ? pr->value("command", "") : "";
    if (cmd == "pause" && gcodeState_ == "RUNNING") gcodeState_ = "PAUSE";
    if (cmd == "resume" && gcodeState_ == "PAUSE") gcodeState_ = "RUNNING";
    if (cmd == "stop" &&
        (gcodeState_ == "RUNNING" || gcodeState_ == "PAUSE" || gcodeState_ == "PREPARE")) {
      gcodeState_ = "FAILED";  // así informa una Bambu un trabajo cancelado
      printError_ = 50348044;
    }
    const bool imprimir = cmd == "project_file" || cmd == "gcode_file";
    // Any non-empty print command gets a reply, unknown ones included; only print jobs can be
    // answered "failed".
    if (pr && !cmd.empty() && !callada_) {
      // La respuesta al pedido, en el tema de informes.
      const bool rechaza = imprimir && rechazo_ != 0;
      respuesta = {{"command", cmd},
                   {"sequence_id", pr->value("sequence_id", "")},
                   {"result", rechaza ? "failed" : "success"},
                   {"reason", rechaza ? motivo_ : ""},
                   {"err_code", rechaza ? rechazo_ : 0}};
      if (rechaza) {
        pedidos_.back()["rechazado"] = true;
      }
    }
    // A rejected job leaves the state untouched. Example: project_file with file "/sdcard/a.3mf"
    // is checked as tarjeta + "/a.3mf", while archivo_ takes its "param". An empty tarjeta skips
    // the check. A missing file fails at once; otherwise the job only becomes pending, and the
    // current state stays as it is until avanzar promotes it.
    if (imprimir && rechazo_ == 0) {
      std::string archivo = cmd == "project_file" ? pr->value("file", "") : pr->value("param", "");
      if (archivo.starts_with("/sdcard/")) archivo = archivo.substr(8);
      archivo_ = cmd == "project_file" ? pr->value("param", "") : archivo;
      subtarea_ = cmd == "project_file" ? pr->value("subtask_name", "") : archivo;
      if (!op_.tarjeta.empty() && !existe(op_.tarjeta + "/" + archivo)) {
        gcodeState_ = "FAILED";
      } else {
        pendiente_ = true;
        pedido_ = Reloj::now();
        progreso_ = 0;
        printError_ = 0;
        cv_.notify_all();
      }
    }
  }
  // The reply goes out before the status report, so a client sees the answer to its request first.
  if (!respuesta.is_null())
    (void)mq_->pub("device/" + op_.serial + "/report", nlohmann::json{{"print", respuesta}});
  informar(completo);
}

// Wakes every cadaInforme, or early when recibir notifies, so a job with demora 0 starts on that
// wake-up. Example: duracion 20 s with 5 s elapsed gives progress 25. Once FINISH is set, later
// ticks skip the job. PAUSE and the other non-running states get no periodic reports.
void ImpresoraBambu::avanzar() {
  std::unique_lock<std::mutex> l(mu_);
  while (!fin_) {
    cv_.wait_for(l, op_.cadaInforme);
    if (fin_) break;
    const auto ahora = Reloj::now();
    if (pendiente_ && ahora - pedido_ >= op_.demora) {
      pendiente_ = false;
      gcodeState_ = "RUNNING";
      inicio_ = ahora;
    }
    if (gcodeState_ != "RUNNING" || congelada_) continue;
    progreso_ = 100.0 * std::chrono::duration<double>(ahora - inicio_).count() /
                std::chrono::duration<double>(op_.duracion).count();
    if (progreso_ >= 100) {
      progreso_ = 100;
      gcodeState_ = "FINISH";
    }
    // informar takes mu_ itself, so the lock is released around the call.
    l.unlock();
    informar(false);
    l.lock();
  }
}

}  // namespace sim
