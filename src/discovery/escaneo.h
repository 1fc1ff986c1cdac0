// discovery/escaneo.h: el escaneo de la red local en busca de impresoras que todavía no están
// configuradas: anuncios de Bambu y pruebas TCP/HTTP a cada dirección de las /24 privadas de esta
// compu (Klipper, OctoPrint, PrusaLink).
// buscarImpresoras corre en la tarea de quien la llama (un pedido del panel) y lanza hasta 64
// pruebas y una búsqueda de Bambu, que espera antes de volver. Los escaneos van de a uno: un
// segundo espera al primero. No queda nada entre escaneos.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/contexto.h"
#include "discovery/encontrada.h"

// Una interfaz de red como la lista el sistema.
struct Interfaz {
  std::string nombre;
  bool arriba = false;
  bool loopback = false;
  std::vector<std::string> direcciones;  // IPv4 o IPv6 en texto
};

// Las interfaces de esta compu con sus direcciones (getifaddrs); vacía si no se pueden leer.
std::vector<Interfaz> interfacesDelSistema();

// Direcciones candidatas: de cada interfaz arriba y no loopback, cada IPv4 privada (10/8,
// 172.16/12, 192.168/16; también escrita como IPv6) da su /24 (sin mirar la máscara), una sola
// vez por prefijo, del .1 al .254, sin las direcciones propias.
std::vector<std::string> hostsRed(const std::vector<Interfaz>& interfaces);
std::vector<std::string> hostsRed();

// Si se abre una conexión TCP a "host:puerto" en 350 ms (se cierra enseguida).
bool abierto(const std::string& hostPuerto);

// Qué contesta en esa dirección (host o host:puerto); nada si no es una impresora conocida.
// Lee a lo sumo kMaxPrueba bytes de cada respuesta.
std::optional<Encontrada> probar(const std::string& direccion);
inline constexpr int64_t kMaxPrueba = 64 * 1024;

struct OpcionesBusqueda {
  int puertoSsdp = 2021;           // QUOBEL_SSDP_PORT
  std::vector<std::string> extra;  // QUOBEL_SCAN_EXTRA, antes que las de la red
  // QUOBEL_SCAN_SOLO_EXTRA=1: solo se prueban las de extra; ni la red de la compu ni anuncios.
  bool soloExtra = false;
};
// Las opciones del entorno del proceso.
OpcionesBusqueda opcionesBusqueda();
// Las entradas de una lista separada por comas, recortadas y sin las vacías.
std::vector<std::string> listaExtra(const std::string& texto);

// Un escaneo: escucha anuncios de Bambu durante `escucha` y prueba las direcciones candidatas
// (con soloExtra, solo prueba las de extra y no escucha).
// Devuelve las impresoras no configuradas (por host, host:puerto o serial), una vez cada una,
// ordenadas por equipo y host.
std::vector<Encontrada> buscarImpresoras(const Contexto& ctx, std::chrono::milliseconds escucha,
                                         const OpcionesBusqueda& op);
