/*
 * An in-process HTTP server for tests that imitates a hosted backend's auth, REST table and
 * object-storage endpoints, plus a private /_sim admin API. Each request flows from the httplib
 * handler set up in iniciar into atender, which splits the target, logs the request, applies any
 * injected failure and routes by path prefix to atenderAuth, atenderRest, atenderStorage or
 * atenderAdmin; the resulting Salida is then written back, streamed when it is file-backed or has
 * a cut point. Users, sessions, refresh tokens, buckets, objects, the request log and failure
 * rules are shared state guarded by mu_, and cv_ wakes anyone waiting on the log or on a delay.
 * When a folder is configured, changes are saved by guardar to estado.json plus one file per
 * object, and the constructor reloads them through cargar. iniciar must run before serving;
 * detener, also called by the destructor, stops the server and joins its thread.
 */
#include "sim/nube/nube_sim.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <httplib.h>
#include <re2/re2.h>

#include "core/ajustes.h"
#include "core/util.h"
#include "sim/nube/jwt.h"

namespace sim {

using nlohmann::json;
using nlohmann::ordered_json;

// Internal user record kept in usuarios_ under its uuid, with ordenUsuarios_ preserving creation
// order; email is stored lowercased so logins match regardless of case.
struct NubeSim::UsuarioInt {
  std::string id;
  std::string email;
  std::string sal;
  std::string hash;  // sha256(sal + clave) en hexadecimal: la clave no se guarda
  std::string creado;
};

// A login session; actual is the one refresh token currently valid for it, and every Renovacion of
// the session points back here through sesionId.
struct NubeSim::Sesion {
  std::string id;
  std::string userId;
  std::string actual;  // ficha de renovación vigente
};

// A refresh token. After rotation it is kept but marked revoked, with the time in seconds, so a
// later reuse can be told apart from an unknown token and judged against the reuse window.
struct NubeSim::Renovacion {
  std::string ficha;
  std::string sesionId;
  bool revocada = false;
  int64_t revocadaEn = 0;  // segundos
};

// Case-insensitive lookup that compares lengths first and then each byte lowercased, returning the
// first match in header order. A missing header and a header with an empty value both yield an
// empty string.
std::string PeticionNube::cabecera(const std::string& nombre) const {
  for (const auto& [k, v] : cabeceras) {
    if (k.size() != nombre.size()) continue;
    bool igual = true;
    for (size_t i = 0; i < k.size() && igual; i++)
      igual = std::tolower(static_cast<unsigned char>(k[i])) ==
              std::tolower(static_cast<unsigned char>(nombre[i]));
    if (igual) return v;
  }
  return "";
}

namespace {

// Turns the 32-byte digest into 64 lowercase hex characters, high nibble first: a byte 0xA3
// becomes "a3".
std::string sha256hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static const char* d = "0123456789abcdef";
  std::string r;
  for (unsigned char c : md) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

// Formats milliseconds since the epoch as UTC ISO-8601 with milliseconds; for example 1500 becomes
// 1970-01-01T00:00:01.500Z.
std::string fechaISO(int64_t ms) {
  time_t s = static_cast<time_t>(ms / 1000);
  struct tm t {};
  gmtime_r(&s, &t);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

NubeSim::Salida conJson(int status, const std::string& cuerpo) {
  NubeSim::Salida s;
  s.status = status;
  s.cuerpo = cuerpo;
  s.cabeceras.emplace_back("Content-Type", "application/json");
  return s;
}

NubeSim::Salida conJson(int status, const ordered_json& o) { return conJson(status, texto(o)); }

// Cuerpo de error del almacenamiento: {"statusCode","error","message"}.
NubeSim::Salida errorStorage(int status, const std::string& error, const std::string& msg) {
  ordered_json o;
  // The status code goes into the body as a string, not as a number.
  o["statusCode"] = std::to_string(status);
  o["error"] = error;
  o["message"] = msg;
  return conJson(status, o);
}

// Nombres de objeto que acepta el almacenamiento real; lo demás es "Invalid key".
bool claveDeObjetoValida(const std::string& k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (std::isalnum(c) || c == '_') continue;
    if (std::string("/!-.*'() &$@=;:+,?").find(static_cast<char>(c)) != std::string::npos) continue;
    return false;
  }
  return true;
}

// Writes to a sibling ".nuevo" file and renames it over the target, so a reader sees either the
// whole old file or the whole new one. Short writes are looped until done; false on any open,
// write or rename failure.
bool escribirArchivo(const std::string& ruta, const std::string& datos) {
  std::string tmp = ruta + ".nuevo";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t hecho = 0;
  while (hecho < datos.size()) {
    ssize_t n = ::write(fd, datos.data() + hecho, datos.size() - hecho);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    hecho += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::rename(tmp.c_str(), ruta.c_str()) == 0;
}

// Cierra el lado servidor de las conexiones aceptadas en este puerto. httplib no cierra al parar
// las conexiones que esperan otra petición (las deja vivir su keep-alive de 5 s); se buscan entre
// los descriptores del proceso.
void cortarConexiones(int puerto) {
  // Enumerates this process's descriptors through the Linux /proc filesystem; if it cannot be
  // opened nothing is cut.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    char* fin = nullptr;
    long fd = std::strtol(e->d_name, &fin, 10);
    // Skips entries that are not plain numbers, such as "." and "..", and the descriptor that the
    // directory listing itself holds open.
    if (fin == e->d_name || *fin != '\0' || fd == ::dirfd(d)) continue;
    sockaddr_in local{}, remoto{};
    socklen_t n = sizeof local;
    // Keeps only IPv4 sockets bound locally to this port. The listening socket also matches here,
    // but it is dropped next because getpeername fails on an unconnected socket.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &n) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != puerto)
      continue;
    n = sizeof remoto;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remoto), &n) != 0)
      continue;
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  ::closedir(d);
}

// Reads the whole file in binary mode; returns false only when it cannot be opened.
bool leerArchivo(const std::string& ruta, std::string& datos) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  datos = ss.str();
  return true;
}

}  // namespace

// ---------------------------------------------------------------- vida

NubeSim::NubeSim() : NubeSim(Opciones{}) {}

// relojMs defaults to the real clock, and the tables get a lambda that calls relojMs each time, so
// replacing relojMs later moves table timestamps too. The order matters: the folders exist before
// cargar reads them, the project keys are signed after cargar may have restored secreto_ and
// emitidaEn_ (so saved keys still verify after a restart), and alCambiar is attached only after
// loading so the load itself does not trigger saves.
NubeSim::NubeSim(Opciones o) : relojMs([] { return ::nowMs(); }), op_(std::move(o)) {
  tablas_ = std::make_unique<TablasSim>([this] { return relojMs(); });
  secreto_ = randHex(32);
  emitidaEn_ = ::nowMs() / 1000;
  // Buckets present from the start; cargar may add more from disk.
  baldes_ = {"rovuzo", "cotizar", "camara"};
  // An empty folder keeps everything in memory, and guardar then does nothing.
  if (!op_.carpeta.empty()) {
    crearCarpeta(op_.carpeta);
    crearCarpeta(op_.carpeta + "/objetos");
    cargar();
  }
  // Claves del proyecto: fichas firmadas con el rol anon y service_role, como las de Supabase.
  json base = {{"iss", "supabase"},
               {"ref", "simulada"},
               {"iat", emitidaEn_},
               {"exp", emitidaEn_ + 10LL * 365 * 24 * 3600}};
  json anon = base, serv = base;
  anon["role"] = "anon";
  serv["role"] = "service_role";
  anonKey_ = jwt::firmar(anon, secreto_);
  servicioKey_ = jwt::firmar(serv, secreto_);
  tablas_->alCambiar = [this] { guardar(); };
  guardar();
}

