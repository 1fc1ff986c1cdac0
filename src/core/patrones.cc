#include "core/patrones.h"

#include <cstdio>
#include <cstdlib>

namespace {

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

RE2::Options utf8() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

void comprobar(const RE2& re) {
  if (!re.ok()) {
    std::fprintf(stderr, "patrón inválido %s: %s\n", re.pattern().c_str(), re.error().c_str());
    std::abort();
  }
}

}  // namespace

Patrones::Patrones()
    : reSTL(R"((?i)\.stl$)", latin1()),
      re3MF(R"((?i)\.3mf$)", latin1()),
      reGcode3MF(R"((?i)\.gcode\.3mf$)", latin1()),
      rePrintable(R"((?i)\.(gcode|gco|g|3mf|bgcode)$)", latin1()),
      reBaseName(R"([^/]+$)", latin1()),
      reModelExt(R"((?i)\.(stl|3mf)$)", latin1()),
      rePlateGcode(R"((?i)^Metadata/plate_\d+\.gcode$)", latin1()),
      reUnsafe(R"([^\w.\-]+)", latin1()),
      reUnderscores(R"(_+)", latin1()),
      reDur(R"((?i)(\d+(?:\.\d+)?)\s*([dhms]))", latin1()),
      reTotalTime(R"((?i)total estimated time:\s*([^\n;]+))", latin1()),
      reEstTime(R"((?i)estimated printing time[^=\n]*=\s*([^\n]+))", latin1()),
      reTimeSec(R"(;\s*TIME:\s*(\d+))", latin1()),
      reFilGrams(R"((?i)filament used \[g\]\s*=\s*([\d.,\s]+))", latin1()),
      reFilWeight(R"((?i)total filament weight \[g\]\s*[:=]\s*([\d.,\s]+))", latin1()),
      // \b: los laminadores escriben antes "default_filament_colour = ..."; sin él la primera
      // coincidencia cae dentro de esa clave más larga y da el color que no está cargado.
      reFilType(R"((?i)\bfilament_type\s*=\s*([^\n]+))", latin1()),
      reFilColour(R"((?i)\bfilament_colou?r\s*=\s*([^\n]+))", latin1()),
      reFilCost(R"((?i)\bfilament_cost\s*=\s*([^\n]+))", latin1()),
      reHexColour(R"((?i)^#?[0-9a-f]{6})", latin1()),
      reListSep(R"([;,])", latin1()),
      reForbiddenG(R"((?im)^\s*(M50[0-4]|M99\d)\b)", utf8()),
      reLocalHost(R"(^(localhost|127\.0\.0\.1)(:\d+)?$)", utf8()),
      reHostPort(R"(^(.+):(\d+)$)", utf8()),
      reSafeID(R"(^[a-zA-Z0-9-]{6,64}$)", utf8()),
      reEsquema(R"(^https?://)", utf8()),
      reRutaHost(R"(/.*$)", utf8()),
      rePrefijoSubida(R"(^[a-z0-9]{16,40}-)", latin1()),
      reExtCotiza(R"((?i)\.(stl|3mf|obj)$)", latin1()),
      reExtGcode(R"((?i)\.(gcode|gco)$)", latin1()) {
  for (const RE2* re :
       {&reSTL,        &re3MF,      &reGcode3MF,      &rePrintable, &reBaseName,  &reModelExt,
        &rePlateGcode, &reUnsafe,   &reUnderscores,   &reDur,       &reTotalTime, &reEstTime,
        &reTimeSec,    &reFilGrams, &reFilWeight,     &reFilType,   &reFilColour, &reFilCost,
        &reHexColour,  &reListSep,  &reForbiddenG,    &reLocalHost, &reHostPort,  &reSafeID,
        &reEsquema,    &reRutaHost, &rePrefijoSubida, &reExtCotiza, &reExtGcode})
    comprobar(*re);
}

const Patrones& patrones() {
  static const Patrones p;
  return p;
}
