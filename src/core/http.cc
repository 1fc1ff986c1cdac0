#include "core/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/archivos.h"
#include "core/temporal.h"

namespace {

void iniciarCurl() {
  static std::once_flag una;
  std::call_once(una, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lo que llevan los callbacks de libcurl. Nada de lo que hacen puede lanzar hacia el código C:
// una excepción se vuelve un conteo corto, que corta la transferencia.
struct Recepcion {
  std::string* cuerpo;
  std::map<std::string, std::vector<std::string>>* cabeceras;
  int64_t maxCuerpo;
  int64_t bytesCabeceras = 0;
  bool grande = false;
  bool sinMemoria = false;
};

size_t alCuerpo(char* p, size_t t, size_t n, void* u) {
  auto* rx = static_cast<Recepcion*>(u);
  const size_t largo = t * n;
  if (static_cast<int64_t>(rx->cuerpo->size()) + static_cast<int64_t>(largo) > rx->maxCuerpo) {
    rx->grande = true;
    return 0;
  }
  try {
    rx->cuerpo->append(p, largo);
  } catch (...) {
    rx->sinMemoria = true;
    return 0;
  }
  return largo;
}

constexpr size_t kBloqueArchivo = size_t{256} << 10;

// Lo recibido va al archivo (o a recibir) si la respuesta es 2xx; si no, a body (la frase de
// error).
struct Destino {
  CURL* c = nullptr;
  int fd = -1;
  const std::function<int(std::string_view)>* recibir = nullptr;
  int error = 0;
  Recepcion* rx = nullptr;
};

size_t alArchivo(char* p, size_t t, size_t n, void* u) {
  auto* d = static_cast<Destino*>(u);
  long status = 0;
  curl_easy_getinfo(d->c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return alCuerpo(p, t, n, d->rx);
  const std::string_view trozo(p, t * n);
  int e = 0;
  if (d->recibir != nullptr) {
    try {
      e = (*d->recibir)(trozo);
    } catch (...) {
      e = ENOMEM;
    }
  } else {
    e = escribirTodo(d->fd, trozo);
  }
  if (e != 0) {
    d->error = e;
    return 0;  // curl corta con CURLE_WRITE_ERROR
  }
  return t * n;
}

// Las tres partes del cuerpo en orden; el archivo se lee en bloques a medida que curl pide.
struct Fuente {
  const CuerpoArchivo* c = nullptr;
  int fd = -1;
  int64_t tamArchivo = 0;
  int64_t pos = 0;  // sobre antes + archivo + despues
  int error = 0;
};

size_t alLeer(char* buf, size_t t, size_t n, void* u) {
  auto* f = static_cast<Fuente*>(u);
  const size_t pedido = t * n;
  const int64_t a = static_cast<int64_t>(f->c->antes.size());
  if (f->pos < a) {
    const size_t k = std::min<size_t>(pedido, static_cast<size_t>(a - f->pos));
    std::memcpy(buf, f->c->antes.data() + f->pos, k);
    f->pos += static_cast<int64_t>(k);
    return k;
  }
  if (f->pos < a + f->tamArchivo) {
    const size_t k = std::min<size_t>(pedido, static_cast<size_t>(a + f->tamArchivo - f->pos));
    for (;;) {
      ssize_t r = ::pread(f->fd, buf, k, f->pos - a);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // Un archivo que se achicó mientras se mandaba también es un fallo.
        f->error = r < 0 ? errno : EIO;
        return CURL_READFUNC_ABORT;
      }
      f->pos += r;
      return static_cast<size_t>(r);
    }
  }
  const int64_t d = f->pos - a - f->tamArchivo;
  const size_t k = std::min<size_t>(pedido, f->c->despues.size() - static_cast<size_t>(d));
  std::memcpy(buf, f->c->despues.data() + d, k);
  f->pos += static_cast<int64_t>(k);
  return k;
}

// curl vuelve al principio para repetir el cuerpo (una redirección, un desafío de autenticación).
int alBuscar(void* u, curl_off_t desde, int origen) {
  auto* f = static_cast<Fuente*>(u);
  if (origen != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  f->pos = desde;
  return CURL_SEEKFUNC_OK;
}

void guardarEncabezado(std::map<std::string, std::vector<std::string>>& h,
                       const std::string& linea) {
  if (linea.rfind("HTTP/", 0) == 0) {
    h.clear();  // una respuesta nueva (tras un 100 Continue o una redirección)
    return;
  }
  size_t dos = linea.find(':');
  if (dos == std::string::npos) return;
  std::string nombre = nombreCanonico(linea.substr(0, dos));
  std::string valor = linea.substr(dos + 1);
  while (!valor.empty() && (valor.front() == ' ' || valor.front() == '\t')) valor.erase(0, 1);
  while (!valor.empty() && (valor.back() == '\r' || valor.back() == '\n' || valor.back() == ' '))
    valor.pop_back();
  h[nombre].push_back(valor);
}

size_t alEncabezado(char* p, size_t t, size_t n, void* u) {
  auto* rx = static_cast<Recepcion*>(u);
  const size_t largo = t * n;
  // Se cuentan las de todas las respuestas (redirecciones incluidas): un servidor que manda
  // cabeceras sin fin no llena la memoria.
  rx->bytesCabeceras += static_cast<int64_t>(largo);
  if (rx->bytesCabeceras > kCabecerasMax) {
    rx->grande = true;
    return 0;
  }
  try {
    guardarEncabezado(*rx->cabeceras, std::string(p, largo));
  } catch (...) {
    rx->sinMemoria = true;
    return 0;
  }
  return largo;
}

std::string textoTope(int64_t bytes) {
  if (bytes >= (int64_t{1} << 20) && bytes % (int64_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Una transferencia de libcurl con todo lo que sus callbacks apuntan. No se mueve mientras curl
// la usa (los callbacks guardan punteros a sus campos): vive en el montón o en la pila de quien
// llama hasta `terminar`.
struct Transferencia {
  explicit Transferencia(PeticionHttp pet)
      : p(std::move(pet)), rx{&r.body, &r.header, p.maxCuerpo} {}
  ~Transferencia() {
    if (destino.fd >= 0) ::close(destino.fd);
    if (fuente.fd >= 0) ::close(fuente.fd);
    if (cab != nullptr) curl_slist_free_all(cab);
    if (c != nullptr) curl_easy_cleanup(c);
  }
  Transferencia(const Transferencia&) = delete;
  Transferencia& operator=(const Transferencia&) = delete;

  // Arma el handle; false (con r.error) si no se pudo abrir un archivo o crear el handle.
  bool preparar(const OpcionesHttp& opciones, CURLSH* share);
  // Llena r con el resultado de la transferencia y suelta los archivos.
  void terminar(CURLcode rc);

  const PeticionHttp p;
  RespuestaHttp r;
  Recepcion rx;
  CURL* c = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Fuente fuente;
  Destino destino;
  curl_slist* cab = nullptr;
};

bool Transferencia::preparar(const OpcionesHttp& opciones, CURLSH* share) {
  c = curl_easy_init();
  if (c == nullptr) {
    r.error = "no se pudo preparar la conexión";
    return false;
  }
  if (share != nullptr) curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_PRIVATE, this);
  curl_easy_setopt(c, CURLOPT_URL, p.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(p.limiteMs > 0 ? p.limiteMs : 15000));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (!opciones.proxyDelEntorno) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!opciones.verificarTls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (p.metodo == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (p.metodo == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, p.metodo.c_str());
  }
  if (p.archivo) {
    fuente.c = &*p.archivo;
    fuente.fd = ::open(p.archivo->ruta.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fuente.fd < 0 || ::fstat(fuente.fd, &st) != 0) {
      r.errnoDisco = errno;
      r.error = "no se pudo leer " + p.archivo->ruta + ": " + textoErrno(errno);
      return false;
    }
    fuente.tamArchivo = st.st_size;
    const curl_off_t total = static_cast<curl_off_t>(p.archivo->antes.size()) + fuente.tamArchivo +
                             static_cast<curl_off_t>(p.archivo->despues.size());
    if (p.metodo == "PUT") {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, total);
    } else {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, total);
    }
    curl_easy_setopt(c, CURLOPT_READFUNCTION, alLeer);
    curl_easy_setopt(c, CURLOPT_READDATA, &fuente);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, alBuscar);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &fuente);
  } else if (p.cuerpo) {
    if (p.metodo == "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, p.cuerpo->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.cuerpo->size()));
  }
  bool conTipo = false;
  for (const auto& [k, v] : p.cabeceras) {
    std::string l = nombreCanonico(k) + ": " + v;
    if (v.empty()) l = nombreCanonico(k) + ";";  // así curl manda la cabecera vacía
    if (nombreCanonico(k) == "Content-Type") conTipo = true;
    cab = curl_slist_append(cab, l.c_str());
  }
  // curl pondría su propio tipo a un cuerpo; sin tipo pedido no se manda ninguno.
  if ((p.cuerpo || p.archivo) && !conTipo) cab = curl_slist_append(cab, "Content-Type:");
  cab = curl_slist_append(cab, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, cab);
  // Un archivo de trabajo llega en bloques grandes: menos llamadas por gigabyte.
  if (!p.guardarEn.empty() || p.recibir)
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kBloqueArchivo));
  if (p.recibir) {
    destino.c = c;
    destino.rx = &rx;
    destino.recibir = &p.recibir;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, alArchivo);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &destino);
  } else if (!p.guardarEn.empty()) {
    destino.c = c;
    destino.rx = &rx;
    destino.fd = ::open(p.guardarEn.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (destino.fd < 0) {
      r.errnoDisco = errno;
      r.error = "no se pudo escribir en " + p.guardarEn + ": " + textoErrno(errno);
      return false;
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, alArchivo);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &destino);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, alCuerpo);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &rx);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, alEncabezado);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &rx);
  return true;
}

