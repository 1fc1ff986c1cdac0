// Ayudas de las pruebas de drivers: límites cortos, lectura de fixtures y búsqueda en el registro
// de un simulador.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/peticion.h"
#include "sim/impresoras/impresoras.h"

using namespace std::chrono_literals;

// Límites que dejan contestar a un simulador sano y vencen pronto con uno colgado.
inline LimitesHttp limitesPrueba() { return LimitesHttp{2000ms, 2000ms, 4000ms}; }
inline LimitesHttp limitesCortos() { return LimitesHttp{300ms, 300ms, 300ms}; }

inline std::string fixture(const std::string& relativo) {
  std::ifstream f(std::string(QUOBEL_FUENTES) + "/tests/datos/fixtures/api-samples/" + relativo,
                  std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Las peticiones recibidas con ese método y camino.
inline std::vector<sim::Recibida> llegadas(const sim::Impresora& s, const std::string& metodo,
                                           const std::string& camino) {
  std::vector<sim::Recibida> r;
  for (const sim::Recibida& x : s.recibidas())
    if (x.metodo == metodo && x.camino == camino) r.push_back(x);
  return r;
}

inline sim::Respuesta json(const std::string& cuerpo, int status = 200) {
  return sim::Respuesta{status, cuerpo, "application/json", {}};
}

// Respuestas rotas que ningún driver puede dejar que lo tumben.
struct Rota {
  const char* nombre;
  std::string cuerpo;
};
inline std::vector<Rota> respuestasRotas() {
  return {
      {"no JSON", "<html>502 Bad Gateway</html>"},
      {"vacía", ""},
      {"lista", "[1,2,3]"},
      {"null", "null"},
      {"JSON cortado", "{\"result\": {\"status\": {\"print_stats\": {\"state\": \"prin"},
      {"UTF-8 inválido", "{\"result\": \"\xff\xfe\"}"},
      {"anidado sin fin", std::string(200000, '[') + std::string(200000, ']')},
      {"enorme", std::string(8 * 1024 * 1024, 'x')},
  };
}
