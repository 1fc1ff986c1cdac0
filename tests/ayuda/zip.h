// ayuda/zip.h: leer una entrada de un ZIP en disco (un .gcode.3mf laminado o subido).
#pragma once

#include <zip.h>

#include <string>

namespace ayuda {

// Los bytes de la entrada; vacío si el ZIP o la entrada no están o no se leen enteros.
inline std::string leerDeZip(const std::string& ruta, const char* entrada) {
  int err = 0;
  zip_t* z = zip_open(ruta.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) return "";
  std::string r;
  zip_stat_t st;
  if (zip_stat(z, entrada, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
    if (zip_file_t* f = zip_fopen(z, entrada, 0)) {
      r.resize(static_cast<size_t>(st.size));
      if (zip_fread(f, r.data(), st.size) != static_cast<zip_int64_t>(st.size)) r.clear();
      zip_fclose(f);
    }
  }
  zip_discard(z);
  return r;
}

}  // namespace ayuda
