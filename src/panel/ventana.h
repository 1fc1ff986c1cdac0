// panel/ventana.h: abre el panel en una ventana propia de un navegador tipo Chromium, o con el
// abridor del escritorio. Los programas se lanzan sin esperarlos y sin dejar zombis.
#pragma once

#include <string>
#include <vector>

// Muestra el panel si QUOBEL_NO_BROWSER no lo impide.
void openPanel(int puerto, const std::string& dataDir);
// Lanza el primer navegador que arranque; true si alguno arrancó.
bool abrirVentana(const std::string& direccion, const std::string& dataDir);
// Candidatos: QUOBEL_NAVEGADOR primero, luego los que están en el PATH.
std::vector<std::string> navegadores();
