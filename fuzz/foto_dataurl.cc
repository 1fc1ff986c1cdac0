// El data URL de una foto de impresora mandada desde el panel.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/contexto.h"
#include "entrada.h"
#include "photos/fotos.h"

namespace {

// Una carpeta de datos propia con una impresora "p1", para todo el proceso.
Contexto& contexto() {
  static Contexto* ctx = [] {
    std::string plantilla =
        (std::filesystem::temp_directory_path() / "quobel-fuzz-XXXXXX").string();
    if (mkdtemp(plantilla.data()) == nullptr) std::abort();
    auto* c = new Contexto(ajustesCon(plantilla));
    Printer p;
    p.id = "p1";
    c->cfg.printers.push_back(p);
    return c;
  }();
  return *ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  (void)guardarFoto(contexto(), "p1", texto(datos, largo));
  return 0;
}
