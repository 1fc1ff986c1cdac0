#include "eject/expulsion.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>

#include "core/patrones.h"
#include "core/temporal.h"
#include "core/util.h"

namespace {

constexpr std::string_view kFinEjecutable = "; EXECUTABLE_BLOCK_END";

// Nivel de Deflate de las entradas reescritas: el de zlib por omisión. El 9 que usaría libzip
// tarda el doble por un 2 % menos de bytes, y la compu del taller es lenta.
constexpr int kNivelDeflate = 6;

// Lo retenido tras una marca pasa al disco cuando crece más que esto.
constexpr size_t kPendienteMax = size_t{4} << 20;
constexpr size_t kLineaMax = 4096;  // blancos que puede llevar una marca

}  // namespace

Insercion::Insercion(std::string bloque, Salida salida, std::string carpetaTmp)
    : bloque_(std::move(bloque)), salida_(std::move(salida)), carpeta_(std::move(carpetaTmp)) {}

Insercion::~Insercion() = default;

bool Insercion::poner(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && error_ == 0) {
    if (estado_ == kOtra) {
      // Solo una línea que empieza con ";" puede ser la marca: lo demás sale junto, en un tramo,
      // buscando ";" y no cada fin de línea (un G-code tiene millones de líneas y pocas empiezan
      // así). d[i] sigue una línea que ya empezó, así que un ";" en i no empieza línea.
      size_t j = i + 1;
      for (;;) {
        const void* pc = j < d.size() ? std::memchr(d.data() + j, ';', d.size() - j) : nullptr;
        if (pc == nullptr) {
          emitir(d.substr(i));
          // Lo que venga en el próximo trozo empieza una línea.
          if (d.back() == '\n') estado_ = kInicio;
          i = d.size();
          break;
        }
        const size_t k = static_cast<size_t>(static_cast<const char*>(pc) - d.data());
        if (d[k - 1] == '\n') {
          emitir(d.substr(i, k - i));
          i = k;
          estado_ = kInicio;
          break;
        }
        j = k + 1;
      }
      continue;
    }
    const char c = d[i];
    if (estado_ == kInicio) {
      linea_.clear();
      estado_ = kPrefijo;
    }
    if (estado_ == kPrefijo && c == kFinEjecutable[linea_.size()]) {
      linea_ += c;
      ++i;
      if (linea_.size() == kFinEjecutable.size()) estado_ = kBlancos;
    } else if (estado_ == kBlancos && c == '\n') {
      linea_ += c;
      ++i;
      marca();
      estado_ = kInicio;
    } else if (estado_ == kBlancos && (c == ' ' || c == '\t' || c == '\r') &&
               linea_.size() < kLineaMax) {
      linea_ += c;
      ++i;
    } else if (c == '\n') {
      // No es una marca y la línea termina aquí: la próxima puede serlo.
      linea_ += c;
      ++i;
      emitir(linea_);
      linea_.clear();
      estado_ = kInicio;
    } else {
      // No es una marca: la línea sigue como cualquier otra (c aún no se consumió).
      emitir(linea_);
      linea_.clear();
      estado_ = kOtra;
    }
  }
  return error_ == 0;
}

int Insercion::terminar() {
  if (estado_ == kBlancos) {
    marca();
  } else if (estado_ == kPrefijo) {
    emitir(linea_);
  }
  linea_.clear();
  posBloque_ = enviados_;
  enviar(bloque_);
  soltarPendiente();
  return error_;
}

void Insercion::enviar(std::string_view d) {
  if (error_ != 0 || d.empty()) return;
  if (!salida_(d)) {
    error_ = EIO;
    return;
  }
  enviados_ += static_cast<int64_t>(d.size());
}

void Insercion::emitir(std::string_view d) {
  if (!retener_) return enviar(d);
  pendiente_.append(d);
  if (pendiente_.size() <= kPendienteMax || carpeta_.empty()) return;
  if (desborde_.vacio()) {
    Resultado<ArchivoTemporal> a = ArchivoTemporal::crear(carpeta_, ".resto");
    if (!a.ok()) {
      error_ = errno != 0 ? errno : EIO;
      return;
    }
    desborde_ = std::move(a.valor());
    escritor_ = std::make_unique<Escritor>(desborde_.ruta());
  }
  if (!escritor_->escribir(pendiente_)) error_ = escritor_->error();
  pendiente_.clear();
}

