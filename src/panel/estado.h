// panel/estado.h: "/api/estado", la foto de todo lo que muestra la página del panel: la cuenta, el
// error del ciclo, el registro, OrcaSlicer y cada impresora con su estado vivo. Se sirve desde
// bytes ya armados (Panel::rutaCacheada), nunca más viejos que un refresco de la página.
// Solo lee y nunca falla: no habla con la red ni con las impresoras. La configuración se lee con
// cfgMu y el estado vivo con las copias del Taller; cada impresora se ve tal como estaba al leerla.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

struct Puente;
class Panel;

// El objeto que contesta "/api/estado"; el enlace de Google lleva selloGoogle.
nlohmann::json estadoPanel(Puente& p, const std::string& selloGoogle);

void registrarEstado(Panel& panel);
