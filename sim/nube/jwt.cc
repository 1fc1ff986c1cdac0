#include "sim/nube/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/util.h"

namespace sim::jwt {

using nlohmann::json;

std::string base64url(const std::string& datos) {
  std::string b = base64(datos);
  while (!b.empty() && b.back() == '=') b.pop_back();
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b;
}

bool deBase64url(const std::string& texto, std::string& salida) {
  std::string b = texto;
  for (char& c : b) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      return false;
    }
  }
  while (b.size() % 4 != 0) b += '=';
  return deBase64(b, salida);
}

namespace {

std::string hmac(const std::string& datos, const std::string& secreto) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secreto.data(), static_cast<int>(secreto.size()),
       reinterpret_cast<const unsigned char*>(datos.data()), datos.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

}  // namespace

std::string firmar(const json& carga, const std::string& secreto) {
  json cabeza = {{"alg", "HS256"}, {"typ", "JWT"}};
  std::string cuerpo = base64url(cabeza.dump()) + "." +
                       base64url(carga.dump(-1, ' ', false, json::error_handler_t::replace));
  return cuerpo + "." + base64url(hmac(cuerpo, secreto));
}

Lectura leer(const std::string& ficha, const std::string& secreto, int64_t ahoraSeg) {
  Lectura l;
  size_t a = ficha.find('.');
  size_t b = a == std::string::npos ? a : ficha.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos ||
      ficha.find('.', b + 1) != std::string::npos) {
    l.falla = Falla::partes;
    l.partes = 1;
    for (char c : ficha) l.partes += c == '.';
    return l;
  }
  std::string cabeza, carga, firma;
  if (!deBase64url(ficha.substr(0, a), cabeza) ||
      !deBase64url(ficha.substr(a + 1, b - a - 1), carga) ||
      !deBase64url(ficha.substr(b + 1), firma)) {
    l.falla = Falla::formato;
    return l;
  }
  json jc = json::parse(cabeza, nullptr, false);
  json jp = json::parse(carga, nullptr, false);
  if (!jc.is_object() || !jp.is_object() || jc.value("alg", "") != "HS256") {
    l.falla = Falla::formato;
    return l;
  }
  std::string esperada = hmac(ficha.substr(0, b), secreto);
  if (firma.size() != esperada.size() ||
      CRYPTO_memcmp(firma.data(), esperada.data(), firma.size()) != 0) {
    l.falla = Falla::firma;
    return l;
  }
  auto exp = jp.find("exp");
  if (exp != jp.end() && exp->is_number() && exp->get<double>() <= static_cast<double>(ahoraSeg)) {
    l.falla = Falla::vencida;
    return l;
  }
  l.carga = std::move(jp);
  return l;
}

}  // namespace sim::jwt
