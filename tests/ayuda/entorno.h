// ayuda/entorno.h: cambiar una variable de entorno del proceso de pruebas mientras dura un bloque.
// Solo para pruebas que no corren hilos que lean el entorno al mismo tiempo.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace ayuda {

class VariableTemporal {
 public:
  // Sin valor: la variable queda sin definir (no es lo mismo que vacía).
  VariableTemporal(std::string nombre, std::optional<std::string> valor)
      : nombre_(std::move(nombre)) {
    if (const char* v = std::getenv(nombre_.c_str())) antes_ = v;
    if (valor) {
      ::setenv(nombre_.c_str(), valor->c_str(), 1);
    } else {
      ::unsetenv(nombre_.c_str());
    }
  }
  ~VariableTemporal() {
    if (antes_) {
      ::setenv(nombre_.c_str(), antes_->c_str(), 1);
    } else {
      ::unsetenv(nombre_.c_str());
    }
  }
  VariableTemporal(const VariableTemporal&) = delete;
  VariableTemporal& operator=(const VariableTemporal&) = delete;

 private:
  std::string nombre_;
  std::optional<std::string> antes_;
};

}  // namespace ayuda