NubeSim::~NubeSim() { detener(); }

std::string NubeSim::url() const { return "http://127.0.0.1:" + std::to_string(puerto_); }

// Port 0 asks for any free port; the chosen one is kept in puerto_ for url(). Returns whether the
// server reports running within five seconds.
bool NubeSim::iniciar(int puerto) {
  srv_ = std::make_unique<httplib::Server>();
  // Varias peticiones lentas a la vez (demoras, archivos grandes) no deben frenar a las demás.
  srv_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Shared by every HTTP method: it copies the client's headers, hands everything to atender and
  // translates the Salida into the httplib response.
  auto manejar = [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::pair<std::string, std::string>> cab;
    for (const auto& [k, v] : req.headers) {
      // httplib agrega estas cuatro; no vinieron del cliente.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      cab.emplace_back(k, v);
    }
    Salida s = atender(req.method, req.target, cab, req.body);
    if (s.cortar) {
      // Se mandan los encabezados de un cuerpo que nunca llega y se cierra la conexión: el cliente
      // no recibe una respuesta completa. (Cerrar sin mandar nada no sirve: curl repite solo, sin
      // avisar, una petición que murió así en una conexión reusada.)
      res.set_content_provider(1, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.status = s.status;
    std::string tipo;
    for (const auto& [k, v] : s.cabeceras) {
      // Content-Type is held apart because httplib takes the type as an argument of set_content
      // and set_content_provider; every other header is copied straight through.
      if (minusculas(k) == "content-type") {
        tipo = v;
      } else {
        res.set_header(k, v);
      }
    }
    // Streaming is used when the object is backed by a local file or a cut offset is set;
    // otherwise the body is sent whole below.
    if (!s.local.empty() || s.cortarEn >= 0) {
      // En trozos: un objeto grande no pasa entero por la memoria, y se puede cortar a medias.
      struct stat st {};
      // The declared length is the file size when stat succeeds, else the in-memory body size.
      const int64_t total = s.local.empty() || ::stat(s.local.c_str(), &st) != 0
                                ? static_cast<int64_t>(s.cuerpo.size())
                                : static_cast<int64_t>(st.st_size);
      // Held by shared_ptr because the provider lambda is copied into httplib and runs after this
      // handler returns; the Salida is captured by value for the same reason.
      auto fuente = std::make_shared<std::ifstream>();
      if (!s.local.empty()) fuente->open(s.local, std::ios::binary);
      res.set_content_provider(
          static_cast<size_t>(total), tipo.empty() ? "application/octet-stream" : tipo.c_str(),
          [s, fuente](size_t desde, size_t, httplib::DataSink& sink) {
            // Returning false aborts the response short of the declared length. Example: a
            // 1000-byte body with cortarEn 100 sends min(1000, 100 - 0) = 100 bytes on the first
            // call, and the next call starts at 100 and stops.
            if (s.cortarEn >= 0 && static_cast<int64_t>(desde) >= s.cortarEn) return false;
            // Each call sends at most 64 KiB.
            std::string trozo(1 << 16, '\0');
            size_t n;
            if (s.local.empty()) {
              n = std::min(trozo.size(), s.cuerpo.size() - desde);
              trozo.assign(s.cuerpo, desde, n);
            } else {
              // Seeks on every call because the offset comes from httplib rather than from the
              // stream's position.
              fuente->seekg(static_cast<std::streamoff>(desde));
              fuente->read(trozo.data(), static_cast<std::streamsize>(trozo.size()));
              n = static_cast<size_t>(fuente->gcount());
            }
            if (s.cortarEn >= 0) n = std::min<size_t>(n, static_cast<size_t>(s.cortarEn) - desde);
            // Ends the stream when nothing more was read or the write to the client fails.
            return n > 0 && sink.write(trozo.data(), n);
          });
      return;
    }
    // With neither body nor type, only status and headers go out, as for the 204 of logout.
    if (!s.cuerpo.empty() || !tipo.empty()) res.set_content(s.cuerpo, tipo.c_str());
  };
  srv_->Get(".*", manejar);
  srv_->Post(".*", manejar);
  srv_->Put(".*", manejar);
  srv_->Patch(".*", manejar);
  srv_->Delete(".*", manejar);
  srv_->Options(".*", manejar);
  {
    // Cleared under mu_ so a server restarted after detener does not see the old stop flag in
    // esperarOParar.
    std::lock_guard<std::mutex> l(mu_);
    parando_ = false;
  }
  // Binds to loopback only; an explicit port that cannot be bound is turned into -1 and reported
  // as failure.
  int p = puerto == 0 ? srv_->bind_to_any_port("127.0.0.1")
                      : (srv_->bind_to_port("127.0.0.1", puerto) ? puerto : -1);
  if (p <= 0) {
    srv_.reset();
    return false;
  }
  puerto_ = p;
  // listen_after_bind blocks, so it runs on its own thread; the loop below polls every 2 ms until
  // the server is up or five seconds pass.
  hilo_ = std::thread([this] { srv_->listen_after_bind(); });
  auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!srv_->is_running() && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return srv_->is_running();
}

// Setting parando_ and notifying wakes any request sleeping in esperarOParar, which then cuts its
// connection instead of finishing the delay. Calling it again, or without a prior iniciar, is
// harmless: srv_ is then null and the thread is not joinable.
void NubeSim::detener() {
  {
    std::lock_guard<std::mutex> l(mu_);
    parando_ = true;
  }
  cv_.notify_all();
  if (srv_) {
    srv_->stop();
    // Las conexiones que esperan otra petición (keep-alive) no demoran la parada.
    cortarConexiones(puerto_);
  }
  // Joined only after stop, which is what makes listen return.
  if (hilo_.joinable()) hilo_.join();
  srv_.reset();
}

// Returns true when the full delay elapsed and false when detener interrupted it; wait_for with a
// predicate reports the predicate's value, hence the negation.
bool NubeSim::esperarOParar(int64_t ms) {
  std::unique_lock<std::mutex> l(mu_);
  return !cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return parando_; });
}

// ---------------------------------------------------------------- despacho

