/*
 * Helpers for local test peers. They create a self-signed certificate, write an OpenSSL config
 * that pins TLS 1.2, find free loopback ports and wait for a listener to accept. Sesion wraps one
 * accepted TLS connection for blocking reads and writes. ServidorTls accepts on its own thread and
 * runs each handshake and handler on a separate thread. Servicio spawns a program in its own
 * process group and kills that group on destruction; Mosquitto and Vsftpd write their configs,
 * launch their daemons through it, and set listo_ only when the port answers.
 */
#include "sim/bambu/pares.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace sim {

namespace {

// Truncates any existing file, and the mode is applied again to files that already existed.
void escribirArchivo(const std::string& ruta, const std::string& texto, mode_t modo = 0600) {
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f << texto;
  f.close();
  ::chmod(ruta.c_str(), modo);
}

// largo is set to the size of the specific address struct so bind and connect receive the right
// length; port 0 lets the kernel choose one.
sockaddr_storage loopback(bool ipv6, int puerto, socklen_t& largo) {
  sockaddr_storage s{};
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(puerto));
    largo = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(puerto));
    largo = sizeof *a;
  }
  return s;
}

// El puente ignora SIGPIPE desde main; un proceso de pruebas con estos pares también: si no, la
// escritura a una conexión que el otro lado cortó mata el proceso entero.
void ignorarSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace

// Each call makes a new P-256 key and a self-signed certificate, with issuer equal to subject,
// valid from one hour ago for 30 days. Both PEM files in carpeta are overwritten, and the key file
// is restricted to 0600.
Certificado crearCertificado(const std::string& carpeta) {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, k);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("impresora-simulada"), -1, -1,
                             0);
  X509_set_issuer_name(x, n);
  X509_sign(x, k, EVP_sha256());
  Certificado c{carpeta + "/cert.pem", carpeta + "/clave.pem"};
  FILE* f = std::fopen(c.cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(c.clave.c_str(), "w");
  PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  ::chmod(c.clave.c_str(), 0600);
  X509_free(x);
  EVP_PKEY_free(k);
  return c;
}

// The file takes effect only through OPENSSL_CONF in the spawned daemons, where it sets both the
// minimum and maximum protocol to TLS 1.2.
std::string confTls12(const std::string& carpeta) {
  const std::string ruta = carpeta + "/openssl-tls12.cnf";
  escribirArchivo(ruta,
                  "openssl_conf = default_conf\n"
                  "[default_conf]\nssl_conf = ssl_sect\n"
                  "[ssl_sect]\nsystem_default = system_default_sect\n"
                  "[system_default_sect]\nMinProtocol = TLSv1.2\nMaxProtocol = TLSv1.2\n",
                  0644);
  return ruta;
}

// Binds port 0, reads back the port the kernel assigned and closes the socket, so the port is not
// reserved for the caller afterwards.
int puertoLibre(bool ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t largo;
  sockaddr_storage s = loopback(ipv6, 0, largo);
  ::bind(fd, reinterpret_cast<sockaddr*>(&s), largo);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &largo);
  int p = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
  ::close(fd);
  return p;
}

// host only selects the address family, IPv6 when it contains ':'; the connection always goes to
// loopback. It retries every 50 ms, so a 10 s limit allows about 200 attempts.
bool esperarPuerto(const std::string& host, int puerto, std::chrono::milliseconds limite) {
  const bool ipv6 = host.find(':') != std::string::npos;
  auto hasta = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < hasta) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t largo;
    sockaddr_storage s = loopback(ipv6, puerto, largo);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&s), largo) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Loops until exactly n bytes arrive. On close or error it returns false, leaving s resized to n
// but only partly filled.
bool Sesion::leer(std::string& s, size_t n) {
  s.resize(n);
  size_t hecho = 0;
  while (hecho < n) {
    int r = SSL_read(ssl_, s.data() + hecho, static_cast<int>(n - hecho));
    if (r <= 0) return false;
    hecho += static_cast<size_t>(r);
  }
  return true;
}

// A single SSL_read that returns whatever came, up to n bytes, or an empty string on close or
// error.
std::string Sesion::leerAlgo(size_t n) {
  std::string s(n, '\0');
  int r = SSL_read(ssl_, s.data(), static_cast<int>(n));
  s.resize(r > 0 ? static_cast<size_t>(r) : 0);
  return s;
}

// Repeats SSL_write until every byte is sent, and returns false on the first failure.
bool Sesion::escribir(const std::string& s) {
  size_t hecho = 0;
  while (hecho < s.size()) {
    int r = SSL_write(ssl_, s.data() + hecho, static_cast<int>(s.size() - hecho));
    if (r <= 0) return false;
    hecho += static_cast<size_t>(r);
  }
  return true;
}