// Lo retenido desde la marca anterior ya no va después del bloque.
void Insercion::marca() {
  soltarPendiente();
  retener_ = true;
  pendiente_ = linea_;
}

void Insercion::soltarPendiente() {
  if (escritor_) {
    if (int e = escritor_->cerrar(); e != 0 && error_ == 0) error_ = e;
    escritor_.reset();
    if (int e = recorrer(desborde_.ruta(),
                         [this](std::string_view d) {
                           enviar(d);
                           return error_ == 0;
                         });
        e != 0 && error_ == 0)
      error_ = e;
    desborde_.borrar();
  }
  enviar(pendiente_);
  pendiente_.clear();
}

namespace {

std::string motivoZip(int codigo) {
  switch (codigo) {
    case ZIP_ER_NOZIP:
      return "no es un archivo ZIP";
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
      return "el archivo ZIP está dañado o incompleto";
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
      return "los datos comprimidos están dañados";
    case ZIP_ER_COMPNOTSUPP:
      return "usa un método de compresión que no se conoce";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return "está cifrado";
    case ZIP_ER_MEMORY:
      return "no hay memoria suficiente";
    default: {
      zip_error_t e;
      zip_error_init_with_code(&e, codigo);
      std::string t = formato("error de libzip %d (%s)", codigo, zip_error_strerror(&e));
      zip_error_fini(&e);
      return t;
    }
  }
}

// Los códigos de libzip que dicen que el proyecto mismo está mal (no la memoria ni el disco).
bool esDano(int codigo) {
  return codigo == ZIP_ER_NOZIP || codigo == ZIP_ER_INCONS || codigo == ZIP_ER_EOF ||
         codigo == ZIP_ER_CRC || codigo == ZIP_ER_ZLIB;
}

std::string motivo(zip_t* za) {
  zip_error_t* e = zip_get_error(za);
  const int codigo = zip_error_code_zip(e);
  const int so = zip_error_code_system(e);
  // Lo que falló es el disco: se dice por qué, en palabras de aquí.
  if ((codigo == ZIP_ER_WRITE || codigo == ZIP_ER_READ) && so != 0)
    return (codigo == ZIP_ER_WRITE ? "no se pudo escribir: " : "no se pudo leer: ") +
           textoErrno(so);
  return motivoZip(codigo);
}

// El proyecto como fuente de libzip: se lee del archivo recibido y se escribe en otro nuevo. Así
// libzip copia las entradas sin cambios con sus datos comprimidos tal cual (con sus campos extra,
// fechas y atributos), en trozos, sin tener el proyecto en memoria.
struct Proyecto {
  int entrada = -1;
  zip_uint64_t tamEntrada = 0;
  zip_uint64_t pos = 0;  // de lectura
  int salida = -1;
  zip_uint64_t tamSalida = 0;
  zip_uint64_t posSalida = 0;
  zip_error_t error;
};

zip_int64_t fallaSistema(zip_error_t* e, int codigo) {
  zip_error_set(e, codigo, errno);
  return -1;
}

zip_int64_t fuenteProyecto(void* ud, void* datos, zip_uint64_t largo, zip_source_cmd_t cmd) {
  Proyecto* p = static_cast<Proyecto*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      p->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const zip_uint64_t n = std::min<zip_uint64_t>(largo, p->tamEntrada - p->pos);
      ssize_t k;
      do {
        k = ::pread(p->entrada, datos, static_cast<size_t>(n), static_cast<off_t>(p->pos));
      } while (k < 0 && errno == EINTR);
      if (k < 0) return fallaSistema(&p->error, ZIP_ER_READ);
      p->pos += static_cast<zip_uint64_t>(k);
      return k;
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, datos, largo, &p->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = p->tamEntrada;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&p->error, datos, largo);
    case ZIP_SOURCE_SEEK: {
      zip_int64_t n =
          zip_source_seek_compute_offset(p->pos, p->tamEntrada, datos, largo, &p->error);
      if (n < 0) return -1;
      p->pos = static_cast<zip_uint64_t>(n);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(p->pos);
    case ZIP_SOURCE_BEGIN_WRITE:
      if (::ftruncate(p->salida, 0) != 0) return fallaSistema(&p->error, ZIP_ER_WRITE);
      p->tamSalida = 0;
      p->posSalida = 0;
      return 0;
    case ZIP_SOURCE_WRITE: {
      // libzip vuelve atrás a completar cabeceras locales: se escribe donde está la posición.
      const char* d = static_cast<const char*>(datos);
      zip_uint64_t hecho = 0;
      while (hecho < largo) {
        ssize_t k = ::pwrite(p->salida, d + hecho, static_cast<size_t>(largo - hecho),
                             static_cast<off_t>(p->posSalida + hecho));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return fallaSistema(&p->error, ZIP_ER_WRITE);
        hecho += static_cast<zip_uint64_t>(k);
      }
      p->posSalida += largo;
      p->tamSalida = std::max(p->tamSalida, p->posSalida);
      return static_cast<zip_int64_t>(largo);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      zip_int64_t n =
          zip_source_seek_compute_offset(p->posSalida, p->tamSalida, datos, largo, &p->error);
      if (n < 0) return -1;
      p->posSalida = static_cast<zip_uint64_t>(n);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(p->posSalida);
    case ZIP_SOURCE_COMMIT_WRITE:
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      (void)::ftruncate(p->salida, 0);
      p->tamSalida = 0;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
          ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_COMMIT_WRITE,
          ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&p->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// El contenido nuevo de una entrada, ya comprimido (o guardado tal cual) en un archivo temporal,
// con su CRC, tamaños y suma MD5 calculados al pasar. Si va con Deflate se comprime aquí y libzip
// copia esos datos tal cual: así se elige el nivel (libzip 1.7.3 olvida el nivel cuando el
// método es el mismo que tenía la entrada y comprime con 9).
struct Reemplazo {
  Reemplazo() { zip_error_init(&error); }
  ~Reemplazo() {
    if (fd >= 0) ::close(fd);
    zip_error_fini(&error);
  }
  Reemplazo(const Reemplazo&) = delete;
  Reemplazo& operator=(const Reemplazo&) = delete;

  ArchivoTemporal archivo;
  bool desinflado = false;
  zip_uint64_t largo = 0;       // sin comprimir
  zip_uint64_t comprimido = 0;  // lo que ocupa el archivo
  zip_uint32_t crc = 0;
  std::string md5;  // en minúsculas
  int fd = -1;      // para leer el archivo mientras libzip escribe
  zip_uint64_t pos = 0;
  zip_error_t error;
};

// Lleva lo que recibe al archivo del reemplazo: Deflate crudo con el nivel por omisión de zlib, o
// tal cual; con su CRC-32 y su MD5.
class Compresor {
 public:
  Compresor(Reemplazo& r, bool desinflar) : r_(r), escritor_(r.archivo.ruta()) {
    r_.desinflado = desinflar;
    md5_ = EVP_MD_CTX_new();
    ok_ = md5_ != nullptr && EVP_DigestInit_ex(md5_, EVP_md5(), nullptr) == 1;
    crc_ = crc32(0, nullptr, 0);
    if (desinflar)
      ok_ = ok_ &&
            deflateInit2(&z_, kNivelDeflate, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    iniciado_ = desinflar && ok_;
  }
  ~Compresor() {
    if (iniciado_) deflateEnd(&z_);
    EVP_MD_CTX_free(md5_);
  }
  Compresor(const Compresor&) = delete;
  Compresor& operator=(const Compresor&) = delete;

  bool poner(std::string_view d) {
    if (!ok_) return false;
    EVP_DigestUpdate(md5_, d.data(), d.size());
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size()));
    r_.largo += d.size();
    if (!r_.desinflado) return ok_ = escritor_.escribir(d);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.data()));
    z_.avail_in = static_cast<uInt>(d.size());
    return ok_ = desinflar(Z_NO_FLUSH);
  }
  // 0 o el errno; un fallo de zlib es EIO.
  int terminar() {
    if (ok_ && r_.desinflado) ok_ = desinflar(Z_FINISH);
    unsigned char suma[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (ok_) ok_ = EVP_DigestFinal_ex(md5_, suma, &n) == 1;
    static const char* hex = "0123456789abcdef";
    for (unsigned int i = 0; i < n; ++i) {
      r_.md5 += hex[suma[i] >> 4];
      r_.md5 += hex[suma[i] & 15];
    }
    r_.crc = static_cast<zip_uint32_t>(crc_);
    r_.comprimido = static_cast<zip_uint64_t>(escritor_.escrito());
    const int e = escritor_.cerrar();
    return e != 0 ? e : (ok_ ? 0 : EIO);
  }

 private:
  bool desinflar(int flush) {
    unsigned char buf[1 << 16];
    int ret;
    do {
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      ret = deflate(&z_, flush);
      if (ret == Z_STREAM_ERROR) return false;
      if (!escritor_.escribir(
              std::string_view(reinterpret_cast<char*>(buf), sizeof buf - z_.avail_out)))
        return false;
    } while (z_.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
    return true;
  }

  Reemplazo& r_;
  Escritor escritor_;
  z_stream z_{};
  bool iniciado_ = false;
  EVP_MD_CTX* md5_ = nullptr;
  uLong crc_ = 0;
  bool ok_ = true;
};

// El contenido del archivo del reemplazo. Ya comprimido con Deflate, libzip lo escribe sin tocarlo
// con este CRC y tamaños; sin comprimir, lo guarda con el método de la entrada. (La fuente de
// archivo de libzip no sirve: le pondría a la entrada los permisos del temporal.)
zip_int64_t fuenteReemplazo(void* ud, void* datos, zip_uint64_t largo, zip_source_cmd_t cmd) {
  Reemplazo* r = static_cast<Reemplazo*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      r->pos = 0;
      if (r->fd < 0) r->fd = ::open(r->archivo.ruta().c_str(), O_RDONLY | O_CLOEXEC);
      if (r->fd < 0) return fallaSistema(&r->error, ZIP_ER_OPEN);
      return 0;
    case ZIP_SOURCE_READ: {
      const zip_uint64_t n = std::min<zip_uint64_t>(largo, r->comprimido - r->pos);  // lo escrito
      ssize_t k;
      do {
        k = ::pread(r->fd, datos, static_cast<size_t>(n), static_cast<off_t>(r->pos));
      } while (k < 0 && errno == EINTR);
      if (k < 0) return fallaSistema(&r->error, ZIP_ER_READ);
      r->pos += static_cast<zip_uint64_t>(k);
      return k;
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, datos, largo, &r->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = r->largo;
      st->valid |= ZIP_STAT_SIZE;
      if (r->desinflado) {
        st->comp_size = r->comprimido;
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = r->crc;
        st->encryption_method = ZIP_EM_NONE;
        st->valid |=
            ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&r->error, datos, largo);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&r->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Pasa una entrada por fn en trozos. Devuelve "" o el motivo (el CRC se revisa al terminar); dano
// dice si el motivo es el proyecto mismo.
std::string recorrerEntrada(zip_t* za, zip_uint64_t i,
                            const std::function<bool(std::string_view)>& fn, bool& dano) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za, i, 0), &zip_fclose);
  int codigo = 0;
  if (f == nullptr) {
    codigo = zip_error_code_zip(zip_get_error(za));
  } else {
    std::unique_ptr<char[]> trozo(new char[1 << 16]);
    zip_int64_t n;
    while ((n = zip_fread(f.get(), trozo.get(), 1 << 16)) > 0)
      if (!fn(std::string_view(trozo.get(), static_cast<size_t>(n))))
        return "no se pudo escribir el archivo temporal";
    codigo = n < 0 ? zip_error_code_zip(zip_file_get_error(f.get())) : zip_fclose(f.release());
  }
  dano = esDano(codigo);
  return codigo == 0 ? "" : motivoZip(codigo);
}

// Pone el contenido en la entrada i, o en una nueva si i < 0. Debe vivir hasta cerrar.
bool ponerEntrada(zip_t* za, zip_int64_t i, const std::string& nombre, Reemplazo& r) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(fuenteReemplazo, &r, &err);
  zip_error_fini(&err);
  if (src == nullptr) return false;
  const bool ok = i >= 0 ? zip_file_replace(za, static_cast<zip_uint64_t>(i), src, 0) == 0
                         : zip_file_add(za, nombre.c_str(), src, 0) >= 0;
  if (!ok) zip_source_free(src);
  return ok;
}