void Transferencia::terminar(CURLcode rc) {
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    r.ok = true;
    r.status = static_cast<int>(status);
  } else {
    r.tiempo = rc == CURLE_OPERATION_TIMEDOUT;
    long so = 0;
    if (curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &so) == CURLE_OK) r.errnoSO = static_cast<int>(so);
    long status = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
      r.status = static_cast<int>(status);
    r.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_PARTIAL_FILE) r.error = "la conexión se cortó antes de recibir todo";
    r.grande = rx.grande;
    if (rx.grande) {
      r.error = rx.bytesCabeceras > kCabecerasMax
                    ? "las cabeceras de la respuesta pasan de " + textoTope(kCabecerasMax)
                    : "la respuesta pasa de " + textoTope(p.maxCuerpo);
    } else if (rx.sinMemoria) {
      r.error = "no hubo memoria para la respuesta";
    } else if (destino.error != 0) {
      r.errnoDisco = destino.error;
      r.error = (p.recibir ? std::string("no se pudo guardar lo recibido")
                           : "no se pudo escribir en " + p.guardarEn) +
                ": " + textoErrno(destino.error);
    } else if (fuente.error != 0) {
      r.errnoDisco = fuente.error;
      r.error = "no se pudo leer " + p.archivo->ruta + ": " + textoErrno(fuente.error);
    }
    // Lo leído de una respuesta cortada por el tope no se usa: se suelta ya.
    if (rx.grande || rx.sinMemoria) std::string().swap(r.body);
  }
  // Lo escrito llega al disco antes de darlo por bajado: un disco lleno puede aparecer al cerrar.
  if (destino.fd >= 0) {
    const int e = ::close(destino.fd);
    const int errnoCierre = errno;
    destino.fd = -1;
    if (e != 0 && r.ok) {
      r.ok = false;
      r.errnoDisco = errnoCierre;
      r.error = "no se pudo escribir en " + p.guardarEn + ": " + textoErrno(errnoCierre);
    }
  }
  if (fuente.fd >= 0) {
    ::close(fuente.fd);
    fuente.fd = -1;
  }
}

}  // namespace

