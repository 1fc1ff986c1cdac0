// sim/anuncio/anunciador.h: una impresora Bambu en modo LAN que se anuncia por UDP como las de
// verdad: cada tanto manda su NOTIFY al broadcast (puerto 2021) y contesta directo a quien manda
// un M-SEARCH (al grupo 239.255.255.250 o al broadcast, puertos 1990 y 2021). El texto es el de
// las impresoras: cabeceras USN, Location, NT y las propias DevModel/DevName..., con CRLF.
// Solo para espacios de red de prueba (o 127.0.0.1): nunca se usa en la red de la compu.
// Todos los métodos se pueden llamar desde cualquier hilo.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct DatosAnuncio {
  std::string ip;      // la dirección propia (de dónde sale y qué dice Location)
  std::string serial;  // USN
  std::string modelo = "C12";
  std::string nombre = "3DP-01P-426";
  // Cada cuánto se anuncia sola; 0: solo contesta búsquedas.
  std::chrono::milliseconds cada{std::chrono::seconds(5)};
  int puertoAviso = 2021;                        // adonde van los anuncios al broadcast
  std::vector<int> puertosBusqueda{1990, 2021};  // donde escucha los M-SEARCH
};

// El NOTIFY que manda una impresora con esos datos.
std::string textoAnuncio(const DatosAnuncio& d);

class Anunciador {
 public:
  explicit Anunciador(DatosAnuncio d);
  ~Anunciador();
  Anunciador(const Anunciador&) = delete;
  Anunciador& operator=(const Anunciador&) = delete;

  // Abre sus sockets y empieza; false si no pudo (la IP no es de esta red, por ejemplo).
  bool start();
  void stop();
  // Búsquedas recibidas y anuncios mandados hasta ahora.
  int busquedas() const { return busquedas_; }
  int anuncios() const { return anuncios_; }

 private:
  void correr();

  const DatosAnuncio d_;
  int envio_ = -1;             // socket ligado a la IP propia, con broadcast
  std::vector<int> escuchas_;  // uno por puerto de búsqueda
  std::atomic<bool> parar_{false};
  std::atomic<int> busquedas_{0};
  std::atomic<int> anuncios_{0};
  std::mutex mu_;     // start y stop
  std::thread hilo_;  // protegido por mu_
};

}  // namespace sim
