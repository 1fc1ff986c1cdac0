// discovery/ssdp.h: búsqueda de impresoras Bambu por sus anuncios UDP (estilo SSDP) y la tabla de
// sus modelos. buscarBambu corre en la tarea de búsqueda de un escaneo, junto a las pruebas TCP;
// no guarda nada entre búsquedas. La tabla es fija y solo se lee.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/encontrada.h"

struct ModeloBambu {
  const char* codigo;  // como lo anuncia la impresora
  const char* equipo;
  const char* modelo;  // "cama", "mini" o "caja"
};
extern const ModeloBambu bambuModelos[10];

// El pedido de búsqueda, 121 bytes con sus CRLF.
extern const std::string_view kBusquedaBambu;

// Puerto donde se escuchan los anuncios: QUOBEL_SSDP_PORT, 2021 si no está.
int puertoSsdp();

// Un anuncio recibido → la impresora que anuncia; nada si no es un anuncio válido de Bambu.
// `ip`: dirección de quien lo mandó, vacía si no se sabe.
std::optional<Encontrada> parseSSDP(std::string_view datagrama, const std::string& ip);

// Escucha en `puerto` (o en uno libre si está tomado), manda el pedido de búsqueda a los lugares
// donde escuchan las Bambu y llama a `alEncontrar` con cada anuncio válido que llegue antes de
// `escucha`, en orden de llegada y desde el hilo que llama. Una misma impresora puede llegar
// varias veces. Los problemas terminan la búsqueda sin avisar.
void buscarBambu(std::chrono::milliseconds escucha,
                 const std::function<void(const Encontrada&)>& alEncontrar, int puerto = 2021);