NubeSim::Salida NubeSim::atender(const std::string& metodo, const std::string& objetivo,
                                 const std::vector<std::pair<std::string, std::string>>& cab,
                                 const std::string& cuerpo) {
  PeticionNube p;
  p.metodo = metodo;
  // The query starts after the first '?'; without one, consulta is empty.
  size_t q = objetivo.find('?');
  p.ruta = objetivo.substr(0, q);
  p.consulta = q == std::string::npos ? "" : objetivo.substr(q + 1);
  p.cabeceras = cab;
  p.cuerpo = cuerpo;
  p.ms = relojMs();

  // Admin paths skip failure rules and the request log. substr(5) keeps the leading slash:
  // "/_sim/fallas" becomes "/fallas".
  if (p.ruta.rfind("/_sim/", 0) == 0) return atenderAdmin(metodo, p.ruta.substr(5), p);

  // Picks the first rule in insertion order that still has uses left and whose method and path
  // pattern match. veces is decremented only while positive, so a negative count never runs out
  // and zero means used up. The pattern is compiled on each request, an invalid one never matches,
  // and PartialMatch lets it hit anywhere in the target.
  std::optional<Falla> falla;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (Falla& f : fallas_) {
      if (f.veces == 0) continue;
      if (!f.metodo.empty() && f.metodo != metodo) continue;
      if (!f.ruta.empty()) {
        RE2::Options o;
        o.set_log_errors(false);
        RE2 re(f.ruta, o);
        if (!re.ok() || !RE2::PartialMatch(p.objetivo(), re)) continue;
      }
      if (f.veces > 0) f.veces--;
      // A copy, so the rule cannot change under this request once the lock is released.
      falla = f;
      break;
    }
    // Se anota al llegar (las pruebas cuentan también las que siguen en curso).
    p.n = ++numeroPeticion_;
    p.status = -1;
    peticiones_.push_back(p);
    // Las pruebas largas y el demo no juntan memoria sin fin.
    if (peticiones_.size() > 5000)
      peticiones_.erase(peticiones_.begin(), peticiones_.begin() + 1000);
    // Wakes esperarPeticion so tests see the request as soon as it arrives.
    cv_.notify_all();
  }
  // Finds the log entry by its number, newest first, and sets the final status, 0 meaning the
  // connection was cut. If the entry was trimmed or the log was cleared meanwhile, nothing is
  // updated.
  auto registrar = [&](int status) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = peticiones_.rbegin(); it != peticiones_.rend(); ++it) {
      if (it->n == p.n) {
        it->status = status;
        break;
      }
    }
    cv_.notify_all();
  };

  Salida s;
  // The delay runs first. If detener interrupts it the connection is cut; after a full delay
  // handling continues, so a rule that only sets a delay just slows the request.
  if (falla && falla->demoraMs > 0 && !esperarOParar(falla->demoraMs)) {
    s.cortar = true;
    registrar(0);
    return s;
  }
  if (falla && falla->cortar) {
    s.cortar = true;
    registrar(0);
    return s;
  }
  // A fixed response replaces real handling; it is labelled JSON only when its body parses as
  // JSON.
  if (falla && falla->status > 0) {
    s.status = falla->status;
    s.cuerpo = falla->cuerpo;
    if (!s.cuerpo.empty() && !json::parse(s.cuerpo, nullptr, false).is_discarded())
      s.cabeceras.emplace_back("Content-Type", "application/json");
    registrar(s.status);
    return s;
  }

  // Preflight requests are answered before any key check.
  if (metodo == "OPTIONS") {
    // Respuesta de CORS de la puerta de entrada.
    s.status = 200;
    s.cabeceras = {
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE"},
        {"Access-Control-Allow-Headers",
         "authorization,apikey,content-type,prefer,x-upsert,cache-control,x-client-info"}};
  } else if (p.ruta.rfind("/auth/v1/", 0) == 0) {
    // substr(8) keeps the slash: "/auth/v1/token" becomes "/token".
    s = atenderAuth(metodo, p.ruta.substr(8), p.consulta, p);
  } else if (p.ruta.rfind("/rest/v1/", 0) == 0) {
    // substr(9) drops the whole prefix, leaving only the URL-decoded table name.
    s = atenderRest(metodo, decodificarURL(p.ruta.substr(9), false), p.consulta, p);
  } else if (p.ruta.rfind("/storage/v1/object/", 0) == 0) {
    // Leaves "bucket/key" for atenderStorage to split.
    s = atenderStorage(metodo, p.ruta.substr(19), p);
  } else {
    s = conJson(404, ordered_json{{"message", "no Route matched with those values"}});
  }
  // The real handler has already run and any change it made stays applied; only the client loses
  // the answer.
  if (falla && falla->cortarDespues) {
    s = Salida{};
    s.cortar = true;
    registrar(0);
    return s;
  }
  registrar(s.status);
  return s;
}

// ---------------------------------------------------------------- claves y fichas

bool NubeSim::claveValida(const PeticionNube& p, Salida& error) const {
  // The apikey header wins; otherwise the query parameter is used, the last occurrence if
  // repeated. Only the two project keys pass.
  std::string k = p.cabecera("apikey");
  if (k.empty()) {
    for (const auto& [n, v] : partirConsulta(p.consulta))
      if (n == "apikey") k = v;
  }
  if (k.empty()) {
    ordered_json o;
    o["message"] = "No API key found in request";
    o["hint"] = "No `apikey` request header or url param was found.";
    error = conJson(401, o);
    return false;
  }
  if (k != anonKey_ && k != servicioKey_) {
    ordered_json o;
    o["message"] = "Invalid API key";
    o["hint"] = "Double check your Supabase `anon` or `service_role` API key.";
    error = conJson(401, o);
    return false;
  }
  return true;
}

