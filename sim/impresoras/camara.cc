// La cámara de las impresoras simuladas: una JPEG de verdad (baseline, en grises) hecha aquí
// mismo, con una barra que muestra el avance de la impresión.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/impresoras/impresoras.h"

namespace sim {
namespace {

// Bits escritos de a uno, con el relleno de 0xFF que pide JPEG dentro de los datos.
class Bits {
 public:
  void poner(uint32_t codigo, int largo) {
    for (int i = largo - 1; i >= 0; --i) {
      byte_ = static_cast<uint8_t>((byte_ << 1) | ((codigo >> i) & 1));
      if (++usados_ == 8) volcar();
    }
  }
  std::string cerrar() {
    while (usados_ != 0) poner(1, 1);  // el último byte se completa con unos
    return std::move(salida_);
  }

 private:
  void volcar() {
    salida_ += static_cast<char>(byte_);
    if (byte_ == 0xFF) salida_ += '\0';
    byte_ = 0;
    usados_ = 0;
  }
  std::string salida_;
  uint8_t byte_ = 0;
  int usados_ = 0;
};

void u16(std::string& s, int v) {
  s += static_cast<char>((v >> 8) & 0xFF);
  s += static_cast<char>(v & 0xFF);
}

void segmento(std::string& s, int marca, const std::string& datos) {
  s += '\xFF';
  s += static_cast<char>(marca);
  u16(s, static_cast<int>(datos.size()) + 2);
  s += datos;
}

// Tabla DC de luminancia estándar (categorías 0 a 11).
const uint8_t kBitsDC[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

std::string fotoJpeg(double progreso) {
  const int ancho = 16, alto = 12;  // en bloques de 8×8: 128×96 píxeles
  std::vector<int> nivel(ancho * alto, 40);
  for (int y = 2; y < 8; ++y)
    for (int x = 5; x < 11; ++x) nivel[y * ancho + x] = (y == 2 || y == 7) ? 90 : 150;
  if (progreso < 0) progreso = 0;
  if (progreso > 1) progreso = 1;
  int lleno = static_cast<int>(progreso * 14 + 0.5);
  for (int x = 1; x < 15; ++x) nivel[9 * ancho + x] = nivel[10 * ancho + x] = x <= lleno ? 230 : 70;

  std::string j = "\xFF\xD8";
  segmento(j, 0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
  // Todo cuantizado por 8: el coeficiente DC de un bloque parejo queda en nivel - 128.
  segmento(j, 0xDB, std::string(1, '\0') + std::string(64, '\x08'));
  std::string sof = "\x08";
  u16(sof, alto * 8);
  u16(sof, ancho * 8);
  sof += std::string("\x01\x01\x11\x00", 4);
  segmento(j, 0xC0, sof);
  std::string tablaDc(1, '\x00');
  for (uint8_t n : kBitsDC) tablaDc += static_cast<char>(n);
  for (int v = 0; v < 12; ++v) tablaDc += static_cast<char>(v);
  segmento(j, 0xC4, tablaDc);
  // Tabla AC con un solo símbolo, el fin de bloque (código "0"): los bloques son parejos.
  std::string tablaAc(1, '\x10');
  tablaAc += '\x01';
  tablaAc += std::string(15, '\0');
  tablaAc += '\0';
  segmento(j, 0xC4, tablaAc);
  segmento(j, 0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));

  // Códigos canónicos de la tabla DC.
  std::vector<std::pair<uint32_t, int>> codigos;
  uint32_t codigo = 0;
  for (int largo = 1; largo <= 16; ++largo) {
    for (int i = 0; i < kBitsDC[largo - 1]; ++i) codigos.emplace_back(codigo++, largo);
    codigo <<= 1;
  }
  Bits b;
  int previo = 0;
  for (int v : nivel) {
    int dc = v - 128, dif = dc - previo;
    previo = dc;
    int cat = 0;
    for (int a = dif < 0 ? -dif : dif; a > 0; a >>= 1) ++cat;
    b.poner(codigos[cat].first, codigos[cat].second);
    if (cat > 0) b.poner(static_cast<uint32_t>(dif < 0 ? dif + (1 << cat) - 1 : dif), cat);
    b.poner(0, 1);  // fin de bloque
  }
  j += b.cerrar();
  j += "\xFF\xD9";
  return j;
}

}  // namespace sim
