#include "panel/acciones.h"
#include "panel/buscar.h"
#include "panel/cuenta.h"
#include "panel/estado.h"
#include "panel/expulsa.h"
#include "panel/orca.h"
#include "panel/servidor.h"

// Cada parte del panel agrega aquí sus rutas de la API.
void registrarRutas(Panel& panel) {
  registrarFotos(panel);
  registrarOrca(panel);
  registrarExpulsa(panel);
  registrarCuenta(panel);
  registrarEstado(panel);
  registrarCmd(panel);
  registrarBuscar(panel);
}