// A missing or non-Bearer Authorization header means anon. Otherwise the token is verified and, on
// failure, an error is shaped the way the chosen service would report it: REST gets 401 with a
// PostgREST-style code, storage and auth get 403.
std::optional<Rol> NubeSim::rolDe(const PeticionNube& p, Servicio s, Salida& error) {
  std::string a = p.cabecera("Authorization");
  if (a.size() < 7 || minusculas(a.substr(0, 7)) != "bearer ") return Rol{Rol::anon, ""};
  std::string ficha = a.substr(7);
  jwt::Lectura l = jwt::leer(ficha, secreto_, ahoraSeg());
  bool vencida = l.falla == jwt::Falla::vencida;
  // The forced-expiry set from vencerFichas is consulted only for tokens that are otherwise valid.
  if (l.falla == jwt::Falla::ninguna) {
    std::lock_guard<std::mutex> g(mu_);
    vencida = fichasVencidas_.count(ficha) > 0;
  }
  std::string motivoRest, motivoStorage, motivoAuth;
  int estadoRest = 401;
  // PGRST301 for a bad token, replaced by PGRST303 when it has expired.
  std::string codigoRest = "PGRST301";
  if (vencida) {
    codigoRest = "PGRST303";
    motivoRest = "JWT expired";
    motivoStorage = "jwt expired";
    motivoAuth =
        "invalid JWT: unable to parse or verify signature, token has invalid claims: "
        "token is expired";
  } else if (l.falla == jwt::Falla::partes) {
    motivoRest = "Expected 3 parts in JWT; got " + std::to_string(l.partes);
    motivoStorage = "jwt malformed";
    motivoAuth =
        "invalid JWT: unable to parse or verify signature, token is malformed: token "
        "contains an invalid number of segments";
  } else if (l.falla == jwt::Falla::formato) {
    motivoRest = "JWT cryptographic operation failed";
    motivoStorage = "invalid token";
    motivoAuth =
        "invalid JWT: unable to parse or verify signature, token is malformed: could "
        "not base64 decode";
  } else if (l.falla == jwt::Falla::firma) {
    motivoRest = "JWSError JWSInvalidSignature";
    motivoStorage = "invalid signature";
    motivoAuth =
        "invalid JWT: unable to parse or verify signature, token signature is invalid: "
        "signature is invalid";
  }
  if (!motivoRest.empty()) {
    if (s == Servicio::rest) {
      ordered_json o;
      o["code"] = codigoRest;
      o["details"] = nullptr;
      o["hint"] = nullptr;
      o["message"] = motivoRest;
      error = conJson(estadoRest, o);
      error.cabeceras.emplace_back(
          "WWW-Authenticate",
          "Bearer error=\"invalid_token\", error_description=\"" + motivoRest + "\"");
    } else if (s == Servicio::storage) {
      error = errorStorage(403, "Unauthorized", motivoStorage);
    } else {
      error = errorAuth(403, "bad_jwt", motivoAuth, p, false);
    }
    return std::nullopt;
  }
  // The role claim picks the Rol; "authenticated" carries the sub claim as the user id, which may
  // be empty. Any other role gets a per-service error.
  std::string rol = l.carga.value("role", "");
  if (rol == "anon") return Rol{Rol::anon, ""};
  if (rol == "service_role") return Rol{Rol::servicio, ""};
  if (rol == "authenticated") return Rol{Rol::usuario, l.carga.value("sub", "")};
  if (s == Servicio::rest) {
    ordered_json o;
    o["code"] = "22023";
    o["details"] = nullptr;
    o["hint"] = nullptr;
    o["message"] = "role \"" + rol + "\" does not exist";
    error = conJson(400, o);
  } else if (s == Servicio::storage) {
    error = errorStorage(403, "Unauthorized", "role \"" + rol + "\" does not exist");
  } else {
    error = errorAuth(403, "bad_jwt", "invalid claim: missing sub claim", p, false);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- cuentas

NubeSim::Salida NubeSim::errorAuth(int status, const std::string& codigo, const std::string& msg,
                                   const PeticionNube& p, bool deGrant) const {
  // Three body shapes: OAuth-style error/error_description for grant errors when erroresViejos is
  // set; code and message when the API-version header compares at or above a fixed value as a
  // plain string (an absent header is empty and falls below); otherwise code, error_code and msg.
  // X-Sb-Error-Code is added in every case.
  ordered_json o;
  if (op_.erroresViejos && deGrant) {
    o["error"] = "invalid_grant";
    o["error_description"] = msg;
  } else if (p.cabecera("X-Supabase-Api-Version") >= "2024-01-01") {
    o["code"] = codigo;
    o["message"] = msg;
  } else {
    o["code"] = status;
    o["error_code"] = codigo;
    o["msg"] = msg;
  }
  Salida s = conJson(status, o);
  s.cabeceras.emplace_back("X-Sb-Error-Code", codigo);
  return s;
}

// last_sign_in_at is the current clock rather than a stored value; the result is converted from
// ordered_json to plain json on the way out.
json NubeSim::usuarioJson(const UsuarioInt& u) const {
  ordered_json o;
  o["id"] = u.id;
  o["aud"] = "authenticated";
  o["role"] = "authenticated";
  o["email"] = u.email;
  o["email_confirmed_at"] = u.creado;
  o["phone"] = "";
  o["confirmed_at"] = u.creado;
  o["last_sign_in_at"] = fechaISO(relojMs());
  o["app_metadata"] = {{"provider", "email"}, {"providers", {"email"}}};
  o["user_metadata"] = json::object();
  o["identities"] = json::array();
  o["created_at"] = u.creado;
  o["updated_at"] = u.creado;
  o["is_anonymous"] = false;
  return json::parse(texto(o));
}

// Callers hold mu_, since this changes fichasVivas_. exp is now plus duracionToken: issued at 1000
// with a duration of 3600, it expires at 4600.
json NubeSim::emitir(const UsuarioInt& u, const std::string& sesionId, const std::string& refresh,
                     const std::string& metodo) {
  int64_t ahora = ahoraSeg();
  int64_t exp = ahora + op_.duracionToken;
  json carga = {{"aud", "authenticated"},
                {"exp", exp},
                {"iat", ahora},
                {"iss", url() + "/auth/v1"},
                {"sub", u.id},
                {"email", u.email},
                {"phone", ""},
                {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                {"user_metadata", json::object()},
                {"role", "authenticated"},
                {"aal", "aal1"},
                {"amr", json::array({{{"method", metodo}, {"timestamp", ahora}}})},
                {"session_id", sesionId},
                {"is_anonymous", false},
                // Distingue dos fichas emitidas en el mismo segundo.
                {"jti", randHex(8)}};
  std::string ficha = jwt::firmar(carga, secreto_);
  // Remembers which user owns each access token so vencerFichas can force them to expire.
  fichasVivas_[ficha] = u.id;
  // Las fichas ya vencidas por reloj no hace falta recordarlas.
  for (auto it = fichasVivas_.begin(); it != fichasVivas_.end();) {
    jwt::Lectura l = jwt::leer(it->first, secreto_, ahora);
    if (l.falla == jwt::Falla::vencida) {
      fichasVencidas_.erase(it->first);
      it = fichasVivas_.erase(it);
    } else {
      ++it;
    }
  }
  ordered_json o;
  o["access_token"] = ficha;
  o["token_type"] = "bearer";
  o["expires_in"] = op_.duracionToken;
  o["expires_at"] = exp;
  o["refresh_token"] = refresh;
  o["user"] = usuarioJson(u);
  return json::parse(texto(o));
}

NubeSim::Salida NubeSim::atenderAuth(const std::string& metodo, const std::string& camino,
                                     const std::string& consulta, const PeticionNube& p) {
  // Returns the first occurrence of a query parameter, or empty.
  auto param = [&](const std::string& n) {
    for (const auto& [k, v] : partirConsulta(consulta))
      if (k == n) return v;
    return std::string();
  };
  // Handled before the key check, so this redirect flow needs no apikey.
  if (camino == "/authorize" && metodo == "GET") return atenderAdmin("GET", "/google", p);
  Salida error;
  if (!claveValida(p, error)) return error;

  if (camino == "/token" && metodo == "POST") {
    std::string grant = param("grant_type");
    // Any grant, even an unsupported one, first needs a JSON object body.
    json b = json::parse(p.cuerpo, nullptr, false);
    if (b.is_discarded() || !b.is_object())
      return errorAuth(400, "bad_json", "Could not parse request body as JSON: invalid character",
                       p, false);
    bool cambio = false;
    Salida s;
    {
      // The whole grant runs under mu_; guardar runs after the lock is released because it takes
      // mu_ itself.
      std::lock_guard<std::mutex> l(mu_);
      if (grant == "password") {
        std::string email = minusculas(b.value("email", ""));
        std::string clave = b.value("password", "");
        if (email.empty())
          return errorAuth(400, "validation_failed", "missing email or phone", p, false);
        const UsuarioInt* u = nullptr;
        for (const auto& [id, x] : usuarios_)
          if (x->email == email) u = x.get();
        // Unknown email and wrong password give the same error.
        if (u == nullptr || sha256hex(u->sal + clave) != u->hash)
          return errorAuth(400, "invalid_credentials", "Invalid login credentials", p, true);
        auto ses = std::make_unique<Sesion>();
        ses->id = uuid();
        ses->userId = u->id;
        ses->actual = randHex(6);
        auto ren = std::make_unique<Renovacion>();
        ren->ficha = ses->actual;
        ren->sesionId = ses->id;
        // Issued while ses and ren are still owned here, before they move into the maps.
        json r = emitir(*u, ses->id, ses->actual, "password");
        renovaciones_[ren->ficha] = std::move(ren);
        sesiones_[ses->id] = std::move(ses);
        s = conJson(200, texto(r));
        cambio = true;
      } else if (grant == "refresh_token") {
        std::string ficha = b.value("refresh_token", "");
        auto it = renovaciones_.find(ficha);
        if (ficha.empty() || it == renovaciones_.end())
          return errorAuth(400, "refresh_token_not_found",
                           "Invalid Refresh Token: Refresh Token Not Found", p, true);
        Renovacion& ren = *it->second;
        auto ses = sesiones_.find(ren.sesionId);
        if (ses == sesiones_.end())
          return errorAuth(400, "refresh_token_not_found",
                           "Invalid Refresh Token: Refresh Token Not Found", p, true);
        auto u = usuarios_.find(ses->second->userId);
        if (u == usuarios_.end())
          return errorAuth(400, "refresh_token_not_found",
                           "Invalid Refresh Token: Refresh Token Not Found", p, true);
        // A rotated token used again within reusoRefresh seconds returns a new access token paired
        // with the session's current refresh token, without rotating. Example: revoked at 100 with
        // a 10-second window, reuse at 108 succeeds (8 ≤ 10) and reuse at 111 ends the session.
        if (ren.revocada) {
          if (ahoraSeg() - ren.revocadaEn <= op_.reusoRefresh) {
            // Dentro del intervalo de reuso se entrega la ficha vigente sin rotar otra vez.
            json r = emitir(*u->second, ses->first, ses->second->actual, "token_refresh");
            renovacionesHechas_++;
            // Only fichasVivas_ changed, so nothing is saved.
            return conJson(200, texto(r));
          }
          // Reuso fuera del intervalo: se cierra la sesión entera, como el servicio real.
          std::string sid = ses->first;
          for (auto r = renovaciones_.begin(); r != renovaciones_.end();)
            r = r->second->sesionId == sid ? renovaciones_.erase(r) : std::next(r);
          sesiones_.erase(sid);
          s = errorAuth(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used", p,
                        true);
          cambio = true;
        } else {
          // Normal rotation: the old token is kept but marked revoked, so a later reuse can be
          // detected.
          ren.revocada = true;
          ren.revocadaEn = ahoraSeg();
          auto nueva = std::make_unique<Renovacion>();
          nueva->ficha = randHex(6);
          nueva->sesionId = ses->first;
          ses->second->actual = nueva->ficha;
          json r = emitir(*u->second, ses->first, nueva->ficha, "token_refresh");
          renovaciones_[nueva->ficha] = std::move(nueva);
          renovacionesHechas_++;
          s = conJson(200, texto(r));
          cambio = true;
        }
      } else {
        return errorAuth(400, "validation_failed", "unsupported_grant_type", p, false);
      }
    }
    if (cambio) guardar();
    return s;
  }

  // The Bearer header is required here because rolDe would treat its absence as anon. The session
  // named in the token must still exist, so logout or revocation rejects access tokens on this
  // route before they expire.
  if (camino == "/user" && metodo == "GET") {
    std::string a = p.cabecera("Authorization");
    if (a.size() < 7 || minusculas(a.substr(0, 7)) != "bearer ")
      return errorAuth(401, "no_authorization", "This endpoint requires a Bearer token", p, false);
    auto rol = rolDe(p, Servicio::auth, error);
    if (!rol) return error;
    if (rol->tipo != Rol::usuario || rol->uid.empty())
      return errorAuth(403, "bad_jwt", "invalid claim: missing sub claim", p, false);
    // Read again because rolDe returns only the role and user id, not the session_id claim.
    jwt::Lectura l = jwt::leer(a.substr(7), secreto_, ahoraSeg());
    std::lock_guard<std::mutex> g(mu_);
    if (!sesiones_.count(l.carga.value("session_id", "")))
      return errorAuth(403, "session_not_found",
                       "Session from session_id claim in JWT does not exist", p, false);
    auto u = usuarios_.find(rol->uid);
    if (u == usuarios_.end())
      return errorAuth(404, "user_not_found", "User from sub claim in JWT does not exist", p,
                       false);
    return conJson(200, texto(usuarioJson(*u->second)));
  }

  // Any valid token is accepted; one without a session_id claim yields an empty sid, and the
  // answer is still 204.
  if (camino == "/logout" && metodo == "POST") {
    std::string a = p.cabecera("Authorization");
    if (a.size() < 7 || minusculas(a.substr(0, 7)) != "bearer ")
      return errorAuth(401, "no_authorization", "This endpoint requires a Bearer token", p, false);
    auto rol = rolDe(p, Servicio::auth, error);
    if (!rol) return error;
    jwt::Lectura l = jwt::leer(a.substr(7), secreto_, ahoraSeg());
    std::string sid = l.carga.value("session_id", "");
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto r = renovaciones_.begin(); r != renovaciones_.end();)
        r = r->second->sesionId == sid ? renovaciones_.erase(r) : std::next(r);
      sesiones_.erase(sid);
    }
    guardar();
    Salida s;
    s.status = 204;
    return s;
  }
  return errorAuth(404, "not_found", "Not Found", p, false);
}

// ---------------------------------------------------------------- tablas

NubeSim::Salida NubeSim::atenderRest(const std::string& metodo, const std::string& tabla,
                                     const std::string& consulta, const PeticionNube& p) {
  // Every Prefer header, matched case-insensitively, is joined with commas and passed along with
  // Accept and the caller's role to the table engine.
  Salida error;
  if (!claveValida(p, error)) return error;
  auto rol = rolDe(p, Servicio::rest, error);
  if (!rol) return error;
  std::string prefer;
  for (const auto& [k, v] : p.cabeceras)
    if (minusculas(k) == "prefer") prefer += (prefer.empty() ? "" : ",") + v;
  RespuestaSim r =
      tablas_->atender(metodo, tabla, consulta, p.cuerpo, prefer, p.cabecera("Accept"), *rol);
  Salida s;
  s.status = r.status;
  s.cuerpo = std::move(r.cuerpo);
  s.cabeceras = std::move(r.cabeceras);
  return s;
}

// ---------------------------------------------------------------- almacenamiento

NubeSim::Salida NubeSim::atenderStorage(const std::string& metodo, const std::string& resto,
                                        const PeticionNube& p) {
  Salida error;
  if (!claveValida(p, error)) return error;
  auto rol = rolDe(p, Servicio::storage, error);
  if (!rol) return error;
  // "b1/u1/a.png" splits into bucket "b1" and key "u1/a.png"; with no slash the key is empty and
  // fails the key check.
  size_t barra = resto.find('/');
  std::string bucket = decodificarURL(resto.substr(0, barra), false);
  std::string clave =
      barra == std::string::npos ? "" : decodificarURL(resto.substr(barra + 1), false);
  // La regla del proyecto: cada usuario lee y escribe bajo la carpeta de su id.
  auto puede = [&](const std::string& k) {
    if (rol->tipo == Rol::servicio) return true;
    if (rol->tipo == Rol::anon) return false;
    return k.rfind(rol->uid + "/", 0) == 0;
  };
  bool cambio = false;
  Salida s;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The bucket is checked before the key, so an unknown bucket reports 404 even when the key is
    // invalid.
    if (!baldes_.count(bucket)) return errorStorage(404, "Bucket not found", "Bucket not found");
    if (!claveDeObjetoValida(clave))
      return errorStorage(400, "InvalidKey", "Invalid key: " + clave);
    auto& objs = objetos_[bucket];
    auto it = objs.find(clave);
    // A read the caller may not make is reported as 404, the same as a missing object.
    if (metodo == "GET") {
      if (it == objs.end() || !puede(clave))
        return errorStorage(404, "not_found", "Object not found");
      s.status = 200;
      s.cuerpo = it->second.bytes;
      s.local = it->second.local;
      s.cortarEn = it->second.cortarEn;
      s.cabeceras = {{"Content-Type", it->second.tipo}, {"Cache-Control", it->second.cacheControl}};
      // The ETag is the MD5 of the in-memory bytes; file-backed objects get none.
      if (s.local.empty()) s.cabeceras.emplace_back("ETag", "\"" + md5hex(it->second.bytes) + "\"");
      return s;
    }
    if (metodo == "POST" || metodo == "PUT") {
      if (!puede(clave))
        return errorStorage(403, "Unauthorized", "new row violates row-level security policy");
      bool upsert = minusculas(p.cabecera("x-upsert")) == "true";
      // POST creates, overwriting only with x-upsert set to "true" (any case); PUT only replaces
      // an object that already exists.
      if (metodo == "POST" && it != objs.end() && !upsert)
        return errorStorage(409, "Duplicate", "The resource already exists");
      if (metodo == "PUT" && it == objs.end())
        return errorStorage(404, "not_found", "Object not found");
      Archivo a;
      a.bytes = p.cuerpo;
      a.tipo = p.cabecera("Content-Type");
      if (a.tipo.empty()) a.tipo = "text/plain;charset=UTF-8";
      a.cacheControl = p.cabecera("Cache-Control");
      if (a.cacheControl.empty()) a.cacheControl = "max-age=3600";
      a.dueno = rol->uid;
      // The file on disk is named by the MD5 of "bucket/key", so keys containing slashes map to
      // one flat name; cargar looks up the same name.
      if (!op_.carpeta.empty())
        escribirArchivo(op_.carpeta + "/objetos/" + md5hex(bucket + "/" + clave), a.bytes);
      // A fresh Archivo replaces the old one, so any local path or cut offset of the previous
      // object is gone.
      objs[clave] = std::move(a);
      ordered_json o;
      o["Key"] = bucket + "/" + clave;
      o["Id"] = uuid();
      s = conJson(200, o);
      cambio = true;
    } else if (metodo == "DELETE") {
      if (it == objs.end() || !puede(clave))
        return errorStorage(404, "not_found", "Object not found");
      // The saved index no longer lists the object, so cargar will not restore it even though its
      // file stays in the objects folder.
      objs.erase(it);
      s = conJson(200, ordered_json{{"message", "Successfully deleted"}});
      cambio = true;
    } else {
      return errorStorage(405, "Method not allowed", "Method not allowed");
    }
  }
  if (cambio) guardar();
  return s;
}

