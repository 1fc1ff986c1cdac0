// Moonraker: la API HTTP de Klipper. Cada respuesta va envuelta en {"result": ...} y cada error
// en {"error": {"code", "message"}}.
#include <nlohmann/json.hpp>

#include "sim/impresoras/comun.h"
#include "sim/impresoras/impresoras.h"

namespace sim {
namespace {

Respuesta ok(const nlohmann::json& r) { return enJson(200, {{"result", r}}); }

Respuesta falla(int codigo, const std::string& mensaje) {
  return enJson(codigo, {{"error", {{"code", codigo}, {"message", mensaje}, {"traceback", ""}}}});
}

std::string palabra(const Foto& f) {
  // A non-empty textoEstado overrides the phase, so a custom state word reaches print_stats.state
  // unchanged.
  if (!f.textoEstado.empty()) return f.textoEstado;
  switch (f.fase) {
    case Fase::libre:
      return "standby";
    case Fase::imprimiendo:
      return "printing";
    case Fase::pausado:
      return "paused";
    case Fase::terminado:
      return "complete";
    case Fase::cancelado:
      return "cancelled";
    case Fase::error:
      return "error";
  }
  // Reached only if fase holds a value outside the listed cases, which then reads as idle.
  return "standby";
}

nlohmann::json objetos(const Foto& f) {
  // Paused counts as active, so heater power and can_extrude stay on during a pause; only printing
  // sets is_active.
  bool activo = f.fase == Fase::imprimiendo || f.fase == Fase::pausado;
  nlohmann::json o;
  // Both durations report the same elapsed time. Filament scales linearly with progress: progreso
  // 0.5 gives 1600. The message is filled only in the error phase.
  o["print_stats"] = {{"filename", f.archivo},
                      {"total_duration", f.transcurrido},
                      {"print_duration", f.transcurrido},
                      {"filament_used", f.progreso * 3200},
                      {"state", palabra(f)},
                      {"message", f.fase == Fase::error ? f.mensaje : ""},
                      {"info", {{"total_layer", nullptr}, {"current_layer", nullptr}}}};
  // With no file, file_path is null and file_size is 0. Otherwise the size is fixed at 100000 and
  // the position is progreso times that, so progreso 0.25 gives 25000 and position over size
  // equals progress.
  o["virtual_sdcard"] = {{"file_path", f.archivo.empty() ? nlohmann::json(nullptr)
                                                         : nlohmann::json("/gcodes/" + f.archivo)},
                         {"progress", f.progreso},
                         {"is_active", f.fase == Fase::imprimiendo},
                         {"file_position", static_cast<int64_t>(f.progreso * 100000)},
                         {"file_size", f.archivo.empty() ? 0 : 100000}};
  o["display_status"] = {{"message", ""}, {"progress", f.progreso}};
  nlohmann::json ex = {{"target", f.boquillaObjetivo}, {"power", activo ? 0.4 : 0.0},
                       {"can_extrude", activo},        {"pressure_advance", 0},
                       {"smooth_time", 0.04},          {"motion_queue", nullptr}};
  // How the temperature field is written depends on modoTemp through ponerTemp, not on the phase.
  ponerTemp(ex, "temperature", f.boquilla, f.modoTemp);
  o["extruder"] = ex;
  nlohmann::json cama = {{"target", f.camaObjetivo}, {"power", activo ? 0.3 : 0.0}};
  ponerTemp(cama, "temperature", f.cama, f.modoTemp);
  o["heater_bed"] = cama;
  return o;
}

}  // namespace

Moonraker::Moonraker() : Impresora("klipper") {}

Moonraker::~Moonraker() { stop(); }

Respuesta Moonraker::atender(const Recibida& r) {
  // The camera is tried before the key check, so a request camara answers is served even without a
  // valid key.
  if (auto foto = camara(r, estado())) return *foto;
  if (!claveBien(r)) return falla(401, "Unauthorized");
  const std::string& c = r.camino;
  if (r.metodo == "GET" && c == "/server/webcams/list") {
    // Una cámara de moonraker.conf, con la URL vista desde la impresora.
    nlohmann::json cam = {{"name", "camara"},
                          {"location", "printer"},
                          {"service", "mjpegstreamer"},
                          {"enabled", true},
                          {"icon", "mdiWebcam"},
                          {"target_fps", 15},
                          {"target_fps_idle", 5},
                          {"stream_url", "/webcam/?action=stream"},
                          {"snapshot_url", urlCamara("localhost", port())},
                          {"flip_horizontal", false},
                          {"flip_vertical", false},
                          {"rotation", 0},
                          {"aspect_ratio", "4:3"},
                          {"extra_data", nlohmann::json::object()},
                          {"source", "config"},
                          {"uid", "6e1ba1a3-26a6-4b4c-9d3e-5c4a3c0a1d11"}};
    // The snapshot URL uses localhost and this simulator's own port.
    return ok({{"webcams", nlohmann::json::array({cam})}});
  }
  if (r.metodo == "GET" && c == "/printer/objects/query") {
    // Solo los objetos pedidos, como Moonraker.
    nlohmann::json todos = objetos(estado());
    nlohmann::json st = nlohmann::json::object();
    // Only the query parameter names matter; each one that names a top-level object is copied
    // whole. Unknown names are dropped silently, so ?extruder&foo returns only extruder.
    for (const auto& par : r.consulta)
      if (todos.contains(par.first)) st[par.first] = todos[par.first];
    return ok({{"eventtime", segundosUnix()}, {"status", st}});
  }
  if (r.metodo == "POST" && c == "/server/files/upload") {
    const Parte* archivo = nullptr;
    // If several "file" parts carry a filename, the last one wins.
    for (const Parte& p : r.partes)
      if (p.nombre == "file" && !p.archivo.empty()) archivo = &p;
    if (archivo == nullptr) return falla(400, "No file uploaded");
    std::string raiz = r.campo("root");
    // A missing root defaults to gcodes; any root other than gcodes or config is rejected before
    // anything is stored.
    if (raiz.empty()) raiz = "gcodes";
    if (raiz != "gcodes" && raiz != "config") return falla(400, "Invalid root request: " + raiz);
    // The file is stored before the print decision, so a config upload or a failed start still
    // leaves it saved.
    guardar(archivo->archivo, archivo->contenido);
    // Short-circuit order means imprimir runs only for gcodes with print=true, and print_started
    // carries its result.
    bool empezo = raiz == "gcodes" && r.campo("print") == "true" && imprimir(archivo->archivo);
    Respuesta s = enJson(201, {{"result",
                                {{"item",
                                  {{"path", archivo->archivo},
                                   {"root", raiz},
                                   {"modified", segundosUnix()},
                                   {"size", archivo->contenido.size()},
                                   {"permissions", "rw"}}},
                                 {"print_started", empezo},
                                 {"print_queued", false},
                                 {"action", "create_file"}}}});
    // The Location header joins root and filename, for example /server/files/gcodes/part.gcode.
    s.cabeceras.emplace_back("Location", "/server/files/" + raiz + "/" + archivo->archivo);
    return s;
  }
  // Klipper contesta "ok" aunque no haya nada que pausar o reanudar.
  if (r.metodo == "POST" && c == "/printer/print/pause") {
    // pausar's result is ignored, so this answers "ok" even when nothing was paused.
    pausar();
    return ok("ok");
  }
  if (r.metodo == "POST" && c == "/printer/print/resume") {
    reanudar();
    return ok("ok");
  }
  if (r.metodo == "POST" && c == "/printer/print/cancel") {
    cancelar();
    return ok("ok");
  }
  if (r.metodo == "POST" && c == "/printer/print/start") {
    // The filename comes from the query string, not the body.
    auto it = r.consulta.find("filename");
    if (it == r.consulta.end()) return falla(400, "No data for argument: filename");
    // The existence check runs first, so a missing file and a busy printer give different
    // messages.
    if (!existe(it->second)) return falla(400, "File not found: " + it->second);
    if (!imprimir(it->second)) return falla(400, "Printer is busy");
    return ok("ok");
  }
  if (r.metodo == "POST" && c == "/printer/gcode/script") {
    auto it = r.consulta.find("script");
    if (it == r.consulta.end()) return falla(400, "No data for argument: script");
    // The script is only recorded through anotarGcode; nothing here interprets it.
    anotarGcode(it->second);
    return ok("ok");
  }
  if (r.metodo == "GET" && c == "/server/info") {
    return ok({{"klippy_connected", true},
               {"klippy_state", "ready"},
               {"hostname", "quobel-sim"},
               {"components", {"file_manager", "klippy_apis", "machine", "history"}},
               {"failed_components", nlohmann::json::array()},
               {"registered_directories", {"config", "gcodes"}},
               {"warnings", nlohmann::json::array()},
               {"moonraker_version", "v0.8.0-sim"},
               {"api_version", {1, 4, 0}},
               {"api_version_string", "1.4.0"}});
  }
  // Unmatched routes still use the Moonraker error envelope, with code 404.
  return falla(404, "Not Found");
}

}  // namespace sim
