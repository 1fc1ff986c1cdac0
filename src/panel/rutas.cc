#include "panel/expulsa.h"
#include "panel/servidor.h"

// Cada parte del panel agrega aquí sus rutas de la API.
void registrarRutas(Panel& panel) { registrarExpulsa(panel); }