// ---------------------------------------------------------------- API de prueba por HTTP

NubeSim::Salida NubeSim::atenderAdmin(const std::string& metodo, const std::string& camino,
                                      const PeticionNube& p) {
  // The chosen user is the one set by usuarioGoogle or, when none is set, the first user created.
  if (camino == "/google") {
    // /auth/v1/authorize?provider=google&redirect_to=...: la página de Google entra sin preguntar
    // con el usuario elegido y vuelve con las fichas en el fragmento, como el flujo implícito.
    std::string proveedor, destino;
    for (const auto& [k, v] : partirConsulta(p.consulta)) {
      if (k == "provider") proveedor = v;
      if (k == "redirect_to") destino = v;
    }
    if (proveedor != "google")
      return errorAuth(400, "validation_failed", "Unsupported provider: provider is not enabled", p,
                       false);
    // Solo se vuelve a direcciones locales (la lista de permitidas del proyecto).
    if (destino.rfind("http://127.0.0.1:", 0) != 0 && destino.rfind("http://localhost:", 0) != 0)
      return errorAuth(400, "validation_failed", "redirect_to is not allowed", p, false);
    json r;
    {
      std::lock_guard<std::mutex> l(mu_);
      const UsuarioInt* u = nullptr;
      for (const std::string& id : ordenUsuarios_) {
        const UsuarioInt* x = usuarios_[id].get();
        if (u == nullptr && (correoGoogle_.empty() || x->email == correoGoogle_)) u = x;
      }
      if (u == nullptr) return errorAuth(400, "user_not_found", "User not found", p, false);
      auto ses = std::make_unique<Sesion>();
      ses->id = uuid();
      ses->userId = u->id;
      ses->actual = randHex(6);
      auto ren = std::make_unique<Renovacion>();
      ren->ficha = ses->actual;
      ren->sesionId = ses->id;
      r = emitir(*u, ses->id, ses->actual, "oauth");
      renovaciones_[ren->ficha] = std::move(ren);
      sesiones_[ses->id] = std::move(ses);
    }
    guardar();
    Salida s;
    s.status = 302;
    // Tokens travel in the URL fragment, with a fixed provider_token.
    s.cabeceras.emplace_back("Location",
                             destino + "#access_token=" + r["access_token"].get<std::string>() +
                                 "&expires_at=" + std::to_string(r["expires_at"].get<int64_t>()) +
                                 "&expires_in=" + std::to_string(op_.duracionToken) +
                                 "&provider_token=simulada&refresh_token=" +
                                 r["refresh_token"].get<std::string>() + "&token_type=bearer");
    return s;
  }

  // The remaining routes need exactly "Bearer " followed by the service key, compared byte for
  // byte.
  if (p.cabecera("Authorization") != "Bearer " + servicioKey_)
    return conJson(401, ordered_json{{"message", "Hace falta la clave de servicio"}});
  // An empty body counts as {}; unparseable JSON is discarded, which is not an object and gets
  // 400.
  json b = p.cuerpo.empty() ? json::object() : json::parse(p.cuerpo, nullptr, false);
  if (!b.is_object())
    return conJson(400, ordered_json{{"message", "El cuerpo no es un objeto JSON"}});
  // A string user_id is preferred; otherwise the email is looked up, giving empty when neither
  // resolves.
  auto idDe = [&]() -> std::string {
    if (b.contains("user_id") && b["user_id"].is_string()) return b["user_id"];
    auto u = usuario(b.value("email", ""));
    return u ? u->id : "";
  };
  if (camino == "/usuarios" && metodo == "POST") {
    if (!b.value("email", json()).is_string() || !b.value("password", json()).is_string())
      return conJson(400, ordered_json{{"message", "Faltan email y password"}});
    // An email that already exists gets its password reset instead of a second account.
    Usuario u = crearUsuario(b["email"], b["password"]);
    return conJson(200, ordered_json{{"id", u.id}, {"email", u.email}});
  }
  if (camino == "/peticiones" && metodo == "GET") {
    json lista = json::array();
    for (const PeticionNube& x : peticiones()) {
      json cab = json::object();
      // Header names are lowercased; repeated headers keep only the last value.
      for (const auto& [k, v] : x.cabeceras) cab[minusculas(k)] = v;
      lista.push_back({{"metodo", x.metodo},
                       {"ruta", x.ruta},
                       {"consulta", x.consulta},
                       {"cabeceras", cab},
                       {"cuerpo", x.cuerpo},
                       {"status", x.status},
                       {"ms", x.ms}});
    }
    return conJson(200, texto(lista));
  }
  if (camino == "/peticiones" && metodo == "DELETE") {
    olvidarPeticiones();
    return conJson(200, std::string("{}"));
  }
  if (camino == "/fallas" && metodo == "POST") {
    Falla f;
    f.metodo = b.value("metodo", "");
    f.ruta = b.value("ruta", "");
    // veces defaults to 1; a negative value never runs out, as atender only decrements positive
    // counts.
    f.veces = b.value("veces", 1);
    f.demoraMs = b.value("demoraMs", int64_t{0});
    f.status = b.value("status", 0);
    f.cuerpo = b.value("cuerpo", "");
    f.cortar = b.value("cortar", false);
    f.cortarDespues = b.value("cortarDespues", false);
    agregarFalla(f);
    return conJson(200, std::string("{}"));
  }
  if (camino == "/fallas" && metodo == "DELETE") {
    quitarFallas();
    return conJson(200, std::string("{}"));
  }
  if (camino == "/vencer" && metodo == "POST") {
    vencerFichas(idDe());
    return conJson(200, std::string("{}"));
  }
  if (camino == "/revocar" && metodo == "POST") {
    revocarSesiones(idDe());
    return conJson(200, std::string("{}"));
  }
  return conJson(404, ordered_json{{"message", "No existe " + camino}});
}

