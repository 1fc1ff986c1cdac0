// eject/zip_prueba.h: arma proyectos ZIP pequeños en memoria para las pruebas, con los campos de
// cabecera que la reescritura debe conservar.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace prueba {

struct Entrada {
  std::string nombre;
  std::string datos;
  bool comprimida = true;  // Deflate; si no, guardada
  std::string comentario{};
  std::string extra{};        // un campo extra 0xCAFE, en la cabecera local y en la central
  uint32_t atributos = 0;     // atributos externos (Unix)
  time_t mtime = 1698257992;  // 2023-10-25 18:19:52 UTC
};

// Los bytes del ZIP; vacío si libzip falló.
inline std::string armarZip(const std::vector<Entrada>& entradas) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(buf);
  zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  zip_error_fini(&err);
  if (za == nullptr) {
    zip_source_free(buf);
    return "";
  }
  for (const Entrada& e : entradas) {
    zip_source_t* s = zip_source_buffer(za, e.datos.data(), e.datos.size(), 0);
    zip_int64_t i = zip_file_add(za, e.nombre.c_str(), s, ZIP_FL_ENC_RAW);
    zip_uint64_t u = static_cast<zip_uint64_t>(i);
    zip_set_file_compression(za, u, e.comprimida ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    zip_file_set_mtime(za, u, e.mtime, 0);
    if (!e.comentario.empty())
      zip_file_set_comment(za, u, e.comentario.data(),
                           static_cast<zip_uint16_t>(e.comentario.size()), 0);
    if (!e.extra.empty())
      zip_file_extra_field_set(
          za, u, 0xCAFE, ZIP_EXTRA_FIELD_NEW, reinterpret_cast<const zip_uint8_t*>(e.extra.data()),
          static_cast<zip_uint16_t>(e.extra.size()), ZIP_FL_LOCAL | ZIP_FL_CENTRAL);
    if (e.atributos != 0) zip_file_set_external_attributes(za, u, 0, ZIP_OPSYS_UNIX, e.atributos);
  }
  std::string r;
  if (zip_close(za) == 0 && zip_source_open(buf) == 0) {
    zip_stat_t st;
    zip_source_stat(buf, &st);
    r.resize(static_cast<size_t>(st.size));
    zip_source_read(buf, r.data(), st.size);
    zip_source_close(buf);
  } else {
    zip_discard(za);
  }
  zip_source_free(buf);
  return r;
}

// Contenido de una entrada por nombre; "" si no está o no se puede leer.
inline bool leerDeZip(const std::string& zipBytes, const std::string& nombre, std::string& salida) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (za == nullptr) {
    zip_source_free(src);
    return false;
  }
  bool ok = false;
  zip_file_t* f = zip_fopen(za, nombre.c_str(), 0);
  if (f != nullptr) {
    salida.clear();
    char trozo[8192];
    zip_int64_t n;
    while ((n = zip_fread(f, trozo, sizeof trozo)) > 0)
      salida.append(trozo, static_cast<size_t>(n));
    ok = zip_fclose(f) == 0 && n == 0;
  }
  zip_discard(za);
  return ok;
}

}  // namespace prueba
