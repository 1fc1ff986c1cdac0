#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace {

void iniciarCurl() {
  static std::once_flag una;
  std::call_once(una, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Cuerpo {
  std::string* destino;
  int64_t tope;  // 0: sin tope
  bool* excedido;
};

size_t alCuerpo(char* p, size_t t, size_t n, void* u) {
  auto* c = static_cast<Cuerpo*>(u);
  if (c->tope > 0 && static_cast<int64_t>(c->destino->size() + t * n) > c->tope) {
    *c->excedido = true;
    return 0;  // curl corta con CURLE_WRITE_ERROR
  }
  c->destino->append(p, t * n);
  return t * n;
}

size_t alEncabezado(char* p, size_t t, size_t n, void* u) {
  auto* h = static_cast<std::map<std::string, std::vector<std::string>>*>(u);
  std::string linea(p, t * n);
  if (linea.rfind("HTTP/", 0) == 0) {
    h->clear();  // una respuesta nueva (tras un 100 Continue o una redirección)
    return t * n;
  }
  size_t dos = linea.find(':');
  if (dos == std::string::npos) return t * n;
  std::string nombre = nombreCanonico(linea.substr(0, dos));
  std::string valor = linea.substr(dos + 1);
  while (!valor.empty() && (valor.front() == ' ' || valor.front() == '\t')) valor.erase(0, 1);
  while (!valor.empty() && (valor.back() == '\r' || valor.back() == '\n' || valor.back() == ' '))
    valor.pop_back();
  (*h)[nombre].push_back(valor);
  return t * n;
}

}  // namespace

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
  curl_share_setopt(t_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(t_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(t_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ClienteHttp::~ClienteHttp() { curl_share_cleanup(t_->share); }

RespuestaHttp ClienteHttp::hacer(const PeticionHttp& p) const {
  RespuestaHttp r;
  CURL* c = curl_easy_init();
  if (c == nullptr) {
    r.error = "no se pudo preparar la conexión";
    return r;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_SHARE, t_->share);
  curl_easy_setopt(c, CURLOPT_URL, p.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(p.limiteMs > 0 ? p.limiteMs : 15000));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (!opciones_.proxyDelEntorno) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!opciones_.verificarTls) {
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
  if (p.cuerpo) {
    if (p.metodo == "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, p.cuerpo->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.cuerpo->size()));
  }
  curl_slist* cab = nullptr;
  bool conTipo = false;
  for (const auto& [k, v] : p.cabeceras) {
    std::string l = nombreCanonico(k) + ": " + v;
    if (v.empty()) l = nombreCanonico(k) + ";";  // así curl manda la cabecera vacía
    if (nombreCanonico(k) == "Content-Type") conTipo = true;
    cab = curl_slist_append(cab, l.c_str());
  }
  // curl pondría su propio tipo a un cuerpo; sin tipo pedido no se manda ninguno.
  if (p.cuerpo && !conTipo) cab = curl_slist_append(cab, "Content-Type:");
  cab = curl_slist_append(cab, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, cab);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, alCuerpo);
  Cuerpo cuerpo{&r.body, p.maxCuerpo, &r.excedido};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &cuerpo);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, alEncabezado);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.header);

  CURLcode rc = curl_easy_perform(c);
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
  }
  curl_slist_free_all(cab);
  curl_easy_cleanup(c);
  return r;
}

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
