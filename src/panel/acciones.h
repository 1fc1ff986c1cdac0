// panel/acciones.h: las llamadas del panel que actúan sobre una impresora: una acción de control
// (pausar, reanudar, cancelar, cama lista), guardar y borrar su foto. Corren en las tareas del
// servidor del panel.
#pragma once

class Panel;

// Registra "/api/foto" y "/api/foto_quitar".
void registrarFotos(Panel& panel);
// Registra "/api/cmd".
void registrarCmd(Panel& panel);
