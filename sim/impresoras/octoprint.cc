// OctoPrint: /api/job, /api/printer (409 sin impresora conectada), subida multipart a
// /api/files/local, órdenes JSON a /api/job y G-code a /api/printer/command.
#include <cctype>
#include <nlohmann/json.hpp>

#include "core/util.h"
#include "sim/impresoras/comun.h"
#include "sim/impresoras/impresoras.h"

namespace sim {
namespace {

// Plain-text response with no extra headers, used for OctoPrint's textual errors.
Respuesta texto(int status, const std::string& t) { return Respuesta{status, t, "text/plain", {}}; }

// An empty 204 with no content type, used as the success reply for commands.
Respuesta sinContenido() { return Respuesta{204, "", "", {}}; }

// A non-empty textoEstado wins. Idle, finished and cancelled phases all fall to the default and
// read as Operational.
std::string palabra(const Foto& f) {
  if (!f.textoEstado.empty()) return f.textoEstado;
  switch (f.fase) {
    case Fase::imprimiendo:
      return "Printing";
    case Fase::pausado:
      return "Paused";
    case Fase::error:
      return "Error";
    default:
      return "Operational";
  }
}

// This check is case-insensitive. None of the phase words contain offline or closed, so only a
// textoEstado such as "Offline after error" makes the printer count as disconnected.
bool conectada(const std::string& palabra) {
  std::string b = palabra;
  for (char& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return b.find("offline") == std::string::npos && b.find("closed") == std::string::npos;
}

// Returns otro when the key is missing or its value is not a string, so {"command": 5} reads as
// "".
std::string textoJ(const nlohmann::json& j, const char* clave, const std::string& otro) {
  auto it = j.find(clave);
  return it != j.end() && it->is_string() ? it->get<std::string>() : otro;
}

nlohmann::json trabajo(const Foto& f) {
  // Every phase other than libre, including finished, cancelled and error, counts as having a job
  // and reports its file.
  bool hay = f.fase != Fase::libre;
  nlohmann::json file = {{"name", hay ? nlohmann::json(f.archivo) : nlohmann::json(nullptr)},
                         {"origin", hay ? nlohmann::json("local") : nlohmann::json(nullptr)},
                         {"size", hay ? nlohmann::json(100000) : nlohmann::json(nullptr)},
                         {"date", hay ? nlohmann::json(1700000000) : nlohmann::json(nullptr)}};
  nlohmann::json prog;
  // Como OctoPrint: al terminar queda la completion en 100 con su archivo; al cancelar, el
  // progreso se borra.
  if (hay && f.fase != Fase::cancelado) {
    // Completion is a percentage, so progreso 0.42 gives 42. filepos is measured against the fixed
    // size of 100000 used in file.
    prog = {{"completion", f.progreso * 100},
            {"filepos", static_cast<int64_t>(f.progreso * 100000)},
            {"printTime", static_cast<int64_t>(f.transcurrido)},
            {"printTimeLeft", static_cast<int64_t>(f.restante)},
            {"printTimeLeftOrigin", "estimate"}};
  } else {
    prog = {{"completion", nullptr},
            {"filepos", nullptr},
            {"printTime", nullptr},
            {"printTimeLeft", nullptr},
            {"printTimeLeftOrigin", nullptr}};
  }
  return {{"job",
           {{"file", file},
            {"estimatedPrintTime", hay ? nlohmann::json(f.total) : nlohmann::json(nullptr)},
            {"filament", nullptr},
            {"user", hay ? nlohmann::json("quobel") : nlohmann::json(nullptr)}}},
          {"progress", prog},
          {"state", palabra(f)}};
}

nlohmann::json impresoraJson(const Foto& f) {
  nlohmann::json t0 = {{"target", f.boquillaObjetivo}, {"offset", 0}};
  ponerTemp(t0, "actual", f.boquilla, f.modoTemp);
  nlohmann::json cama = {{"target", f.camaObjetivo}, {"offset", 0}};
  ponerTemp(cama, "actual", f.cama, f.modoTemp);
  nlohmann::json temp = nlohmann::json::object();
  // When modoTemp is ausentes, temperature is an empty object rather than tool0 and bed entries.
  if (f.modoTemp != Temperaturas::ausentes) temp = {{"tool0", t0}, {"bed", cama}};
  std::string p = palabra(f);
  // ready is false while printing or paused. operational stays true in every phase, error
  // included.
  bool imprimiendo = f.fase == Fase::imprimiendo;
  return {{"temperature", temp},
          {"sd", {{"ready", true}}},
          {"state",
           {{"text", p},
            {"flags",
             {{"operational", true},
              {"paused", f.fase == Fase::pausado},
              {"printing", imprimiendo},
              {"cancelling", false},
              {"pausing", false},
              {"sdReady", true},
              {"error", f.fase == Fase::error},
              {"ready", !imprimiendo && f.fase != Fase::pausado},
              {"closedOrError", f.fase == Fase::error}}}}}};
}

// Lo que importa de /api/settings: la sección webcam (con los valores por omisión de OctoPrint y
// la webcam clásica de OctoPi en el puerto de la cámara) y el plugin classicwebcam.
nlohmann::json ajustes(int puerto) {
  const std::string foto = urlCamara("127.0.0.1", puerto);
  nlohmann::json clasica = {{"name", "classic"},
                            {"displayName", "Classic Webcam"},
                            {"canSnapshot", true},
                            {"snapshotDisplay", foto},
                            {"flipH", false},
                            {"flipV", false},
                            {"rotate90", false},
                            {"extras", nlohmann::json::object()},
                            {"compat",
                             {{"streamTimeout", 5},
                              {"streamRatio", "16:9"},
                              {"cacheBuster", false},
                              {"stream", "/webcam/?action=stream"},
                              {"snapshot", foto},
                              {"snapshotTimeout", 5},
                              {"snapshotSslValidation", true}}},
                            {"provider", "classicwebcam"}};
  // The settings always report a null api key, whatever key is configured.
  return {{"api", {{"allowCrossOrigin", false}, {"key", nullptr}}},
          {"appearance", {{"name", "Quobel Sim"}, {"color", "default"}}},
          {"webcam",
           {{"webcamEnabled", true},
            {"timelapseEnabled", true},
            {"ffmpegPath", "/usr/bin/ffmpeg"},
            {"bitrate", "10000k"},
            {"ffmpegThreads", 1},
            {"ffmpegVideoCodec", "libx264"},
            {"watermark", true},
            {"renderAfterPrintDelay", 0},
            {"webcams", nlohmann::json::array({clasica})},
            {"defaultWebcam", "classic"},
            {"snapshotWebcam", "classic"},
            {"flipH", false},
            {"flipV", false},
            {"rotate90", false},
            {"streamUrl", "/webcam/?action=stream"},
            {"streamRatio", "16:9"},
            {"streamTimeout", 5},
            {"snapshotUrl", foto},
            {"snapshotTimeout", 5},
            {"snapshotSslValidation", true},
            {"cacheBuster", false}}},
          {"plugins",
           {{"classicwebcam",
             {{"snapshot", foto},
              {"stream", "/webcam/?action=stream"},
              {"snapshotTimeout", 5},
              {"snapshotSslValidation", true},
              {"streamRatio", "16:9"},
              {"streamTimeout", 5},
              {"cacheBuster", false}}}}}};
}

}  // namespace

OctoPrint::OctoPrint() : Impresora("octoprint") {}

OctoPrint::~OctoPrint() { stop(); }

namespace {

// Como los tokens y llaves de OctoPrint: 32 bytes al azar en Base64 para URL, sin relleno.
std::string alAzar() {
  // Each pair of hex digits becomes one raw byte; a trailing odd digit would be skipped by the i +
  // 1 bound.
  std::string hex = randHex(32), crudo;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    crudo += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  std::string b = base64(crudo);
  while (!b.empty() && b.back() == '=') b.pop_back();
  // The '=' padding is stripped and the URL-safe alphabet is applied by mapping + to - and / to _.
  for (char& ch : b) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  return b;
}

}  // namespace

// Returns only the tokens still waiting; decided requests stay in pedidos_ but are omitted.
std::vector<std::string> OctoPrint::pedidosLlave() const {
  std::lock_guard<std::mutex> l(amu_);
  std::vector<std::string> r;
  for (const auto& [token, p] : pedidos_)
    if (p.d == Decision::espera) r.push_back(token);
  return r;
}

void OctoPrint::decidir(bool permitir, const std::string& token) {
  // The key is generated only on approval and only if none exists, so an approved token never
  // hands out an empty key. apiKey is called before amu_ is taken.
  if (permitir && claveApi().empty()) apiKey(alAzar());
  std::lock_guard<std::mutex> l(amu_);
  // An empty token decides every waiting request at once. Requests already decided keep their
  // outcome.
  for (auto& [t, p] : pedidos_)
    if (p.d == Decision::espera && (token.empty() || t == token))
      p.d = permitir ? Decision::permitido : Decision::negado;
}

// All pending requests are denied through the empty-token form of decidir.
void OctoPrint::vencerPedidos() { decidir(false); }

Respuesta OctoPrint::llaves(const Recibida& r) {
  const std::string& c = r.camino;
  const std::string pedido = "/plugin/appkeys/request/";
  const std::string decision = "/plugin/appkeys/decision/";
  if (r.metodo == "POST" && c == "/plugin/appkeys/request") {
    // Parsing without exceptions turns bad JSON into a non-object, which then fails the app check.
    nlohmann::json j = nlohmann::json::parse(r.cuerpo, nullptr, false);
    std::string app = j.is_object() ? textoJ(j, "app", "") : "";
    if (app.empty()) return texto(400, "No app name provided");
    std::string token = alAzar();
    {
      std::lock_guard<std::mutex> l(amu_);
      // Each request gets a fresh token and is appended in order; the same app may ask several
      // times.
      pedidos_.emplace_back(token, Pedido{app, Decision::espera});
    }
    Respuesta s = enJson(
        201, {{"app_token", token}, {"auth_dialog", url() + "/plugin/appkeys/auth/" + token}});
    s.cabeceras.emplace_back("Location", url() + pedido + token);
    return s;
  }
  if (r.metodo == "GET" && c.starts_with(pedido)) {
    std::string token = c.substr(pedido.size());
    // An unknown token defaults to denied, so it gets the same 404 as a refused request.
    Decision d = Decision::negado;
    {
      std::lock_guard<std::mutex> l(amu_);
      for (const auto& [t, p] : pedidos_)
        if (t == token) d = p.d;
    }
    if (d == Decision::espera) return enJson(202, {{"message", "Awaiting decision"}});
    if (d == Decision::negado) return Respuesta{404, "<h1>Not Found</h1>", "text/html", {}};
    // The key is read at poll time, so it reflects the current key, not the one that existed when
    // the request was approved.
    return enJson(200, {{"api_key", claveApi()}});
  }
  if (r.metodo == "POST" && c.starts_with(decision)) {
    nlohmann::json j = nlohmann::json::parse(r.cuerpo, nullptr, false);
    auto it = j.is_object() ? j.find("decision") : j.end();
    if (!j.is_object() || it == j.end() || !it->is_boolean())
      return texto(400, "Expected decision");
    std::string token = c.substr(decision.size());
    // An empty token is refused here, because decidir would treat it as deciding every pending
    // request.
    if (token.empty()) return Respuesta{404, "<h1>Not Found</h1>", "text/html", {}};
    decidir(it->get<bool>(), token);
    return sinContenido();
  }
  return Respuesta{404, "<h1>Not Found</h1>", "text/html", {}};
}

Respuesta OctoPrint::atender(const Recibida& r) {
  const std::string& c = r.camino;
  // The probe and the appkeys routes come before both the camera and the key check, so they work
  // without a key.
  if (r.metodo == "GET" && c == "/plugin/appkeys/probe") return sinContenido();
  if (c.starts_with("/plugin/appkeys/")) return llaves(r);
  // The camera is served before the key check; any other request that fails claveBien gets the 403
  // text.
  if (auto foto = camara(r, estado())) return *foto;
  if (!claveBien(r))
    return texto(403,
                 "You don't have the permission to access the requested resource. It is either "
                 "read-protected or not readable by the server.");
  if (r.metodo == "GET" && c == "/api/version")
    return enJson(200, {{"api", "0.1"}, {"server", "1.10.2"}, {"text", "OctoPrint 1.10.2"}});
  if (r.metodo == "GET" && c == "/api/job") return enJson(200, trabajo(estado()));
  if (r.metodo == "GET" && c == "/api/settings") return enJson(200, ajustes(port()));
  if (r.metodo == "GET" && c == "/api/printer") {
    Foto f = estado();
    // Only a textoEstado reading offline or closed yields the 409.
    if (!conectada(palabra(f))) return texto(409, "Printer is not operational");
    return enJson(200, impresoraJson(f));
  }
  if (r.metodo == "POST" && c == "/api/files/local") {
    const Parte* archivo = nullptr;
    for (const Parte& p : r.partes)
      if (p.nombre == "file" && !p.archivo.empty()) archivo = &p;
    if (archivo == nullptr) return texto(400, "No file included");
    bool imprime = r.campo("print") == "true";
    // print implies select, so a print request is also checked for a connected printer.
    bool elige = imprime || r.campo("select") == "true";
    Foto f = estado();
    // Both 409 checks run before guardar, so a rejected upload is not stored.
    if (elige && !conectada(palabra(f)))
      return texto(409, "Can not select or print a file unless the printer is connected");
    if (imprime && (f.fase == Fase::imprimiendo || f.fase == Fase::pausado))
      return texto(409, "Printer is already printing, cannot print");
    guardar(archivo->archivo, archivo->contenido);
    // imprimir's result is ignored; effectivePrint reports what was asked for, not whether the
    // print started.
    if (imprime) imprimir(archivo->archivo);
    std::string ref = url() + "/api/files/local/" + archivo->archivo;
    Respuesta s = enJson(
        201,
        {{"files",
          {{"local",
            {{"name", archivo->archivo}, {"origin", "local"}, {"refs", {{"resource", ref}}}}}}},
         {"done", true},
         {"effectiveSelect", elige},
         {"effectivePrint", imprime}});
    s.cabeceras.emplace_back("Location", ref);
    return s;
  }
  if (r.metodo == "POST" && (c == "/api/job" || c == "/api/printer/command")) {
    // This is a prefix match, so "application/json; charset=utf-8" is accepted.
    if (r.cabecera("Content-Type").rfind("application/json", 0) != 0)
      return texto(400, "Expected content-type JSON");
    nlohmann::json j = nlohmann::json::parse(r.cuerpo, nullptr, false);
    if (!j.is_object()) return texto(400, "Malformed JSON body in request");
    Foto f = estado();
    if (c == "/api/printer/command") {
      if (!conectada(palabra(f))) return texto(409, "Printer is not operational");
      std::string script;
      // commands takes precedence over command. Its strings are joined with newlines, and one
      // non-string entry returns 400 before anything is recorded.
      if (j.contains("commands") && j["commands"].is_array()) {
        for (const auto& x : j["commands"]) {
          if (!x.is_string()) return texto(400, "commands must be a list of strings");
          if (!script.empty()) script += "\n";
          script += x.get<std::string>();
        }
      } else if (j.contains("command") && j["command"].is_string()) {
        script = j["command"].get<std::string>();
      } else {
        return texto(400, "Expected command or commands");
      }
      anotarGcode(script);
      return sinContenido();
    }
    // A missing or non-string command becomes "" and ends up as "Unknown command: ".
    std::string orden = textoJ(j, "command", "");
    if (orden == "cancel") {
      if (!cancelar())
        return texto(
            409, "Printer is neither printing nor paused, 'cancel' command cannot be performed");
      return sinContenido();
    }
    if (orden == "pause") {
      std::string accion = textoJ(j, "action", "toggle");
      // toggle tries pausar first and falls back to reanudar. Any other action value fails and
      // returns 409.
      bool hecho = accion == "pause"    ? pausar()
                   : accion == "resume" ? reanudar()
                   : accion == "toggle" ? (pausar() || reanudar())
                                        : false;
      if (!hecho)
        return texto(409,
                     "Printer is neither printing nor paused, 'pause' command cannot be performed");
      return sinContenido();
    }
    if (orden == "start") {
      // start reprints the file held in the snapshot. It fails if no file was ever loaded or if
      // imprimir refuses.
      if (f.archivo.empty() || !imprimir(f.archivo))
        return texto(409, "Printer is not operational or already printing");
      return sinContenido();
    }
    return texto(400, "Unknown command: " + orden);
  }
  // Unmatched routes get an HTML 404 body, unlike the plain-text errors above.
  return Respuesta{404, "<h1>Not Found</h1>", "text/html", {}};
}

}  // namespace sim