ConExpulsion fallo(std::string error, bool ilegible = false) {
  ConExpulsion r;
  r.error = std::move(error);
  r.ilegible = ilegible;
  return r;
}

// Un archivo nuevo junto a los otros temporales; vacío si no se pudo.
ArchivoTemporal nuevoTemporal(const std::string& carpeta, const std::string& ext) {
  Resultado<ArchivoTemporal> a = ArchivoTemporal::crear(carpeta, ext);
  return a.ok() ? std::move(a.valor()) : ArchivoTemporal();
}

// Prepara el contenido de una entrada que usa (o usará) ese método pasando por llenar.
std::string preparar(Reemplazo& r, zip_uint16_t metodo, const std::string& carpeta,
                     const std::function<std::string(Compresor&)>& llenar) {
  r.archivo = nuevoTemporal(carpeta, ".zip-entrada");
  if (r.archivo.vacio()) return "no se pudo crear un archivo temporal";
  Compresor comp(r, metodo == ZIP_CM_DEFLATE);
  std::string m = llenar(comp);
  const int e = comp.terminar();
  if (m.empty() && e != 0) m = "no se pudo escribir el archivo temporal: " + textoErrno(e);
  return m;
}

ConExpulsion reescribir3MF(const ArchivoTemporal& entrada, const std::string& bloque,
                           const std::string& carpeta) {
  Proyecto proyecto;
  zip_error_init(&proyecto.error);
  ConExpulsion resultado;
  resultado.archivo = nuevoTemporal(carpeta, ".3mf");
  proyecto.entrada = ::open(entrada.ruta().c_str(), O_RDONLY | O_CLOEXEC);
  proyecto.salida =
      resultado.archivo.vacio() ? -1 : ::open(resultado.archivo.ruta().c_str(), O_RDWR | O_CLOEXEC);
  struct Fin {
    Proyecto& p;
    ~Fin() {
      if (p.entrada >= 0) ::close(p.entrada);
      if (p.salida >= 0) ::close(p.salida);
      zip_error_fini(&p.error);
    }
  } fin{proyecto};
  if (proyecto.entrada < 0 || proyecto.salida < 0)
    return fallo("No se pudo abrir el proyecto 3MF: " + textoErrno(errno) + ".");
  const int64_t tam = entrada.tam();
  // libzip toma un archivo vacío por uno nuevo; no es un ZIP.
  if (tam <= 0)
    return fallo("No se pudo abrir el proyecto 3MF: " + motivoZip(ZIP_ER_NOZIP) + ".", true);
  proyecto.tamEntrada = static_cast<zip_uint64_t>(tam);
  // Lo que leen las fuentes de libzip vive hasta después de cerrar o descartar el archivo.
  std::map<std::string, Reemplazo> reemplazos;
  std::map<std::string, std::string> sumas;  // nombre de la entrada .md5 → suma en mayúsculas

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(fuenteProyecto, &proyecto, &err);
  zip_t* za = src ? zip_open_from_source(src, 0, &err) : nullptr;
  const int codigo = zip_error_code_zip(&err);
  zip_error_fini(&err);
  if (za == nullptr) {
    if (src) zip_source_free(src);
    return fallo("No se pudo abrir el proyecto 3MF: " + motivoZip(codigo) + ".", esDano(codigo));
  }
  struct Cerrar {
    zip_t* za;
    ~Cerrar() {
      if (za) zip_discard(za);
    }
  } cerrar{za};

  // Cada placa con el bloque, y su suma MD5.
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const zip_uint64_t u = static_cast<zip_uint64_t>(i);
    const char* c = zip_get_name(za, u, ZIP_FL_ENC_RAW);
    if (c == nullptr || !RE2::FullMatch(c, patrones().rePlateGcode)) continue;
    const std::string nombre = c;
    zip_stat_t st;
    if (zip_stat_index(za, u, 0, &st) != 0)
      return fallo("No se pudo leer " + nombre + " del proyecto 3MF: " + motivo(za) + ".");
    Reemplazo& r = reemplazos[nombre];
    bool dano = false;
    std::string m = preparar(r, st.comp_method, carpeta, [&](Compresor& comp) {
      Insercion ins(
          bloque, [&comp](std::string_view d) { return comp.poner(d); }, carpeta);
      std::string motivoLectura = recorrerEntrada(
          za, u, [&ins](std::string_view d) { return ins.poner(d); }, dano);
      const int e = ins.terminar();
      if (motivoLectura.empty() && e != 0) motivoLectura = "no se pudo escribir";
      return motivoLectura;
    });
    if (!m.empty())
      return fallo("No se pudo leer " + nombre + " del proyecto 3MF: " + m + ".", dano);
    sumas[nombre + ".md5"] = mayusculas(r.md5);
  }
  if (reemplazos.empty()) return ConExpulsion{};

  for (zip_int64_t i = 0; i < n; ++i) {
    const zip_uint64_t u = static_cast<zip_uint64_t>(i);
    const char* c = zip_get_name(za, u, ZIP_FL_ENC_RAW);
    if (c == nullptr) continue;
    const std::string nombre = c;
    auto suma = sumas.find(nombre);
    if (reemplazos.count(nombre) == 0 && suma == sumas.end()) continue;  // se copia tal cual
    zip_stat_t st;
    if (zip_stat_index(za, u, 0, &st) != 0)
      return fallo("No se pudo leer " + nombre + " del proyecto 3MF: " + motivo(za) + ".");
    if (suma != sumas.end()) {
      std::string viejo;
      // Una suma es corta; más que eso no es una suma y se reemplaza igual.
      bool dano = false;
      std::string m = recorrerEntrada(
          za, u,
          [&viejo](std::string_view d) {
            if (viejo.size() < 4096) viejo.append(d.substr(0, 4096));
            return true;
          },
          dano);
      if (!m.empty())
        return fallo("No se pudo leer " + nombre + " del proyecto 3MF: " + m + ".", dano);
      // Se respeta cómo escribió los dígitos el laminador.
      std::string digitos = viejo == minusculas(viejo) ? minusculas(suma->second) : suma->second;
      sumas.erase(suma);
      m = preparar(reemplazos[nombre], st.comp_method, carpeta, [&](Compresor& comp) {
        return comp.poner(digitos) ? "" : "no se pudo escribir";
      });
      if (!m.empty()) return fallo("No se pudo comprimir " + nombre + " del proyecto 3MF.");
    }
    // libzip le daría a la entrada reemplazada su método por omisión y la fecha de ahora.
    if (!ponerEntrada(za, i, nombre, reemplazos[nombre]) ||
        zip_set_file_compression(za, u, static_cast<zip_int32_t>(st.comp_method), 0) != 0 ||
        ((st.valid & ZIP_STAT_MTIME) && zip_file_set_mtime(za, u, st.mtime, 0) != 0))
      return fallo("No se pudo reemplazar " + nombre + " en el proyecto 3MF: " + motivo(za) + ".");
  }
  // Las sumas de placas que no tenían.
  for (auto& par : sumas) {
    // Sin enlace estructurado: clang 14 no deja capturarlo en una lambda.
    const std::string& nombre = par.first;
    const std::string& digitos = par.second;
    Reemplazo& r = reemplazos[nombre];
    std::string m = preparar(r, ZIP_CM_DEFLATE, carpeta, [&](Compresor& comp) {
      return comp.poner(digitos) ? "" : "no se pudo escribir";
    });
    if (!m.empty()) return fallo("No se pudo comprimir " + nombre + " del proyecto 3MF.");
    if (!ponerEntrada(za, -1, nombre, r))
      return fallo("No se pudo agregar " + nombre + " al proyecto 3MF: " + motivo(za) + ".");
  }

  if (zip_close(za) != 0) {
    const int c = zip_error_code_zip(zip_get_error(za));
    return fallo("No se pudo escribir el proyecto 3MF con la expulsión: " + motivo(za) + ".",
                 esDano(c));
  }
  cerrar.za = nullptr;
  resultado.added = true;
  return resultado;
}

