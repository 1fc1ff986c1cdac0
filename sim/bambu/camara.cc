#include "sim/bambu/camara.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace sim {

std::string jpegGris(int ancho, int alto) {
  auto seg = [](uint8_t marca, const std::string& cuerpo) {
    std::string s{'\xFF', static_cast<char>(marca)};
    const size_t n = cuerpo.size() + 2;
    s.push_back(static_cast<char>(n >> 8));
    s.push_back(static_cast<char>(n & 0xFF));
    return s + cuerpo;
  };
  std::string j("\xFF\xD8", 2);
  j += seg(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
  j += seg(0xFE, "quobel: camara simulada de una impresora Bambu, gris medio");
  j += seg(0xDB, std::string(1, '\0') + std::string(64, '\x01'));
  j += seg(0xC0, std::string{8, static_cast<char>(alto >> 8), static_cast<char>(alto & 0xFF),
                             static_cast<char>(ancho >> 8), static_cast<char>(ancho & 0xFF), 1, 1,
                             0x11, 0});
  // Tablas de Huffman de un solo código ("0", largo 1): DC diferencia 0 y AC fin de bloque.
  // Dieciséis cuentas (una por largo de código, de 1 a 16): un byte de más deja el segmento con
  // sobra y Chromium (libjpeg-turbo) rechaza la imagen entera.
  std::string tabla(16, '\0');
  tabla[0] = 1;
  j += seg(0xC4, std::string(1, '\x00') + tabla + std::string(1, '\0'));
  j += seg(0xC4, std::string(1, '\x10') + tabla + std::string(1, '\0'));
  j += seg(0xDA, std::string{1, 1, 0, 0, 63, 0});
  // Cada bloque de 8x8 es gris medio: DC 0 ("0") y fin de bloque ("0"), dos bits.
  const int bloques = (ancho / 8) * (alto / 8);
  const int bits = bloques * 2;
  std::string datos(static_cast<size_t>((bits + 7) / 8), '\0');
  if (bits % 8) datos.back() = static_cast<char>((1 << (8 - bits % 8)) - 1);  // relleno con unos
  j += datos;
  j += std::string("\xFF\xD9", 2);
  return j;
}

std::string cabeceraCuadro(uint32_t n) {
  std::string c(16, '\0');
  for (int i = 0; i < 4; ++i) c[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  c[8] = 1;
  return c;
}

CamaraBambu::CamaraBambu(const Certificado& cert, std::string codigo) : codigo_(std::move(codigo)) {
  srv_ = std::make_unique<ServidorTls>(cert, [this](Sesion& s) {
    std::string login;
    if (!s.leer(login, 80)) return;
    std::vector<std::string> guion;
    {
      std::lock_guard<std::mutex> l(mu_);
      logins_.push_back(login);
      guion = guion_;
    }
    std::string esperado(80, '\0');
    esperado[0] = 0x40;
    esperado[5] = 0x30;
    std::memcpy(esperado.data() + 16, "bblp", 4);
    std::memcpy(esperado.data() + 48, codigo_.data(), std::min<size_t>(codigo_.size(), 32));
    if (login != esperado) return;
    if (!guion.empty()) {
      for (const std::string& b : guion)
        if (!s.escribir(b)) return;
      s.esperarCierre(std::chrono::seconds(5));
      return;
    }
    const std::string foto = jpegGris(64, 48);
    for (int i = 0; i < 100; ++i) {
      if (!s.escribir(cabeceraCuadro(static_cast<uint32_t>(foto.size())) + foto)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

void CamaraBambu::guion(std::vector<std::string> bytes) {
  std::lock_guard<std::mutex> l(mu_);
  guion_ = std::move(bytes);
}

std::vector<std::string> CamaraBambu::logins() {
  std::lock_guard<std::mutex> l(mu_);
  return logins_;
}

}  // namespace sim
