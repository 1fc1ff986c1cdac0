// ayuda/panel_prueba.h: un panel de verdad dentro del proceso de pruebas, en un puerto libre de
// 127.0.0.1, sobre un Puente con su propia carpeta de datos temporal. Las pruebas le hablan por
// HTTP con ayuda/cliente_http.h y pueden agregar rutas propias con panel->ruta(...).
#pragma once

#include <memory>
#include <string>

#include "ayuda/carpeta.h"
#include "ayuda/cliente_http.h"
#include "core/ajustes.h"
#include "loop/puente.h"
#include "panel/servidor.h"

namespace ayuda {

class PanelDePrueba {
 public:
  // `config`: el texto de config.json con que arranca (vacío: sin archivo). `puertoPedido`: 0 para
  // uno libre cualquiera; `puerto` queda en 0 si no se pudo tomar.
  explicit PanelDePrueba(const std::string& config = "", bool conRutas = true,
                         int puertoPedido = 0) {
    if (!config.empty()) escribirArchivo(carpeta / "config.json", config, 0600);
    Ajustes aj = ajustesCon(carpeta.ruta());
    aj.panelPort = puertoPedido;
    aj.webURL = "http://127.0.0.1:9";
    aj.sbURL = "http://127.0.0.1:9";
    puente = std::make_unique<Puente>(aj);
    panel = std::make_unique<Panel>(*puente);
    if (conRutas) registrarRutas(*panel);
    puerto = panel->escuchar();
  }
  ~PanelDePrueba() {
    panel.reset();
    puente.reset();
  }

  // Una llamada a la API como la hace la página.
  RespuestaHttp api(const std::string& ruta, const std::string& cuerpoJson = "{}") const {
    return ayuda::api(puerto, ruta, cuerpoJson);
  }

  CarpetaTemporal carpeta;
  std::unique_ptr<Puente> puente;
  std::unique_ptr<Panel> panel;
  int puerto = 0;
};

}  // namespace ayuda
