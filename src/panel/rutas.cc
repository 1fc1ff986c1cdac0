#include "panel/orca.h"
#include "panel/servidor.h"

// Cada parte del panel agrega aquí sus rutas de la API.
void registrarRutas(Panel& panel) { registrarOrca(panel); }