// ---------------------------------------------------------------- API de prueba

Usuario NubeSim::crearUsuario(const std::string& email, const std::string& password) {
  // Two phases: an existing email gets a new salt and hash and keeps its id; otherwise a new user
  // is made. Each phase saves after releasing mu_.
  Usuario r;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::string e = minusculas(email);
    UsuarioInt* ya = nullptr;
    for (const auto& [id, u] : usuarios_)
      if (u->email == e) ya = u.get();
    if (ya != nullptr) {
      ya->sal = randHex(16);
      ya->hash = sha256hex(ya->sal + password);
      r = Usuario{ya->id, ya->email};
    }
  }
  if (!r.id.empty()) {
    guardar();
    return r;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    std::string e = minusculas(email);
    auto u = std::make_unique<UsuarioInt>();
    u->id = uuid();
    u->email = e;
    u->sal = randHex(16);
    u->hash = sha256hex(u->sal + password);
    u->creado = fechaISO(relojMs());
    r = Usuario{u->id, u->email};
    ordenUsuarios_.push_back(u->id);
    usuarios_[u->id] = std::move(u);
  }
  guardar();
  return r;
}

// Linear scan comparing the lowercased email.
std::optional<Usuario> NubeSim::usuario(const std::string& email) const {
  std::lock_guard<std::mutex> l(mu_);
  std::string e = minusculas(email);
  for (const auto& [id, u] : usuarios_)
    if (u->email == e) return Usuario{u->id, u->email};
  return std::nullopt;
}

