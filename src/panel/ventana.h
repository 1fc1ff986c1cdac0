// panel/ventana.h: abre el panel en una ventana propia de un navegador tipo Chromium, o con el
// abridor del escritorio. Los programas se lanzan sin esperarlos y sin dejar zombis.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

// Muestra el panel si QUOBEL_NO_BROWSER no lo impide. Como root no se busca navegador ni se usa
// xdg-open (Chromium no arranca como root sin apagar su caja de arena, y eso no se hace): solo se
// lanza el de QUOBEL_NAVEGADOR, si lo hay; si no, la salida estándar dice dónde abrir el panel.
void openPanel(int puerto, const std::string& dataDir, bool comoRoot = geteuid() == 0);
// Lanza el primer navegador que arranque; true si alguno arrancó.
bool abrirVentana(const std::string& direccion, const std::string& dataDir);
// Candidatos: QUOBEL_NAVEGADOR primero, luego los que están en el PATH.
std::vector<std::string> navegadores();
