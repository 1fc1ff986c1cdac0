#include "eject/expulsion.h"

#include <re2/re2.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>

#include "core/patrones.h"
#include "core/util.h"

namespace {

constexpr std::string_view kFinEjecutable = "; EXECUTABLE_BLOCK_END";

// Nivel de Deflate de las entradas reescritas: el de zlib por omisión. El 9 que usaría libzip
// tarda el doble por un 2 % menos de bytes, y la compu del taller es lenta.
constexpr int kNivelDeflate = 6;

bool esFinEjecutable(std::string_view linea) {
  if (linea.substr(0, kFinEjecutable.size()) != kFinEjecutable) return false;
  for (char c : linea.substr(kFinEjecutable.size()))
    if (c != ' ' && c != '\t' && c != '\r') return false;
  return true;
}

// Dónde va el bloque: al inicio de la última línea "; EXECUTABLE_BLOCK_END" (las Bambu no ejecutan
// lo que sigue a esa línea; una P1S lo ignora o rechaza el archivo), si no al final.
size_t dondeVaElBloque(std::string_view g) {
  size_t fin = g.size();  // fin (exclusivo) de la línea que se mira
  while (true) {
    const void* salto = fin == 0 ? nullptr : memrchr(g.data(), '\n', fin);
    const size_t inicio =
        salto ? static_cast<size_t>(static_cast<const char*>(salto) - g.data()) + 1 : 0;
    if (fin - inicio >= kFinEjecutable.size() && g[inicio] == ';' &&
        esFinEjecutable(g.substr(inicio, fin - inicio)))
      return inicio;
    if (inicio == 0) return g.size();
    fin = inicio - 1;
  }
}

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

std::string motivo(zip_t* za) { return motivoZip(zip_error_code_zip(zip_get_error(za))); }

// El proyecto como fuente de libzip: se lee de los bytes recibidos y se escribe en un texto
// nuevo. Así libzip copia las entradas sin cambios con sus datos comprimidos tal cual, sin otra
// copia del proyecto; y no se usa la fuente de búfer, que en libzip 1.7.3 libera la memoria de
// quien llama al reescribir un archivo cuya primera entrada no cambia.
struct Proyecto {
  std::string_view entrada;
  zip_uint64_t pos = 0;  // de lectura
  std::string salida;
  zip_uint64_t posSalida = 0;
  zip_error_t error;
};

zip_int64_t fuenteProyecto(void* ud, void* datos, zip_uint64_t largo, zip_source_cmd_t cmd) {
  Proyecto* p = static_cast<Proyecto*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      p->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const zip_uint64_t n = std::min<zip_uint64_t>(largo, p->entrada.size() - p->pos);
      std::memcpy(datos, p->entrada.data() + p->pos, static_cast<size_t>(n));
      p->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, datos, largo, &p->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = p->entrada.size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&p->error, datos, largo);
    case ZIP_SOURCE_SEEK: {
      zip_int64_t n =
          zip_source_seek_compute_offset(p->pos, p->entrada.size(), datos, largo, &p->error);
      if (n < 0) return -1;
      p->pos = static_cast<zip_uint64_t>(n);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(p->pos);
    case ZIP_SOURCE_BEGIN_WRITE:
      p->salida.clear();
      p->posSalida = 0;
      return 0;
    case ZIP_SOURCE_WRITE: {
      const char* d = static_cast<const char*>(datos);
      const size_t n = static_cast<size_t>(largo);
      const size_t en = static_cast<size_t>(p->posSalida);
      try {
        if (en == p->salida.size()) {
          p->salida.append(d, n);
        } else {
          // libzip vuelve atrás a completar cabeceras locales.
          if (en + n > p->salida.size()) p->salida.resize(en + n);
          std::memcpy(p->salida.data() + en, d, n);
        }
      } catch (const std::exception&) {
        zip_error_set(&p->error, ZIP_ER_MEMORY, 0);
        return -1;
      }
      p->posSalida += largo;
      return static_cast<zip_int64_t>(largo);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      zip_int64_t n =
          zip_source_seek_compute_offset(p->posSalida, p->salida.size(), datos, largo, &p->error);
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
      p->salida.clear();
      p->salida.shrink_to_fit();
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

// Una entrada entera; reserva es lo que se le va a agregar después. Devuelve "" o el motivo.
std::string leerEntrada(zip_t* za, zip_uint64_t i, std::string& contenido, size_t reserva = 0) {
  zip_stat_t st;
  // El tamaño lo dice el ZIP: solo sirve de pista, hasta un tope. Lo que pase crece al leerse.
  constexpr zip_uint64_t kPistaMax = zip_uint64_t{64} << 20;
  if (zip_stat_index(za, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
    contenido.reserve(static_cast<size_t>(std::min(st.size, kPistaMax)) + reserva);
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za, i, 0), &zip_fclose);
  if (f == nullptr) return motivo(za);
  char trozo[1 << 16];
  zip_int64_t n;
  while ((n = zip_fread(f.get(), trozo, sizeof trozo)) > 0)
    contenido.append(trozo, static_cast<size_t>(n));
  if (n < 0) return motivoZip(zip_error_code_zip(zip_file_get_error(f.get())));
  // El CRC se revisa al terminar de leer; zip_fclose devuelve ese error.
  const int codigo = zip_fclose(f.release());
  return codigo == 0 ? "" : motivoZip(codigo);
}

// El contenido nuevo de una entrada. Si va con Deflate se comprime aquí y libzip copia esos datos
// tal cual: así se elige el nivel (libzip 1.7.3 olvida el nivel cuando el método es el mismo que
// tenía la entrada y comprime con 9) y el texto de la placa se suelta antes de la siguiente.
struct Reemplazo {
  Reemplazo() { zip_error_init(&error); }
  ~Reemplazo() { zip_error_fini(&error); }
  Reemplazo(const Reemplazo&) = delete;
  Reemplazo& operator=(const Reemplazo&) = delete;

  std::string texto;  // sin comprimir, para libzip, cuando no se desinfló aquí
  bool desinflado = false;
  std::string comprimido;  // Deflate crudo
  zip_uint64_t largo = 0;  // tamaño sin comprimir
  zip_uint32_t crc = 0;
  zip_uint64_t pos = 0;  // de lectura, para libzip
  zip_error_t error;
};

// Deflate crudo con el nivel por omisión de zlib, y su CRC-32.
bool desinflar(Reemplazo& r, std::string_view texto) {
  constexpr size_t kTrozo = size_t{1} << 24;  // avail_in es de 32 bits
  uLong crc = crc32(0, nullptr, 0);
  for (size_t i = 0; i < texto.size(); i += kTrozo) {
    const size_t n = std::min(kTrozo, texto.size() - i);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(texto.data() + i), static_cast<uInt>(n));
  }
  z_stream z{};
  if (deflateInit2(&z, kNivelDeflate, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  std::string& out = r.comprimido;
  out.clear();
  out.reserve(texto.size() / 2 + (1 << 16));  // lo que no se usa no ocupa memoria real
  unsigned char buf[1 << 16];
  size_t hecho = 0;
  int ret = Z_OK;
  while (ret != Z_STREAM_END) {
    if (z.avail_in == 0 && hecho < texto.size()) {
      const size_t n = std::min(kTrozo, texto.size() - hecho);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(texto.data() + hecho));
      z.avail_in = static_cast<uInt>(n);
      hecho += n;
    }
    z.next_out = buf;
    z.avail_out = sizeof buf;
    ret = deflate(&z, hecho == texto.size() ? Z_FINISH : Z_NO_FLUSH);
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) break;
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - z.avail_out);
  }
  deflateEnd(&z);
  if (ret != Z_STREAM_END) return false;
  r.largo = texto.size();
  r.crc = static_cast<zip_uint32_t>(crc);
  r.desinflado = true;
  return true;
}

// Contenido ya comprimido con Deflate: libzip lo escribe sin tocarlo, con este CRC y tamaños.
zip_int64_t fuenteDesinflada(void* ud, void* datos, zip_uint64_t largo, zip_source_cmd_t cmd) {
  Reemplazo* r = static_cast<Reemplazo*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      r->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const zip_uint64_t n = std::min<zip_uint64_t>(largo, r->comprimido.size() - r->pos);
      std::memcpy(datos, r->comprimido.data() + r->pos, static_cast<size_t>(n));
      r->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, datos, largo, &r->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = r->largo;
      st->comp_size = r->comprimido.size();
      st->comp_method = ZIP_CM_DEFLATE;
      st->crc = r->crc;
      st->encryption_method = ZIP_EM_NONE;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                   ZIP_STAT_ENCRYPTION_METHOD;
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

// Prepara el contenido para una entrada que usa (o usará) ese método.
bool preparar(Reemplazo& r, std::string contenido, zip_uint16_t metodo) {
  if (metodo == ZIP_CM_DEFLATE) return desinflar(r, contenido);
  r.texto = std::move(contenido);
  return true;
}

// Pone el contenido en la entrada i, o en una nueva si i < 0. Debe vivir hasta cerrar.
bool ponerEntrada(zip_t* za, zip_int64_t i, const std::string& nombre, Reemplazo& r) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = r.desinflado
                          ? zip_source_function_create(fuenteDesinflada, &r, &err)
                          : zip_source_buffer_create(r.texto.data(), r.texto.size(), 0, &err);
  zip_error_fini(&err);
  if (src == nullptr) return false;
  const bool ok = i >= 0 ? zip_file_replace(za, static_cast<zip_uint64_t>(i), src, 0) == 0
                         : zip_file_add(za, nombre.c_str(), src, 0) >= 0;
  if (!ok) zip_source_free(src);
  return ok;
}

ConExpulsion sinCambios(std::string bytes) {
  ConExpulsion r;
  r.bytes = std::move(bytes);
  return r;
}

// Sin bloque; quien llama pone los bytes recibidos.
ConExpulsion fallo(std::string error) {
  ConExpulsion r;
  r.error = std::move(error);
  return r;
}

// El proyecto nuevo (added); sin bytes cuando no hay placas o falló (con el error).
ConExpulsion reescribir3MF(const std::string& bytes, const std::string& bloque) {
  // libzip toma unos bytes vacíos por un archivo nuevo; no son un ZIP.
  if (bytes.empty())
    return fallo("No se pudo abrir el proyecto 3MF: " + motivoZip(ZIP_ER_NOZIP) + ".");
  Proyecto proyecto;
  proyecto.entrada = bytes;
  zip_error_init(&proyecto.error);
  struct Fin {
    Proyecto& p;
    ~Fin() { zip_error_fini(&p.error); }
  } fin{proyecto};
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
    return fallo("No se pudo abrir el proyecto 3MF: " + motivoZip(codigo) + ".");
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
    std::string g;
    std::string m =
        zip_stat_index(za, u, 0, &st) == 0 ? leerEntrada(za, u, g, bloque.size()) : motivo(za);
    if (!m.empty()) return fallo("No se pudo leer " + nombre + " del proyecto 3MF: " + m + ".");
    g.insert(dondeVaElBloque(g), bloque);
    sumas[nombre + ".md5"] = mayusculas(md5hex(g));
    if (!preparar(reemplazos[nombre], std::move(g), st.comp_method))
      return fallo("No se pudo comprimir " + nombre + " del proyecto 3MF.");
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
      const std::string m = leerEntrada(za, u, viejo);
      if (!m.empty()) return fallo("No se pudo leer " + nombre + " del proyecto 3MF: " + m + ".");
      // Se respeta cómo escribió los dígitos el laminador.
      std::string digitos = viejo == minusculas(viejo) ? minusculas(suma->second) : suma->second;
      sumas.erase(suma);
      if (!preparar(reemplazos[nombre], std::move(digitos), st.comp_method))
        return fallo("No se pudo comprimir " + nombre + " del proyecto 3MF.");
    }
    // libzip le daría a la entrada reemplazada su método por omisión y la fecha de ahora.
    if (!ponerEntrada(za, i, nombre, reemplazos[nombre]) ||
        zip_set_file_compression(za, u, static_cast<zip_int32_t>(st.comp_method), 0) != 0 ||
        ((st.valid & ZIP_STAT_MTIME) && zip_file_set_mtime(za, u, st.mtime, 0) != 0))
      return fallo("No se pudo reemplazar " + nombre + " en el proyecto 3MF: " + motivo(za) + ".");
  }
  // Las sumas de placas que no tenían.
  for (auto& [nombre, digitos] : sumas) {
    Reemplazo& r = reemplazos[nombre];
    if (!preparar(r, digitos, ZIP_CM_DEFLATE))
      return fallo("No se pudo comprimir " + nombre + " del proyecto 3MF.");
    if (!ponerEntrada(za, -1, nombre, r))
      return fallo("No se pudo agregar " + nombre + " al proyecto 3MF: " + motivo(za) + ".");
  }

  // Las páginas reservadas y no usadas no ocupan memoria real.
  proyecto.salida.reserve(bytes.size() + bytes.size() / 8 + (1 << 16));
  if (zip_close(za) != 0)
    return fallo("No se pudo escribir el proyecto 3MF con la expulsión: " + motivo(za) + ".");
  cerrar.za = nullptr;
  ConExpulsion r;
  r.bytes = std::move(proyecto.salida);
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

ConExpulsion conExpulsion(std::string_view fileName, std::string bytes, const Printer& printer) {
  if (!printer.expulsa || !printer.expulsa->activo || recortar(printer.expulsa->gcode).empty())
    return sinCambios(std::move(bytes));
  const std::string bloque = bloqueExpulsa(printer);
  const std::string nombre = minusculas(fileName);
  if (nombre.ends_with(".gcode") || nombre.ends_with(".gco") || nombre.ends_with(".g")) {
    ConExpulsion r;
    try {
      bytes.insert(dondeVaElBloque(bytes), bloque);  // si falla, bytes queda como estaba
      r.added = true;
    } catch (const std::bad_alloc&) {
      r.error = "No hay memoria para agregar la expulsión al G-code.";
    }
    r.bytes = std::move(bytes);
    return r;
  }
  if (!nombre.ends_with(".3mf")) return sinCambios(std::move(bytes));
  ConExpulsion r;
  try {
    r = reescribir3MF(bytes, bloque);
  } catch (const std::bad_alloc&) {
    r = fallo("No hay memoria para agregar la expulsión al proyecto 3MF.");
  }
  if (!r.added) r.bytes = std::move(bytes);
  return r;
}