void Sesion::bufferRecepcion(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// True when the handshake resumed an earlier session instead of running a full one.
bool Sesion::retomada() const { return SSL_session_reused(ssl_) == 1; }

// Polls in 100 ms slices until limite. A peek returning 0 or an error means the peer closed.
// Pending data is read through TLS, so a close_notify or trailing bytes are drained until SSL_read
// fails.
void Sesion::esperarCierre(std::chrono::milliseconds limite) {
  pollfd p{fd_, POLLIN, 0};
  auto hasta = std::chrono::steady_clock::now() + limite;
  char b[256];
  while (std::chrono::steady_clock::now() < hasta) {
    if (::poll(&p, 1, 100) > 0 && ::recv(fd_, b, sizeof b, MSG_PEEK) <= 0) return;
    if (p.revents & POLLIN) {
      if (SSL_read(ssl_, b, sizeof b) <= 0) return;
    }
  }
}

// The server starts listening inside the constructor, so puerto() is valid as soon as construction
// ends.
ServidorTls::ServidorTls(const Certificado& cert, Atender atender, bool ipv6, bool maxTls12)
    : ctx_(SSL_CTX_new(TLS_server_method())), ipv6_(ipv6), atender_(std::move(atender)) {
  SSL_CTX_use_certificate_file(ctx_, cert.cert.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx_, cert.clave.c_str(), SSL_FILETYPE_PEM);
  if (maxTls12) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  escuchar();
}

// Shares the sibling's SSL_CTX and takes a reference, so each destructor's SSL_CTX_free stays
// balanced. Sharing the context also shares its session cache, which lets a client resume on this
// server a session made on the sibling.
ServidorTls::ServidorTls(ServidorTls& hermano, Atender atender)
    : ctx_(hermano.ctx_), ipv6_(hermano.ipv6_), atender_(std::move(atender)) {
  SSL_CTX_up_ref(ctx_);
  escuchar();
}

void ServidorTls::escuchar() {
  ignorarSigpipe();
  fd_ = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int uno = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  socklen_t largo;
  sockaddr_storage s = loopback(ipv6_, 0, largo);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&s), largo);
  ::listen(fd_, 16);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &largo);
  puerto_ = ipv6_ ? ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
  // The accept thread starts only after fd_ and puerto_ are set, since aceptar reads them.
  hilo_ = std::thread([this] { aceptar(); });
}

// The 100 ms poll timeout bounds how long a set fin_ goes unnoticed. Each accepted fd goes into
// abiertas_ and is closed only by the destructor. A failed handshake never reaches atender_.
void ServidorTls::aceptar() {
  while (!fin_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++conexiones_;
    std::lock_guard<std::mutex> l(mu_);
    abiertas_.push_back(c);
    hilos_.emplace_back([this, c] {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        Sesion s(ssl, c);
        atender_(s);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::shutdown(c, SHUT_RDWR);
    });
  }
}

// Stopping the accept loop first means hilos_ and abiertas_ stop growing. shutdown unblocks
// handlers stuck in SSL_read, and the fds are closed only after every handler has joined, so none
// of them sees its fd number reused.
ServidorTls::~ServidorTls() {
  fin_ = true;
  hilo_.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    for (int c : abiertas_) ::shutdown(c, SHUT_RDWR);
  }
  for (std::thread& t : hilos_) t.join();
  for (int c : abiertas_) ::close(c);
  ::close(fd_);
  SSL_CTX_free(ctx_);
}

// stdin comes from /dev/null, stdout is appended to log, and stderr is duplicated onto it. The
// child gets its own process group, an empty signal mask and default handlers for all signals,
// because a spawned child inherits the mask, and main blocks SIGINT and SIGTERM before creating
// services. The environment is only entorno. pid_ is -1 if the spawn fails.
Servicio::Servicio(const std::string& programa, const std::vector<std::string>& args,
                   const std::vector<std::string>& entorno, const std::string& log) {
  posix_spawn_file_actions_t acc;
  posix_spawn_file_actions_init(&acc);
  posix_spawn_file_actions_addopen(&acc, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acc, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&acc, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t ninguna, todas;
  sigemptyset(&ninguna);
  sigfillset(&todas);
  posix_spawnattr_setsigmask(&attr, &ninguna);
  posix_spawnattr_setsigdefault(&attr, &todas);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv{programa};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pa, pe;
  // posix_spawn needs non-const char pointers, so they point into local copies that stay alive
  // until the call returns.
  for (std::string& a : argv) pa.push_back(a.data());
  pa.push_back(nullptr);
  std::vector<std::string> env = entorno;
  for (std::string& e : env) pe.push_back(e.data());
  pe.push_back(nullptr);
  if (posix_spawn(&pid_, programa.c_str(), &acc, &attr, pa.data(), pe.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&acc);
  posix_spawnattr_destroy(&attr);
}

Servicio::~Servicio() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int st;
  ::waitpid(pid_, &st, 0);
}

Mosquitto::Mosquitto(const std::string& carpeta, const std::string& codigo, int puerto)
    : cert_(crearCertificado(carpeta)), puerto_(puerto > 0 ? puerto : puertoLibre()) {
  ignorarSigpipe();
  const std::string claves = carpeta + "/mosquitto.passwd";
  escribirArchivo(claves, "");
  // mosquitto_passwd arma el hash; su salida va al registro de la carpeta.
  const std::string orden = "mosquitto_passwd -c -b '" + claves + "' bblp '" + codigo + "' >>'" +
                            carpeta + "/mosquitto.log' 2>&1";
  if (std::system(orden.c_str()) != 0) return;
  const std::string conf = carpeta + "/mosquitto.conf";
  std::ostringstream c;
  c << "listener " << puerto_ << " 127.0.0.1\n"
    << "certfile " << cert_.cert << "\nkeyfile " << cert_.clave << "\n"
    << "allow_anonymous false\npassword_file " << claves << "\n"
    << "persistence false\nuser root\nlog_dest file " << carpeta << "/mosquitto.log\n";
  escribirArchivo(conf, c.str());
  proceso_ =
      std::make_unique<Servicio>("/usr/sbin/mosquitto", std::vector<std::string>{"-c", conf},
                                 std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                          "OPENSSL_CONF=" + confTls12(carpeta)},
                                 carpeta + "/mosquitto.salida");
  listo_ = proceso_->vivo() && esperarPuerto("127.0.0.1", puerto_, std::chrono::seconds(10));
}

