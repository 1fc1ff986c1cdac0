#include "sim/bambu/ftps.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace sim {

namespace {

using namespace std::chrono_literals;

// Una orden de la conexión de control, sin su \r\n; vacía si el cliente cerró. Una línea sin fin
// se corta en 4 KiB: el resto se descarta.
bool leerOrden(Sesion& s, std::string& linea) {
  linea.clear();
  std::string b;
  for (;;) {
    if (!s.leer(b, 1)) return false;
    if (b == "\n") break;
    if (linea.size() < 4096) linea += b;
  }
  if (!linea.empty() && linea.back() == '\r') linea.pop_back();
  return true;
}

// La tarjeta es plana: un nombre con carpetas o vacío no se acepta.
bool nombreValido(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

}  // namespace

FtpsBambu::FtpsBambu(const Certificado& cert, std::string codigo, std::string tarjeta)
    : codigo_(std::move(codigo)), tarjeta_(std::move(tarjeta)) {
  control_ = std::make_unique<ServidorTls>(
      cert, [this](Sesion& s) { atenderControl(s); }, false, true);
  datos_ = std::make_unique<ServidorTls>(*control_, [this](Sesion& s) { atenderDatos(s); });
}

FtpsBambu::~FtpsBambu() {
  {
    std::lock_guard<std::mutex> l(mu_);
    fin_ = true;
  }
  cv_.notify_all();
  control_.reset();
  datos_.reset();
}

int FtpsBambu::subidas() {
  std::lock_guard<std::mutex> l(mu_);
  return subidas_;
}

int FtpsBambu::sinRetomar() {
  std::lock_guard<std::mutex> l(mu_);
  return sinRetomar_;
}

void FtpsBambu::atenderControl(Sesion& s) {
  if (!s.escribir("220 Service ready for new user.\r\n")) return;
  bool usuario = false, adentro = false;
  std::string o;
  while (leerOrden(s, o)) {
    const std::string verbo = o.substr(0, o.find(' '));
    const std::string arg = o.size() > verbo.size() ? o.substr(verbo.size() + 1) : "";
    std::string r;
    if (verbo == "USER") {
      usuario = arg == "bblp";
      r = "331 Please specify the password.\r\n";
    } else if (verbo == "PASS") {
      adentro = usuario && arg == codigo_;
      r = adentro ? "230 Login successful.\r\n" : "530 Login incorrect.\r\n";
    } else if (verbo == "QUIT") {
      s.escribir("221 Goodbye.\r\n");
      return;
    } else if (!adentro) {
      r = "530 Please login with USER and PASS.\r\n";
    } else if (verbo == "TYPE" || verbo == "PBSZ" || verbo == "PROT") {
      r = "200 " + verbo + " ok.\r\n";
    } else if (verbo == "PASV") {
      const int p = datos_->puerto();
      r = "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) + "," +
          std::to_string(p % 256) + ").\r\n";
    } else if (verbo == "STOR") {
      if (!nombreValido(arg)) {
        r = "553 Could not create file.\r\n";
      } else {
        std::lock_guard<std::mutex> una(subidaMu_);
        {
          std::lock_guard<std::mutex> l(mu_);
          t_ = Transferencia{};
          t_.destino = tarjeta_ + "/" + arg;
        }
        cv_.notify_all();
        if (!s.escribir("150 Ok to send data.\r\n")) return;
        r = recibir();
      }
    } else {
      r = "502 Command not implemented.\r\n";
    }
    if (!s.escribir(r)) return;
  }
}

std::string FtpsBambu::recibir() {
  std::unique_lock<std::mutex> l(mu_);
  // El cliente tiene 600 s por subida; el simulador no espera tanto a una conexión que no llega.
  const bool llego = cv_.wait_for(l, 120s, [&] { return fin_ || t_.lista; });
  Transferencia t = t_;
  t_ = Transferencia{};
  if (!llego || !t.lista) return "425 Can't open data connection.\r\n";
  if (!t.retomada) {
    ++sinRetomar_;
    return "522 session reuse required\r\n";
  }
  if (!t.ok) return "451 Failure writing to local file.\r\n";
  ++subidas_;
  return "226 Transfer complete.\r\n";
}

void FtpsBambu::atenderDatos(Sesion& s) {
  std::string destino;
  {
    std::unique_lock<std::mutex> l(mu_);
    // La conexión llega antes del STOR (el cliente la abre tras PASV); se espera su destino.
    if (!cv_.wait_for(l, 15s, [&] { return fin_ || (!t_.destino.empty() && !t_.tomada); }) || fin_)
      return;
    t_.tomada = true;
    destino = t_.destino;
  }
  const bool retomada = s.retomada();
  bool ok = false;
  if (!retomada) {
    // Se lee y se descarta lo que mande: el cliente se entera por el 522 de la de control.
    while (!s.leerAlgo().empty()) {
    }
  } else {
    if (ritmo_ > 0) s.bufferRecepcion(static_cast<int>(std::min<int64_t>(ritmo_, 64 * 1024)));
    const std::string parcial = destino + ".parcial";
    std::FILE* f = std::fopen(parcial.c_str(), "wb");
    ok = f != nullptr;
    for (;;) {
      auto terminando = [this] {
        std::lock_guard<std::mutex> g(mu_);
        return fin_;
      };
      while (trabada_ && !terminando()) std::this_thread::sleep_for(50ms);
      const int64_t ritmo = ritmo_;
      // Con ritmo, de a décimas de segundo: lee lo de una décima y espera lo que falte.
      const size_t bloque =
          ritmo > 0 ? static_cast<size_t>(std::max<int64_t>(1, ritmo / 10)) : size_t{64 * 1024};
      const auto desde = std::chrono::steady_clock::now();
      const std::string b = s.leerAlgo(std::min<size_t>(bloque, 64 * 1024));
      if (b.empty()) break;
      if (ok && std::fwrite(b.data(), 1, b.size(), f) != b.size()) ok = false;
      if (ritmo > 0)
        std::this_thread::sleep_until(
            desde + std::chrono::microseconds(static_cast<int64_t>(b.size()) * 1000000 / ritmo));
    }
    if (f && std::fclose(f) != 0) ok = false;
    std::error_code ec;
    if (ok) std::filesystem::rename(parcial, destino, ec);
    if (ec) ok = false;
    if (!ok) std::filesystem::remove(parcial, ec);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    t_.lista = true;
    t_.retomada = retomada;
    t_.ok = ok;
  }
  cv_.notify_all();
}

}  // namespace sim
