#include "panel/acciones.h"

#include <string_view>

#include "panel/servidor.h"
#include "photos/fotos.h"

namespace {

bool blanco(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// El data URL puede pesar casi 6 MiB: se lee como vista sobre el JSON ya armado, recortado igual
// que argTexto, para no copiarlo dos veces más en una compu con poca memoria.
std::string_view textoGrande(const nlohmann::json& args, const char* nombre,
                             std::string& respaldo) {
  auto it = args.find(nombre);
  if (it == args.end() || !it->is_string()) {
    respaldo = argTexto(args, nombre);
    return respaldo;
  }
  std::string_view v = it->get_ref<const std::string&>();
  while (!v.empty() && blanco(v.front())) v.remove_prefix(1);
  while (!v.empty() && blanco(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace

void registrarFotos(Panel& panel) {
  Puente& p = panel.puente;
  panel.ruta(
      "/api/foto",
      [&p](const httplib::Request&, httplib::Response& res, const nlohmann::json& args) -> Error {
        std::string respaldo;
        Error e = guardarFoto(p.ctx, argTexto(args, "id"), textoGrande(args, "data", respaldo));
        if (!e.ok()) return e;
        responder(res, 200, {{"ok", 1}});
        return Error::bien();
      });
  // Nunca falla: un id raro, una impresora que no está o una foto que no existe dan lo mismo.
  panel.ruta(
      "/api/foto_quitar",
      [&p](const httplib::Request&, httplib::Response& res, const nlohmann::json& args) -> Error {
        quitarFoto(p.ctx, argTexto(args, "id"));
        responder(res, 200, {{"ok", 1}});
        return Error::bien();
      });
}

// La respuesta sale cuando cmdLocal vuelve; el refresco de estado que lanza sigue aparte.
void registrarCmd(Panel& panel) {
  Puente& p = panel.puente;
  panel.ruta(
      "/api/cmd",
      [&p](const httplib::Request&, httplib::Response& res, const nlohmann::json& args) -> Error {
        Error e = p.taller.cmdLocal(argTexto(args, "id"), argTexto(args, "accion"));
        if (!e.ok()) return e;
        responder(res, 200, {{"ok", 1}});
        return Error::bien();
      });
}
