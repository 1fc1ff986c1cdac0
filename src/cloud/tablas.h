// cloud/tablas.h: el único lugar que conoce las tablas de la nube, sus columnas, sus palabras de
// estado y cada filtro, orden y límite que usa el puente. El resto del código arma sus rutas de
// sbRest con estas funciones y nunca escribe una consulta a mano.
//
// Todo valor que entra en una consulta va escapado (escaparConsulta): un id con "&", "," o ")" no
// puede agregar ni cambiar un filtro. Un UUID o un número quedan igual. Dentro de una lista in.()
// además se entrecomilla el valor que lo necesita, para que una coma no lo parta en dos.
// Funciones puras, seguras desde cualquier hilo.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tablas {

// Tablas.
inline constexpr const char* kTrabajos = "trabajos";
inline constexpr const char* kComandos = "comandos";
inline constexpr const char* kImpresoras = "impresoras";
inline constexpr const char* kPedidos = "pedidos";
inline constexpr const char* kKit = "kit";
inline constexpr const char* kDatos = "datos";

// Baldes del almacenamiento.
inline constexpr const char* kBaldeTrabajos = "rovuzo";
inline constexpr const char* kBaldeCotizar = "cotizar";
inline constexpr const char* kBaldeCamara = "camara";
// Prefijo de la ruta de un trabajo cuyo archivo está en el balde de cotizaciones.
inline constexpr const char* kPrefijoCotizar = "cotizar:";

// Valores de la cabecera Prefer.
inline constexpr const char* kPreferUpsert = "resolution=merge-duplicates";
inline constexpr const char* kPreferDevolver = "return=representation";

// Palabras de la columna estado de trabajos.
namespace estado {
inline constexpr const char* pendiente = "pendiente";
inline constexpr const char* enviando = "enviando";
inline constexpr const char* laminando = "laminando";
inline constexpr const char* imprimiendo = "imprimiendo";
inline constexpr const char* pausado = "pausado";
inline constexpr const char* terminado = "terminado";
inline constexpr const char* error = "error";
inline constexpr const char* cancelado = "cancelado";
inline constexpr const char* porLaminar = "por_laminar";
inline constexpr const char* laminado = "laminado";
}  // namespace estado

// Columnas (varias tablas comparten nombres: id, user_id, estado, nombre...).
namespace col {
inline constexpr const char* id = "id";
inline constexpr const char* userId = "user_id";
inline constexpr const char* impresoraId = "impresora_id";
inline constexpr const char* nombre = "nombre";
inline constexpr const char* archivo = "archivo";
inline constexpr const char* estado = "estado";
inline constexpr const char* progreso = "progreso";
inline constexpr const char* error = "error";
inline constexpr const char* datos = "datos";
inline constexpr const char* actualizado = "actualizado";
inline constexpr const char* creado = "creado";
// comandos
inline constexpr const char* accion = "accion";
inline constexpr const char* hecho = "hecho";
// impresoras
inline constexpr const char* tipo = "tipo";
inline constexpr const char* visto = "visto";
// pedidos
inline constexpr const char* timeline = "timeline";
inline constexpr const char* etapa = "etapa";
// kit y datos
inline constexpr const char* data = "data";
inline constexpr const char* updatedAt = "updated_at";
}  // namespace col

// Claves del objeto datos de un trabajo.
namespace dato {
inline constexpr const char* horas = "horas";
inline constexpr const char* gramos = "gramos";
inline constexpr const char* tipos = "tipos";
inline constexpr const char* colores = "colores";
inline constexpr const char* costoKg = "costo_kg";
inline constexpr const char* laminadoPor = "laminado_por";
inline constexpr const char* archivoLaminado = "archivo_laminado";
inline constexpr const char* expulsa = "expulsa";
inline constexpr const char* inicio = "inicio";
inline constexpr const char* impresora = "impresora";
inline constexpr const char* fin = "fin";
inline constexpr const char* horasReales = "horas_reales";
inline constexpr const char* autoImprimir = "auto_imprimir";
inline constexpr const char* cotizar = "cotizar";
inline constexpr const char* pedido = "pedido";
inline constexpr const char* fila = "fila";
inline constexpr const char* origen = "origen";
// Valor de laminado_por y de origen.
inline constexpr const char* orca = "orca";
}  // namespace dato

// Acciones de la tabla comandos que el puente conoce; las demás van al driver.
namespace accion {
inline constexpr const char* pausar = "pausar";
inline constexpr const char* reanudar = "reanudar";
inline constexpr const char* cancelar = "cancelar";
inline constexpr const char* foto = "foto";
inline constexpr const char* camaLista = "cama_lista";
inline constexpr const char* expulsar = "expulsar";
}  // namespace accion

// Miembros del objeto estado de impresoras (además de los del St de la impresora).
namespace publicado {
inline constexpr const char* camaT = "cama_t";
inline constexpr const char* cama = "cama";
inline constexpr const char* errorConexion = "error_conexion";
inline constexpr const char* trabajo = "trabajo";
inline constexpr const char* puente = "puente";
inline constexpr const char* version = "version";
inline constexpr const char* fotoT = "foto_t";
inline constexpr const char* fotoErr = "foto_err";
}  // namespace publicado

// pedidos: la línea de tiempo y sus etapas.
namespace pedido {
inline constexpr const char* t = "t";
inline constexpr const char* nota = "nota";
inline constexpr const char* etapa = "etapa";
inline constexpr const char* imprimiendo = "imprimiendo";
inline constexpr const char* listo = "listo";
}  // namespace pedido

