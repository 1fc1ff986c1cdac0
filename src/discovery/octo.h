// discovery/octo.h: pedir una API key a un OctoPrint con su flujo de llaves de aplicación: el
// puente pide en nombre de "quobel Rovuzo", el operador lo permite en la página de OctoPrint y el
// puente consulta hasta que llega la llave. No guarda estado: el panel lleva el token entre
// llamadas. Se llaman desde las tareas del panel.
#pragma once

#include <string>

#include "core/resultado.h"

// Pide permiso; devuelve el token del pedido.
Resultado<std::string> octoPedir(const std::string& host);
// Consulta un pedido: la llave si ya lo permitieron, "" mientras no decidan, o el error.
Resultado<std::string> octoVer(const std::string& host, const std::string& token);