// Runs the same password grant as HTTP with the anon key, but calls atenderAuth directly, so the
// request is neither logged nor subject to failure rules. Returns the parsed body, which is the
// error JSON when login fails.
json NubeSim::entrar(const std::string& email, const std::string& password) {
  PeticionNube p;
  p.metodo = "POST";
  p.cabeceras = {{"apikey", anonKey_}};
  p.cuerpo = texto(json{{"email", email}, {"password", password}});
  Salida s = atenderAuth("POST", "/token", "grant_type=password", p);
  return json::parse(s.cuerpo, nullptr, false);
}

// Marks every still-recorded access token of the user; rolDe then treats them as expired even
// though their exp has not passed.
void NubeSim::vencerFichas(const std::string& userId) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [ficha, uid] : fichasVivas_)
    if (uid == userId) fichasVencidas_.insert(ficha);
}

// Deletes the user's sessions and their refresh tokens; access tokens already issued still verify
// in rolDe until exp, but /user rejects them since the session is gone.
void NubeSim::revocarSesiones(const std::string& userId) {
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto s = sesiones_.begin(); s != sesiones_.end();) {
      if (s->second->userId != userId) {
        ++s;
        continue;
      }
      for (auto r = renovaciones_.begin(); r != renovaciones_.end();)
        r = r->second->sesionId == s->first ? renovaciones_.erase(r) : std::next(r);
      s = sesiones_.erase(s);
    }
  }
  guardar();
}

int NubeSim::renovaciones() const {
  std::lock_guard<std::mutex> l(mu_);
  return renovacionesHechas_;
}

void NubeSim::usuarioGoogle(const std::string& email) {
  std::lock_guard<std::mutex> l(mu_);
  correoGoogle_ = minusculas(email);
}

// Each object row without user_id gets dueno when dueno is not empty; other entries are left as
// they are. On failure the error is printed and an empty array returned.
json NubeSim::insertar(const std::string& tabla, json filas, const std::string& dueno,
                       bool reemplazar) {
  auto poner = [&](json& f) {
    if (f.is_object() && !dueno.empty() && !f.contains("user_id")) f["user_id"] = dueno;
  };
  if (filas.is_array()) {
    for (json& f : filas) poner(f);
  } else {
    poner(filas);
  }
  auto r = tablas_->insertar(tabla, filas, reemplazar);
  if (!r.ok()) {
    std::fprintf(stderr, "nube simulada: no se pudo insertar en %s: %s\n", tabla.c_str(),
                 r.error().c_str());
    return json::array();
  }
  return r.valor();
}

json NubeSim::filas(const std::string& tabla) const { return tablas_->leer(tabla); }

std::optional<json> NubeSim::fila(const std::string& tabla, const json& clave) const {
  // The column used to find a row depends on the table name.
  std::string nombreClave = (tabla == "kit" || tabla == "datos") ? "user_id" : "id";
  for (const json& f : tablas_->leer(tabla))
    if (f.contains(nombreClave) && f[nombreClave] == clave) return f;
  return std::nullopt;
}

// Same error handling as insertar: printed, then an empty array.
json NubeSim::cambiar(const std::string& tabla, const std::string& consulta, const json& cambios) {
  auto r = tablas_->cambiar(tabla, consulta, cambios);
  if (!r.ok()) {
    std::fprintf(stderr, "nube simulada: no se pudo cambiar %s: %s\n", tabla.c_str(),
                 r.error().c_str());
    return json::array();
  }
  return r.valor();
}

void NubeSim::crearBalde(const std::string& bucket) {
  {
    std::lock_guard<std::mutex> l(mu_);
    baldes_.insert(bucket);
  }
  guardar();
}

// Creates the bucket if needed and replaces any object at that path; the owner is left empty.
void NubeSim::ponerArchivo(const std::string& bucket, const std::string& ruta, std::string bytes,
                           const std::string& tipo) {
  {
    std::lock_guard<std::mutex> l(mu_);
    baldes_.insert(bucket);
    if (!op_.carpeta.empty())
      escribirArchivo(op_.carpeta + "/objetos/" + md5hex(bucket + "/" + ruta), bytes);
    Archivo a;
    a.bytes = std::move(bytes);
    a.tipo = tipo;
    a.cacheControl = "max-age=3600";
    objetos_[bucket][ruta] = std::move(a);
  }
  guardar();
}

// The object is streamed from rutaLocal when read. Nothing is saved here, and since no copy goes
// into the objects folder, cargar would skip it.
void NubeSim::ponerArchivoLocal(const std::string& bucket, const std::string& ruta,
                                const std::string& rutaLocal) {
  std::lock_guard<std::mutex> l(mu_);
  baldes_.insert(bucket);
  Archivo a;
  a.local = rutaLocal;
  a.tipo = "application/octet-stream";
  a.cacheControl = "max-age=3600";
  objetos_[bucket][ruta] = std::move(a);
}

