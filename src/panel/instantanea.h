// panel/instantanea.h: la respuesta de una ruta de solo lectura, armada una vez por cambio y
// servida desde esos mismos bytes. Quien lee nunca arma: toma el puntero vigente.
// Un hilo propio la rearma mientras alguien la lee (una lectura en los últimos kMirada):
// - tras invalidar() (fin de un ciclo) o cuando cambia la serie (líneas nuevas del registro), a
//   lo sumo una vez cada kEntre si nadie espera;
// - y al menos una vez cada kVigencia, por lo que cambia sin aviso (el estado vivo que llega de
//   las consultas en el fondo, las fotos, la búsqueda de OrcaSlicer).
// Una lectura después de invalidar() o de una línea nueva, o tras un rato sin lectores, espera el
// armado siguiente en vez de servir bytes viejos: nunca sale algo más viejo que el último aviso
// ni que dos kVigencia. Las acciones del panel la rearman en su propio hilo antes de contestar
// (rearmar()), así la página ve su efecto en la lectura siguiente. Sin lectores no se arma nada.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class Instantanea {
 public:
  using Armar = std::function<std::string()>;
  using Serie = std::function<uint64_t()>;

  static constexpr std::chrono::milliseconds kVigencia{1000};
  static constexpr std::chrono::milliseconds kEntre{250};
  static constexpr std::chrono::seconds kMirada{10};

  // `serie` cambia cuando cambia algo que la respuesta muestra; se mira cada kEntre.
  Instantanea(Armar armar, Serie serie);
  ~Instantanea();
  Instantanea(const Instantanea&) = delete;
  Instantanea& operator=(const Instantanea&) = delete;

  // Los bytes vigentes; si hay aviso pendiente, los del armado que lo sigue.
  std::shared_ptr<const std::string> leer();
  // Algo cambió: el hilo la rearma pronto, sin esperar a kVigencia.
  void invalidar();
  // La rearma ya, en el hilo de quien llama (una acción del panel, no un lector).
  void rearmar();

 private:
  using Reloj = std::chrono::steady_clock;
  void refrescar();
  // Alguien la leyó en los últimos kMirada (con mu_ tomado).
  bool mirada(Reloj::time_point ahora) const;

  Armar armar_;
  Serie serie_;

  std::mutex armarMu_;  // un armado a la vez: el último en terminar es el más nuevo

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const std::string> bytes_;  // protegido por mu_
  Reloj::time_point armada_{};                // protegido por mu_: comienzo del último armado
  uint64_t serieArmada_ = 0;                  // protegido por mu_
  bool sucia_ = true;                         // protegido por mu_
  int esperando_ = 0;                         // protegido por mu_: lectores que esperan armado
  Reloj::time_point leida_{};                 // protegido por mu_: última lectura
  bool parar_ = false;                        // protegido por mu_

  std::thread hilo_;
};
