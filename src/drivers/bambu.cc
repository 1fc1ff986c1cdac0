#include "drivers/bambu.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

#include "core/log.h"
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

// print_error de un trabajo cancelado (0300-400C).
constexpr int64_t kCancelado = 50348044;
// err_code de un pedido que el firmware actual rechaza sin el Modo Desarrollador.
constexpr int64_t kSinModoDesarrollador = 84033543;

int64_t entero(const nlohmann::json& v) { return static_cast<int64_t>(jsonNum(v)); }

}  // namespace

std::string secuencia() { return std::to_string(nowMs() % 100000); }

std::string idCliente(const std::string& idImpresora) {
  static std::mutex mu;
  static std::map<std::string, std::string> ids;  // protegido por mu
  std::lock_guard<std::mutex> l(mu);
  auto [it, nuevo] = ids.try_emplace(idImpresora);
  if (nuevo) it->second = "quobel-" + randHex(3);
  return it->second;
}

std::string codigosBambu(const nlohmann::json& rep) {
  std::string t;
  const int64_t pe = entero(miembro(rep, "print_error"));
  if (pe != 0)
    t = formato("error %04X-%04X", static_cast<unsigned>((pe >> 16) & 0xFFFF),
                static_cast<unsigned>(pe & 0xFFFF));
  const nlohmann::json& hms = miembro(rep, "hms");
  if (hms.is_array()) {
    int n = 0;
    for (const nlohmann::json& h : hms) {
      if (!h.is_object() || ++n > 4) continue;  // unos pocos alcanzan para saber qué pasa
      const int64_t a = entero(miembro(h, "attr")), c = entero(miembro(h, "code"));
      t += formato("%sHMS %04X_%04X_%04X_%04X", t.empty() ? "" : " · ",
                   static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                   static_cast<unsigned>((c >> 16) & 0xFFFF), static_cast<unsigned>(c & 0xFFFF));
    }
  }
  return t;
}

std::string rechazoBambu(const nlohmann::json& r, const std::string& nombre) {
  const int64_t codigo = entero(miembro(r, "err_code"));
  const std::string motivo = textoDe(miembro(r, "reason"));
  const std::string m = minusculas(motivo);
  if (codigo == kSinModoDesarrollador)
    return "La impresora rechazó la orden: activa el Modo LAN y el Modo Desarrollador";
  // Sin muestras de sus códigos: se reconocen por el motivo que da el firmware.
  if (m.find("sd") != std::string::npos &&
      (m.find("no ") != std::string::npos || m.find("not") != std::string::npos ||
       m.find("abnormal") != std::string::npos))
    return "La impresora no tiene tarjeta SD (o no la puede leer): sin tarjeta no imprime " +
           nombre;
  if (m.find("full") != std::string::npos || m.find("space") != std::string::npos)
    return "La tarjeta de la impresora está llena: borra archivos viejos para imprimir " + nombre;
  std::string f = "La impresora rechazó imprimir " + nombre;
  if (!motivo.empty()) f += ": " + motivo;
  if (codigo != 0) f += formato(" (código %lld)", static_cast<long long>(codigo));
  return f;
}

Bambu::Bambu(Printer p_, LimitesBambu lim)
    : p(std::move(p_)),
      lim_(std::move(lim)),
      clientID_(idCliente(p.id)),
      inf_(std::make_shared<Informe>()),
      espera_(lim_.reintentoMin) {}

Bambu::~Bambu() { Close(); }

Resultado<std::shared_ptr<Mqtt>> Bambu::ensure() {
  using Reloj = std::chrono::steady_clock;
  std::lock_guard<std::mutex> l(connMu);
  if (mq && mq->ok()) return mq;
  // Dentro de la espera tras un fallo no se golpea a la impresora otra vez.
  if (Reloj::now() < proximo_) return Resultado<std::shared_ptr<Mqtt>>::fallo(ultimoError_);
  if (mq) mq->end();
  if (lim_.alConectar) lim_.alConectar(clientID_);
  auto nuevo = std::make_shared<Mqtt>(
      p.host, p.mqttPort, "bblp", p.key, clientID_,
      [inf = inf_, nombre = p.nombre](const std::string&, const std::string& payload) {
        nlohmann::json j = leerJson(payload);
        if (!j.is_object()) return;
        auto it = j.find("print");
        if (it == j.end() || !it->is_object()) return;
        std::string nuevos;
        {
          std::lock_guard<std::mutex> g(inf->mu);
          // La respuesta a un pedido llega por el mismo tema, con el comando y su sequence_id.
          if (it->contains("result")) {
            inf->respuestas.push_back(*it);
            if (inf->respuestas.size() > 16) inf->respuestas.pop_front();
          }
          for (auto m = it->begin(); m != it->end(); ++m) inf->rep[m.key()] = std::move(m.value());
          inf->lastMsg = nowMs();
          ++inf->mensajes;
          const std::string c = codigosBambu(inf->rep);
          if (c != inf->codigos) {
            inf->codigos = c;
            nuevos = c;
          }
        }
        inf->cv.notify_all();
        if (!nuevos.empty()) logf(nombre + ": la impresora informa " + nuevos);
      },
      lim_.mqtt);
  Error e = nuevo->connect();
  if (e.ok()) e = nuevo->sub("device/" + p.serial + "/report");
  if (!e.ok()) {
    nuevo->end();
    ultimoError_ = e.error();
    proximo_ = Reloj::now() + espera_;
    espera_ = std::min(espera_ * 2, lim_.reintentoMax);
    return Resultado<std::shared_ptr<Mqtt>>::fallo(e.error());
  }
  espera_ = lim_.reintentoMin;
  mq = nuevo;
  (void)mq->pub(topicoPedidos(), pushall());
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
  if (nowMs() - last > lim_.silencioMs) (void)m.valor()->pub(topicoPedidos(), pushall());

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
  const std::string codigos = codigosBambu(r);
  s.Detalle = codigos.empty() ? gs : gs + " · " + codigos;
  // Así dice una Bambu que el trabajo se canceló (en su pantalla o por orden).
  if (gs == "FAILED" && entero(miembro(r, "print_error")) == kCancelado) s.Fin = "cancelled";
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
  // Una sesión que se cortó durante una subida larga no lleva el pedido: se dice ya, no al
  // vencer la espera del trabajo.
  if (!m.valor()->ok())
    return Error::fallo("Se cortó la conexión con la Bambu mientras subía " + nombre +
                        ": no se le pidió imprimir");
  const nlohmann::json pedido = pedidoImprimir(nombre);
  const std::string seq = pedido["print"]["sequence_id"];
  const std::string orden = pedido["print"]["command"];
  Error w = m.valor()->pub(topicoPedidos(), pedido);
  if (!w.ok())
    return Error::fallo("No se pudo pedir a la Bambu que imprima " + nombre + ": " + w.error());
  return confirmar(m.valor(), seq, orden, nombre);
}