// Claves del objeto data de kit.
namespace kit {
inline constexpr const char* fila = "fila";
inline constexpr const char* clientes = "clientes";
inline constexpr const char* imps = "imps";
inline constexpr const char* form = "form";
inline constexpr const char* upd = "_upd";
inline constexpr const char* id = "id";
inline constexpr const char* done = "done";
inline constexpr const char* n = "n";
inline constexpr const char* h = "h";
inline constexpr const char* t = "t";
inline constexpr const char* cada = "cada";
inline constexpr const char* ult = "ult";
inline constexpr const char* rid = "rid";
}  // namespace kit

// Claves del objeto data de datos (inventario de filamento).
namespace inventario {
inline constexpr const char* rolls = "rolls";
inline constexpr const char* type = "type";
inline constexpr const char* color = "color";
inline constexpr const char* left = "left";
inline constexpr const char* invAuto = "invAuto";
inline constexpr const char* upd = "_upd";
}  // namespace inventario

// Id de una fila como va en un filtro: un número en dígitos decimales (sin exponente ni
// fracción), un texto tal cual, null vacío.
std::string idTexto(const nlohmann::json& valor);

// Un valor escapado para ir después de "eq." en una consulta.
std::string valor(const std::string& v);
// Ids unidos con "," para una lista in.(): cada uno escapado y entrecomillado si hace falta.
std::string lista(const std::vector<std::string>& ids);

// Los elementos de una respuesta que son objetos (una respuesta que no es lista no da ninguno).
std::vector<nlohmann::json> filas(const nlohmann::json& respuesta);
// El primer objeto de una respuesta, si hay.
std::optional<nlohmann::json> primera(const nlohmann::json& respuesta);

// Rutas de sbRest, relativas a "/rest/v1/". impresoras son los ids de las impresoras configuradas
// en su orden; quien llama no las pide con la lista vacía.

// GET: trabajos pendientes de estas impresoras, el más viejo primero (20 como mucho).
std::string pendientes(const std::vector<std::string>& impresoras);
// GET: la cotización más vieja por laminar de estas impresoras.
std::string porLaminar(const std::vector<std::string>& impresoras);
// GET: trabajos que quedaron en vuelo (enviando, laminando, imprimiendo, pausado).
std::string enVuelo(const std::vector<std::string>& impresoras);
// PATCH condicional {estado: enviando} con kPreferDevolver: tomar un trabajo pendiente.
std::string reclamarTrabajo(const std::string& id);
// PATCH condicional {estado: laminando} con kPreferDevolver: tomar una cotización.
std::string reclamarCotizacion(const std::string& id);
// PATCH condicional con kPreferDevolver: un trabajo que sigue en manos de este puente (laminando o
// enviando); si la web lo canceló, no cambia nada.
std::string trabajoEnCurso(const std::string& id);
// GET: el trabajo solo si quedó con ese estado y ese actualizado (la relectura de una escritura
// cuya respuesta se perdió).
std::string trabajoComo(const std::string& id, const std::string& estado,
                        const std::string& actualizado);
// GET: el trabajo solo si tiene ese archivo (la relectura de un insert cuya respuesta se perdió).
std::string trabajoConArchivo(const std::string& id, const std::string& archivo);
// GET: los datos de un trabajo.
std::string datosTrabajo(const std::string& id);
// GET: estado y datos de todos los trabajos de un pedido.
std::string trabajosDePedido(const std::string& pedidoId);
// PATCH: cualquier otra actualización de un trabajo.
std::string trabajo(const std::string& id);
// POST: un trabajo nuevo.
std::string nuevoTrabajo();

// GET: comandos en espera de estas impresoras, el más viejo primero (20 como mucho).
std::string comandosEnEspera(const std::vector<std::string>& impresoras);
// PATCH {hecho: true} con kPreferDevolver: cerrar un comando que sigue abierto.
std::string comando(const std::string& id);
// GET: el comando solo si ya está cerrado.
std::string comandoHecho(const std::string& id);

// POST con kPreferUpsert: publicar todas las impresoras.
std::string publicarImpresoras();
// DELETE: olvidar una impresora quitada.
std::string impresora(const std::string& id);

// GET: la línea de tiempo de un pedido.
std::string timelinePedido(const std::string& id);
// GET: etapa y línea de tiempo de un pedido.
std::string etapaPedido(const std::string& id);
// PATCH: escribir un pedido.
std::string pedidoFila(const std::string& id);

// GET: el registro de mantenimiento del usuario.
std::string leerKit(const std::string& userId);
// POST con kPreferUpsert: escribir el registro de mantenimiento.
std::string guardarKit();
// PATCH con kPreferDevolver: el registro de mantenimiento solo si su data->>_upd sigue siendo
// `upd` (nullopt: si no tiene). Así una escritura no pisa lo que la web cambió desde la lectura.
std::string guardarKitSi(const std::string& userId, const std::optional<std::string>& upd);
// PATCH con kPreferDevolver: el inventario, con la misma condición.
std::string guardarInventarioSi(const std::string& userId, const std::optional<std::string>& upd);
// POST sin upsert: el primer registro de mantenimiento (choca si otro lo creó en medio).
std::string nuevoKit();
// GET: el inventario del usuario.
std::string leerInventario(const std::string& userId);
// PATCH: escribir el inventario.
std::string guardarInventario(const std::string& userId);

}  // namespace tablas