ConExpulsion gcodeConBloque(const ArchivoTemporal& entrada, const std::string& bloque,
                            const std::string& carpeta, const std::string& ext) {
  ConExpulsion r;
  r.archivo = nuevoTemporal(carpeta, ext);
  if (r.archivo.vacio())
    return fallo("No se pudo agregar la expulsión al G-code: no se pudo crear un archivo en " +
                 carpeta + ".");
  Escritor w(r.archivo.ruta());
  Insercion ins(
      bloque, [&w](std::string_view d) { return w.escribir(d); }, carpeta);
  int e = recorrer(entrada.ruta(), [&ins](std::string_view d) { return ins.poner(d); });
  if (e == 0) e = ins.terminar();
  if (e == 0 || w.error() != 0) e = w.cerrar();
  if (e != 0) return fallo("No se pudo agregar la expulsión al G-code: " + textoErrno(e) + ".");
  r.added = true;
  return r;
}

}  // namespace

std::string bloqueExpulsa(const Printer& printer) {
  const Expulsa e = printer.expulsa.value_or(Expulsa{});
  const int64_t minutos = std::clamp<int64_t>(e.min, 0, 60);
  const bool bambu = printer.tipo == "bambu";
  std::string b = "\n; ==== quobel: enfriar y expulsar ====\n";
  b += "M140 S0 ; cama apagada\n";
  b += "M104 S0 ; boquilla apagada\n";
  b += bambu ? "M106 P1 S255" : "M106 S255";
  b += " ; ventilador al 100\n";
  for (int64_t i = 1; i <= minutos; ++i)
    b += "G4 S60 ; enfriando (" + std::to_string(i) + "/" + std::to_string(minutos) + " min)\n";
  b += bambu ? "M106 P1 S0\n" : "M107\n";
  b += recortar(e.gcode) + "\n";
  b += "; ==== fin quobel ====\n";
  return b;
}