namespace {
// El informe dice que prepara o imprime ese archivo.
bool imprimiendoArchivo(const nlohmann::json& rep, const std::string& nombre) {
  const std::string gs = textoDe(miembro(rep, "gcode_state"));
  return (gs == "PREPARE" || gs == "RUNNING" || gs == "SLICING") &&
         (mismoArchivo(textoDe(miembro(rep, "subtask_name")), nombre) ||
          mismoArchivo(textoDe(miembro(rep, "gcode_file")), nombre));
}
}  // namespace

Error Bambu::confirmar(const std::shared_ptr<Mqtt>& m, const std::string& seq,
                       const std::string& orden, const std::string& nombre) {
  using Reloj = std::chrono::steady_clock;
  const Reloj::time_point hasta = Reloj::now() + lim_.confirmacion;
  std::unique_lock<std::mutex> l(inf_->mu);
  // Solo un informe posterior al pedido, y un cambio: si ya imprimía ese archivo, no prueba nada.
  const int64_t antes = inf_->mensajes;
  const bool yaImprimia = imprimiendoArchivo(inf_->rep, nombre);
  for (;;) {
    for (const nlohmann::json& r : inf_->respuestas) {
      if (textoDe(miembro(r, "command")) != orden) continue;
      const nlohmann::json& s = miembro(r, "sequence_id");
      if ((s.is_string() ? s.get<std::string>() : s.dump()) != seq) continue;
      if (minusculas(textoDe(miembro(r, "result"))) == "success") return Error::bien();
      return Error::fallo(rechazoBambu(r, nombre));
    }
    // Sin respuesta (firmware viejo), alcanza con verla pasar a preparar o imprimir este archivo.
    if (!yaImprimia && inf_->mensajes > antes && imprimiendoArchivo(inf_->rep, nombre))
      return Error::bien();
    if (!m->ok())
      return Error::fallo("Se cortó la conexión con la Bambu antes de que confirmara que imprime " +
                          nombre);
    if (Reloj::now() >= hasta)
      return Error::fallo(formato("La Bambu no confirmó en %lld s que empezó a imprimir %s",
                                  static_cast<long long>(lim_.confirmacion.count() / 1000),
                                  nombre.c_str()));
    // Con plazo corto: la sesión puede morir sin que llegue ningún mensaje.
    inf_->cv.wait_until(l, std::min(hasta, Reloj::now() + std::chrono::milliseconds(250)));
  }
}

Error Bambu::Cmd(const std::string& palabra) {
  // Solo las tres palabras conocidas: "stop" para cualquier otra cancelaría una impresión en
  // curso por una orden que el puente no entiende.
  if (!palabraValida(palabra)) return Error::fallo("Acción no válida");
  auto m = ensure();
  if (!m.ok()) return Error::fallo(m.error());
  const char* orden = palabra == "pausar" ? "pause" : palabra == "reanudar" ? "resume" : "stop";
  Error w = m.valor()->pub(
      topicoPedidos(),
      {{"print", {{"sequence_id", secuencia()}, {"command", orden}, {"param", ""}}}});
  if (!w.ok()) return Error::fallo("No se pudo mandar la orden a la Bambu: " + w.error());
  return Error::bien();
}

Error Bambu::Gcode(const std::string& script) {
  auto m = ensure();
  if (!m.ok()) return Error::fallo(m.error());
  Error w = m.valor()->pub(topicoPedidos(), {{"print",
                                              {{"sequence_id", secuencia()},
                                               {"command", "gcode_line"},
                                               {"param", recortar(script) + "\n"}}}});
  if (!w.ok()) return Error::fallo("No se pudo mandar el G-code a la Bambu: " + w.error());
  return Error::bien();
}
