#include "panel/buscar.h"

#include <nlohmann/json.hpp>

#include "core/util.h"
#include "discovery/escaneo.h"
#include "discovery/octo.h"
#include "panel/servidor.h"

using nlohmann::json;

std::chrono::milliseconds segBusqueda(const json& args) {
  double seg = 0;
  if (!leerReal(argTexto(args, "seg"), seg) || !(seg >= 2 && seg <= 20)) seg = 7;
  return std::chrono::milliseconds(static_cast<int64_t>(seg * 1000));
}

void registrarBuscar(Panel& panel) {
  panel.ruta("/api/buscar",
             [&panel](const httplib::Request&, httplib::Response& res, const json& args) {
               std::vector<Encontrada> halladas =
                   buscarImpresoras(panel.puente.ctx, segBusqueda(args), opcionesBusqueda());
               json lista = json::array();
               for (const Encontrada& e : halladas) lista.push_back(aJson(e));
               responder(res, 200, {{"encontradas", std::move(lista)}});
               return Error::bien();
             });
  panel.ruta("/api/octo_pedir",
             [](const httplib::Request&, httplib::Response& res, const json& args) {
               auto token = octoPedir(argTexto(args, "host"));
               if (!token.ok()) return Error::fallo(token.error());
               responder(res, 200, {{"token", token.valor()}});
               return Error::bien();
             });
  panel.ruta("/api/octo_ver",
             [](const httplib::Request&, httplib::Response& res, const json& args) {
               auto llave = octoVer(argTexto(args, "host"), argTexto(args, "token"));
               if (!llave.ok()) return Error::fallo(llave.error());
               responder(res, 200, {{"key", llave.valor()}, {"listo", !llave.valor().empty()}});
               return Error::bien();
             });
}