namespace {

bool expulsaActiva(const Printer& printer) {
  return printer.expulsa && printer.expulsa->activo && !recortar(printer.expulsa->gcode).empty();
}

bool nombreDeGcode(const std::string& minus) {
  return minus.ends_with(".gcode") || minus.ends_with(".gco") || minus.ends_with(".g");
}

}  // namespace

std::string bloqueParaGcode(std::string_view fileName, const Printer& printer) {
  if (!expulsaActiva(printer) || !nombreDeGcode(minusculas(fileName))) return "";
  return bloqueExpulsa(printer);
}

ConExpulsion conExpulsion(std::string_view fileName, const ArchivoTemporal& entrada,
                          const Printer& printer, const std::string& carpetaTmp) {
  if (!expulsaActiva(printer)) return ConExpulsion{};
  const std::string bloque = bloqueExpulsa(printer);
  const std::string nombre = minusculas(fileName);
  const size_t punto = nombre.rfind('.');
  const std::string ext = punto == std::string::npos ? "" : nombre.substr(punto);
  try {
    if (nombreDeGcode(nombre)) return gcodeConBloque(entrada, bloque, carpetaTmp, ext);
    if (nombre.ends_with(".3mf")) return reescribir3MF(entrada, bloque, carpetaTmp);
  } catch (const std::bad_alloc&) {
    return fallo("No hay memoria para agregar la expulsión.");
  }
  return ConExpulsion{};
}