// Sets the byte offset at which downloads of the object stop; a missing bucket or object is
// ignored, and a negative offset means no cut.
void NubeSim::cortarArchivo(const std::string& bucket, const std::string& ruta, int64_t tras) {
  std::lock_guard<std::mutex> l(mu_);
  auto b = objetos_.find(bucket);
  if (b == objetos_.end()) return;
  auto it = b->second.find(ruta);
  if (it != b->second.end()) it->second.cortarEn = tras;
}

std::optional<Archivo> NubeSim::archivo(const std::string& bucket, const std::string& ruta) const {
  std::lock_guard<std::mutex> l(mu_);
  auto b = objetos_.find(bucket);
  if (b == objetos_.end()) return std::nullopt;
  auto o = b->second.find(ruta);
  if (o == b->second.end()) return std::nullopt;
  return o->second;
}

std::vector<std::string> NubeSim::archivos(const std::string& bucket) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> r;
  auto b = objetos_.find(bucket);
  if (b != objetos_.end())
    for (const auto& [k, v] : b->second) r.push_back(k);
  return r;
}

// Returns a copy, so callers can read it without holding the lock.
std::vector<PeticionNube> NubeSim::peticiones() const {
  std::lock_guard<std::mutex> l(mu_);
  return peticiones_;
}

// Numbering keeps going, so n stays unique; requests still in progress then find no entry to
// update.
void NubeSim::olvidarPeticiones() {
  std::lock_guard<std::mutex> l(mu_);
  peticiones_.clear();
}

// Checks the predicate at once and again after each notify from a new request or status update,
// returning the first match in log order or nullopt on timeout. pred runs under mu_ and must not
// call methods that lock it.
std::optional<PeticionNube> NubeSim::esperarPeticion(
    const std::function<bool(const PeticionNube&)>& pred, int64_t plazoMs) {
  std::unique_lock<std::mutex> l(mu_);
  std::optional<PeticionNube> hallada;
  cv_.wait_for(l, std::chrono::milliseconds(plazoMs), [&] {
    for (const PeticionNube& p : peticiones_) {
      if (pred(p)) {
        hallada = p;
        return true;
      }
    }
    return false;
  });
  return hallada;
}

// pred runs under mu_, as in esperarPeticion.
int NubeSim::contar(const std::function<bool(const PeticionNube&)>& pred) const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(std::count_if(peticiones_.begin(), peticiones_.end(), pred));
}

// Appended, so rules added earlier are matched first.
void NubeSim::agregarFalla(Falla f) {
  std::lock_guard<std::mutex> l(mu_);
  fallas_.push_back(std::move(f));
}

void NubeSim::quitarFallas() {
  std::lock_guard<std::mutex> l(mu_);
  fallas_.clear();
}

// ---------------------------------------------------------------- disco

void NubeSim::guardar() {
  if (op_.carpeta.empty()) return;
  std::lock_guard<std::mutex> g(guardarMu_);
  json e;
  {
    std::lock_guard<std::mutex> l(mu_);
    e["secreto"] = secreto_;
    e["emitidaEn"] = emitidaEn_;
    json us = json::array();
    for (const std::string& id : ordenUsuarios_) {
      const UsuarioInt& u = *usuarios_[id];
      us.push_back({{"id", u.id},
                    {"email", u.email},
                    {"sal", u.sal},
                    {"hash", u.hash},
                    {"creado", u.creado}});
    }
    e["usuarios"] = us;
    json ses = json::array();
    for (const auto& [id, s] : sesiones_)
      ses.push_back({{"id", s->id}, {"userId", s->userId}, {"actual", s->actual}});
    e["sesiones"] = ses;
    json ren = json::array();
    for (const auto& [f, r] : renovaciones_)
      ren.push_back({{"ficha", r->ficha},
                     {"sesionId", r->sesionId},
                     {"revocada", r->revocada},
                     {"revocadaEn", r->revocadaEn}});
    e["renovaciones"] = ren;
    e["baldes"] = baldes_;
    json objs = json::object();
    for (const auto& [b, m] : objetos_)
      for (const auto& [k, a] : m)
        objs[b][k] = {{"tipo", a.tipo}, {"dueno", a.dueno}, {"cacheControl", a.cacheControl}};
    e["objetos"] = objs;
  }
  // The tables are dumped after mu_ is released.
  e["tablas"] = tablas_->volcar();
  escribirArchivo(op_.carpeta + "/estado.json", texto(e));
}

// Runs from the constructor before the server starts, adding into the existing containers. A
// missing file leaves everything empty silently; an entry lacking a required field throws, keeping
// what was loaded up to that point.
void NubeSim::cargar() {
  std::string datos;
  if (!leerArchivo(op_.carpeta + "/estado.json", datos)) return;
  json e = json::parse(datos, nullptr, false);
  if (!e.is_object()) {
    std::fprintf(stderr, "nube simulada: %s/estado.json no se pudo leer; se empieza vacía\n",
                 op_.carpeta.c_str());
    return;
  }
  std::lock_guard<std::mutex> l(mu_);
  try {
    // Without a saved secret the random one from the constructor stays.
    secreto_ = e.value("secreto", secreto_);
    emitidaEn_ = e.value("emitidaEn", emitidaEn_);
    const json usuarios = e.value("usuarios", json::array());
    for (const json& u : usuarios) {
      auto x = std::make_unique<UsuarioInt>();
      x->id = u.at("id");
      x->email = u.at("email");
      x->sal = u.at("sal");
      x->hash = u.at("hash");
      x->creado = u.value("creado", "");
      ordenUsuarios_.push_back(x->id);
      usuarios_[x->id] = std::move(x);
    }
    const json sesiones = e.value("sesiones", json::array());
    for (const json& s : sesiones) {
      auto x = std::make_unique<Sesion>();
      x->id = s.at("id");
      x->userId = s.at("userId");
      x->actual = s.at("actual");
      sesiones_[x->id] = std::move(x);
    }
    const json renovaciones = e.value("renovaciones", json::array());
    for (const json& r : renovaciones) {
      auto x = std::make_unique<Renovacion>();
      x->ficha = r.at("ficha");
      x->sesionId = r.at("sesionId");
      x->revocada = r.value("revocada", false);
      x->revocadaEn = r.value("revocadaEn", int64_t{0});
      renovaciones_[x->ficha] = std::move(x);
    }
    const json baldes = e.value("baldes", json::array());
    for (const json& b : baldes)
      if (b.is_string()) baldes_.insert(b.get<std::string>());
    const json objetos = e.value("objetos", json::object());
    for (const auto& [b, m] : objetos.items()) {
      for (const auto& [k, a] : m.items()) {
        Archivo x;
        // Objects whose file cannot be read are skipped.
        if (!leerArchivo(op_.carpeta + "/objetos/" + md5hex(b + "/" + k), x.bytes)) continue;
        x.tipo = a.value("tipo", "application/octet-stream");
        x.dueno = a.value("dueno", "");
        x.cacheControl = a.value("cacheControl", "max-age=3600");
        objetos_[b][k] = std::move(x);
      }
    }
  } catch (const json::exception& ex) {
    std::fprintf(stderr,
                 "nube simulada: estado.json tiene datos raros (%s); se carga lo que se pudo\n",
                 ex.what());
  }
  // Tables load even after a partial failure above; e is known to be an object at this point.
  tablas_->cargar(e.value("tablas", json::object()));
}

}  // namespace sim