// Entre hilos se comparten solo el caché de DNS y las sesiones TLS. Compartir el de conexiones
// (CURL_LOCK_DATA_CONNECT) no es seguro entre hilos en libcurl, aunque tenga locks: con cientos
// de consultas a la vez corrompía el montón. Cada petición sincrónica usa su propia conexión; las
// consultas de estado, que son las que se repiten, reusan las suyas en el BucleHttp.
struct ClienteHttp::Transporte {
  CURLSH* share = nullptr;
  std::mutex mus[CURL_LOCK_DATA_LAST];

  static void bloquear(CURL*, curl_lock_data d, curl_lock_access, void* u) {
    static_cast<Transporte*>(u)->mus[d].lock();
  }
  static void soltar(CURL*, curl_lock_data d, void* u) {
    static_cast<Transporte*>(u)->mus[d].unlock();
  }
};

ClienteHttp::ClienteHttp(OpcionesHttp opciones)
    : opciones_(opciones), t_(std::make_unique<Transporte>()) {
  iniciarCurl();
  t_->share = curl_share_init();
  curl_share_setopt(t_->share, CURLSHOPT_LOCKFUNC, &Transporte::bloquear);
  curl_share_setopt(t_->share, CURLSHOPT_UNLOCKFUNC, &Transporte::soltar);
  curl_share_setopt(t_->share, CURLSHOPT_USERDATA, t_.get());
  curl_share_setopt(t_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(t_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ClienteHttp::~ClienteHttp() { curl_share_cleanup(t_->share); }

RespuestaHttp ClienteHttp::hacer(const PeticionHttp& p) const {
  Transferencia t(p);
  if (t.preparar(opciones_, t_->share)) t.terminar(curl_easy_perform(t.c));
  return std::move(t.r);
}

// --- BucleHttp ---

struct BucleHttp::Estado {
  struct Pendiente {
    std::unique_ptr<Transferencia> t;
    Listo listo;
  };

  OpcionesHttp opciones;
  CURLM* multi = nullptr;
  std::thread hilo;

  std::mutex mu;
  std::deque<Pendiente> nuevas;  // protegido por mu
  bool parar = false;            // protegido por mu
  std::atomic<int64_t> enVuelo{0};

  // Solo del hilo del bucle.
  std::map<CURL*, Pendiente> activas;

  static void avisar(Pendiente& pe) {
    RespuestaHttp r = std::move(pe.t->r);
    pe.t.reset();
    try {
      pe.listo(std::move(r));
    } catch (...) {
      // Quien escucha no puede tumbar el bucle de todas las demás.
    }
  }

  void correr() {
    for (;;) {
      std::deque<Pendiente> tomar;
      bool cerrar;
      {
        std::lock_guard<std::mutex> g(mu);
        tomar.swap(nuevas);
        cerrar = parar;
      }
      for (Pendiente& pe : tomar) {
        if (cerrar || !pe.t->preparar(opciones, nullptr)) {
          if (cerrar) pe.t->r.error = "el cliente HTTP se cerró";
          avisar(pe);
          --enVuelo;
          continue;
        }
        CURL* c = pe.t->c;
        curl_multi_add_handle(multi, c);
        activas.emplace(c, std::move(pe));
      }
      if (cerrar) break;
      int corriendo = 0;
      curl_multi_perform(multi, &corriendo);
      int quedan = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &quedan)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* c = m->easy_handle;
        const CURLcode rc = m->data.result;
        curl_multi_remove_handle(multi, c);
        auto it = activas.find(c);
        if (it == activas.end()) continue;
        Pendiente pe = std::move(it->second);
        activas.erase(it);
        pe.t->terminar(rc);
        avisar(pe);
        --enVuelo;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& [c, pe] : activas) {
      curl_multi_remove_handle(multi, c);
      pe.t->terminar(CURLE_ABORTED_BY_CALLBACK);
      pe.t->r.error = "el cliente HTTP se cerró";
      avisar(pe);
      --enVuelo;
    }
    activas.clear();
  }
};

BucleHttp::BucleHttp(OpcionesHttp opciones, int64_t maxConexiones)
    : e_(std::make_unique<Estado>()) {
  iniciarCurl();
  e_->opciones = opciones;
  e_->multi = curl_multi_init();
  // Las conexiones ociosas que se guardan para reusar: una por impresora hasta este tope.
  curl_multi_setopt(e_->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(maxConexiones));
  e_->hilo = std::thread([e = e_.get()] { e->correr(); });
}

BucleHttp::~BucleHttp() {
  {
    std::lock_guard<std::mutex> g(e_->mu);
    e_->parar = true;
  }
  curl_multi_wakeup(e_->multi);
  e_->hilo.join();
  curl_multi_cleanup(e_->multi);
}

void BucleHttp::enviar(PeticionHttp p, Listo listo) {
  Estado::Pendiente pe{std::make_unique<Transferencia>(std::move(p)), std::move(listo)};
  ++e_->enVuelo;
  {
    std::lock_guard<std::mutex> g(e_->mu);
    if (!e_->parar) {
      e_->nuevas.push_back(std::move(pe));
      pe.t = nullptr;
    }
  }
  if (pe.t) {
    pe.t->r.error = "el cliente HTTP se cerró";
    Estado::avisar(pe);
    --e_->enVuelo;
    return;
  }
  curl_multi_wakeup(e_->multi);
}

int64_t BucleHttp::enVuelo() const { return e_->enVuelo.load(); }

std::string RespuestaHttp::cabecera(const std::string& nombre) const {
  auto it = header.find(nombreCanonico(nombre));
  if (it == header.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string nombreCanonico(const std::string& nombre) {
  std::string s = nombre;
  bool inicio = true;
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(inicio ? std::toupper(u) : std::tolower(u));
    inicio = c == '-';
  }
  return s;
}

std::string hostDeURL(const std::string& url) {
  size_t esquema = url.find("://");
  if (esquema == std::string::npos) return "";
  size_t inicio = esquema + 3;
  size_t fin = url.find_first_of("/?#", inicio);
  std::string autoridad =
      url.substr(inicio, fin == std::string::npos ? std::string::npos : fin - inicio);
  size_t arroba = autoridad.rfind('@');
  if (arroba != std::string::npos) autoridad = autoridad.substr(arroba + 1);
  return autoridad;
}

namespace {
bool sinEscape(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}
std::string escapar(const std::string& s, bool espacioMas) {
  static const char* d = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (sinEscape(c)) {
      r += static_cast<char>(c);
    } else if (c == ' ' && espacioMas) {
      r += '+';
    } else {
      r += '%';
      r += d[c >> 4];
      r += d[c & 15];
    }
  }
  return r;
}
}  // namespace

std::string escaparConsulta(const std::string& s) { return escapar(s, true); }

std::string escaparSegmento(const std::string& s) {
  // Como un segmento de ruta: además de lo no reservado quedan $&+:=@ (y ni "/" ni ";").
  static const char* d = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (sinEscape(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += d[c >> 4];
      r += d[c & 15];
    }
  }
  return r;
}
