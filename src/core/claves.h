// core/claves.h: las claves JSON del archivo de configuración, declaradas una sola vez.
// Las columnas y palabras de las tablas de la nube viven en cloud/tablas.h.
#pragma once

namespace clave {
// Config
inline constexpr const char* printers = "printers";
// Orca settings object; aJson(Config) always writes it.
inline constexpr const char* orca = "orca";
// Session object, or null; a null on read clears the stored session.
inline constexpr const char* session = "session";
// Object of string values; written only when non-empty, and non-string values are skipped on read.
inline constexpr const char* camas = "camas";
// Object whose values are lists of strings; non-string elements are dropped on read.
inline constexpr const char* camaPed = "camaPed";
// Object of Uso records; an empty map is not written at all.
inline constexpr const char* uso = "uso";
// List of Cierre records; on read, entries without trabajo or cuerpo are dropped.
inline constexpr const char* cierres = "cierres";
// Printer
inline constexpr const char* id = "id";
inline constexpr const char* nombre = "nombre";
inline constexpr const char* tipo = "tipo";
inline constexpr const char* host = "host";
inline constexpr const char* port = "port";
inline constexpr const char* key = "key";
inline constexpr const char* serial = "serial";
// Names both Printer's user string and Session's nested user object; which one depends on the
// object being read.
inline constexpr const char* user = "user";
inline constexpr const char* pass = "pass";
inline constexpr const char* storage = "storage";
// mqttPort and ftpPort, like port, are written only when nonzero, so 0 round-trips as absent.
inline constexpr const char* mqttPort = "mqttPort";
inline constexpr const char* ftpPort = "ftpPort";
// ams and gcodeOk are written only when true; an absent key leaves the struct default.
inline constexpr const char* ams = "ams";
inline constexpr const char* gcodeOk = "gcodeOk";
// Nested Expulsa object, omitted when the printer has none; null on read removes it.
inline constexpr const char* expulsa = "expulsa";
inline constexpr const char* modelo = "modelo";
inline constexpr const char* equipo = "equipo";
// Session y User
inline constexpr const char* access_token = "access_token";
inline constexpr const char* refresh_token = "refresh_token";
// Read only as an integer; a real such as 1.5 leaves the previous value.
inline constexpr const char* expires_at = "expires_at";
inline constexpr const char* email = "email";
// Orca
inline constexpr const char* exe = "exe";
// Object of objects of strings, written as null when Orca has no profiles.
inline constexpr const char* perfiles = "perfiles";
inline constexpr const char* autoFila = "autoFila";
inline constexpr const char* impresoraDefault = "impresoraDefault";
inline constexpr const char* maquina = "maquina";
inline constexpr const char* proceso = "proceso";
inline constexpr const char* filamento = "filamento";
// Expulsa
inline constexpr const char* activo = "activo";
inline constexpr const char* min = "min";
inline constexpr const char* gcode = "gcode";
inline constexpr const char* probado = "probado";
inline constexpr const char* confiar = "confiar";
inline constexpr const char* camaVacia =
    "camaVacia";  // solo en la prueba: el operador la vio vacía
// Uso
inline constexpr const char* trabajos = "trabajos";
inline constexpr const char* ok = "ok";
inline constexpr const char* fallidos = "fallidos";
inline constexpr const char* horas = "horas";
inline constexpr const char* gramos = "gramos";
inline constexpr const char* ultimo = "ultimo";
inline constexpr const char* ultFin = "ultFin";
inline constexpr const char* ultFecha = "ultFecha";
inline constexpr const char* desde = "desde";
// Cierre
inline constexpr const char* trabajo = "trabajo";
inline constexpr const char* impresora = "impresora";
// Holds an object in the file while Cierre keeps it as JSON text.
inline constexpr const char* cuerpo = "cuerpo";
inline constexpr const char* fraccion = "fraccion";
inline constexpr const char* pedido = "pedido";
inline constexpr const char* nota = "nota";
inline constexpr const char* listo = "listo";
}  // namespace clave