// Needs effective uid 0. It creates bblp without a home directory if absent, points an existing
// user whose home is missing at /, and sets the password to codigo through chpasswd.
bool usuarioFtp(const std::string& codigo, std::string& error) {
  if (::geteuid() != 0) {
    error = "hace falta ser root para crear el usuario bblp";
    return false;
  }
  // vsftpd entra a la carpeta de inicio del usuario antes que a local_root: si no existe, la
  // sesión muere tras «OK LOGIN» con un "500 OOPS" en claro sobre el TLS. "/" siempre está.
  const std::string orden =
      "(id -u bblp >/dev/null 2>&1 || useradd -M -d / -s /bin/sh bblp) && "
      "([ -d \"$(getent passwd bblp | cut -d: -f6)\" ] || usermod -d / bblp) && "
      "echo 'bblp:" +
      codigo + "' | chpasswd";
  if (std::system(orden.c_str()) != 0) {
    error = "no se pudo crear el usuario bblp";
    return false;
  }
  return true;
}

// The passive range is pinned to one port found by puertoLibre. require_ssl_reuse makes the data
// connection resume the control session, and chroot confines the user to raiz. extra comes last,
// after the defaults. In IPv6 mode it listens only on ::1.
Vsftpd::Vsftpd(const std::string& carpeta, const std::string& raiz, bool ipv6,
               const std::string& extra)
    : carpeta_(carpeta), puerto_(puertoLibre(ipv6)) {
  ignorarSigpipe();
  Certificado cert = crearCertificado(carpeta);
  const std::string vacia = carpeta + "/vacia";
  ::mkdir(vacia.c_str(), 0755);
  const int pasv = puertoLibre(ipv6);
  std::ostringstream c;
  if (ipv6)
    c << "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1\n";
  else
    c << "listen=YES\nlisten_address=127.0.0.1\npasv_address=127.0.0.1\n";
  c << "listen_port=" << puerto_ << "\nbackground=NO\n"
    << "local_enable=YES\nwrite_enable=YES\nanonymous_enable=NO\n"
    << "chroot_local_user=YES\nallow_writeable_chroot=YES\nlocal_root=" << raiz << "\n"
    << "pasv_enable=YES\npasv_min_port=" << pasv << "\npasv_max_port=" << pasv << "\n"
    << "ssl_enable=YES\nimplicit_ssl=YES\nrequire_ssl_reuse=YES\nssl_ciphers=HIGH\n"
    << "force_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
    << "rsa_cert_file=" << cert.cert << "\nrsa_private_key_file=" << cert.clave << "\n"
    << "pam_service_name=vsftpd\nseccomp_sandbox=NO\nsecure_chroot_dir=" << vacia << "\n"
    << "xferlog_enable=YES\nvsftpd_log_file=" << carpeta << "/vsftpd.log\n"
    << "dual_log_enable=YES\nlog_ftp_protocol=YES\n"
    << "local_umask=077\n"
    << extra;
  const std::string conf = carpeta + "/vsftpd.conf";
  escribirArchivo(conf, c.str());
  proceso_ =
      std::make_unique<Servicio>("/usr/sbin/vsftpd", std::vector<std::string>{conf},
                                 std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                          "OPENSSL_CONF=" + confTls12(carpeta)},
                                 carpeta + "/vsftpd.salida");
  listo_ = proceso_->vivo() &&
           esperarPuerto(ipv6 ? "::1" : "127.0.0.1", puerto_, std::chrono::seconds(10));
}

// Returns the whole log as written so far, or an empty string when nothing can be read.
std::string Vsftpd::log() const {
  std::ifstream f(carpeta_ + "/vsftpd.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace sim
