// core/resultado.h: el valor de una operación que puede fallar.
// Un fallo es una frase terminada, en español, lista para el panel, el registro o una fila de la
// nube. Nada se lanza entre subsistemas: quien llama decide si la devuelve, la registra o la
// ignora.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

template <typename T>
class [[nodiscard]] Resultado {
 public:
  static Resultado bien(T valor) { return Resultado(std::move(valor), std::string()); }
  static Resultado fallo(std::string frase) { return Resultado(std::nullopt, std::move(frase)); }

  // Permite escribir `return valor;` y `return Resultado<T>::fallo(...)`.
  Resultado(T valor) : valor_(std::move(valor)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return valor_.has_value(); }
  const T& valor() const {
    assert(valor_);
    return *valor_;
  }
  T& valor() {
    assert(valor_);
    return *valor_;
  }
  // El valor, o el valor por omisión del tipo cuando falló (como pide withTimeout).
  T valorO(T otro = T()) const { return valor_ ? *valor_ : std::move(otro); }
  const std::string& error() const { return error_; }

 private:
  Resultado(std::optional<T> v, std::string e) : valor_(std::move(v)), error_(std::move(e)) {}
  std::optional<T> valor_;
  std::string error_;
};

template <>
class [[nodiscard]] Resultado<void> {
 public:
  Resultado() = default;
  static Resultado bien() { return Resultado(); }
  static Resultado fallo(std::string frase) {
    Resultado r;
    r.falla_ = true;
    r.error_ = std::move(frase);
    return r;
  }
  template <typename U>
  static Resultado de(const Resultado<U>& otro) {
    return otro.ok() ? bien() : fallo(otro.error());
  }
  bool ok() const { return !falla_; }
  const std::string& error() const { return error_; }

 private:
  bool falla_ = false;
  std::string error_;
};

using Error = Resultado<void>;
