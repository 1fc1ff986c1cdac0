// core/util.h: ayudantes pequeños que comparten todos los subsistemas.
// Todas son seguras para llamar desde cualquier hilo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace re2 {
class RE2;
}

// UUID versión 4 en minúsculas (8-4-4-4-12), de la fuente aleatoria criptográfica del sistema.
std::string uuid();
// n bytes aleatorios como 2n dígitos hexadecimales en minúsculas.
std::string randHex(int n);
// Hora UTC "2006-01-02T15:04:05.000Z", milisegundos truncados.
std::string nowISO();
// La misma forma para un instante dado en milisegundos Unix (para relojes inyectados).
std::string isoDeMs(int64_t ms);
// Milisegundos Unix del reloj real.
int64_t nowMs();
// Nombre apto para archivo: acentos plegados, lo raro a "_", a lo sumo los últimos 90 bytes.
std::string safeName(std::string_view texto);
// Letras acentuadas (48 pares) a su letra simple; lo demás queda igual.
std::string accentFold(std::string_view texto);
// Los textos de una lista JSON; cualquier otro valor da una lista vacía.
std::vector<std::string> strList(const nlohmann::json& valor);

// Lo más hondo que se acepta de un JSON de afuera (nube, impresoras, panel, perfiles). Los de
// verdad no pasan de 10 niveles; uno de 30 000 agotaba la pila de una tarea al copiarlo.
inline constexpr int kProfundidadJson = 64;
// El texto como JSON, o un valor descartado (is_discarded) si no es JSON o anida más de
// kProfundidadJson objetos y listas. Sin recursión: sirve en la pila chica de una tarea.
nlohmann::json leerJson(std::string_view texto);
// Los niveles de listas y objetos abiertos a la vez en un texto JSON (sin contar lo que va entre
// comillas); no hace falta que el texto sea JSON válido. Sin recursión.
int profundidadJson(std::string_view texto);
// MD5 en 32 dígitos hexadecimales en minúsculas.
std::string md5hex(std::string_view datos);
// Duración escrita ("1d 2h 30m", "45s") en horas; 0 si no hay nada legible.
double parseDur(std::string_view texto);
// Números separados (por "," o por el patrón dado); se saltan los que no se leen.
std::vector<double> floats(std::string_view texto, const re2::RE2* separador = nullptr);
// Número decimal de punto flotante como lo lee strtod en "C"; falla con texto sobrante o vacío.
bool leerReal(std::string_view texto, double& salida);
// Base64 estándar (RFC 4648, con relleno).
std::string base64(std::string_view datos);
bool deBase64(std::string_view texto, std::string& salida);
// Solo las letras ASCII cambian: nombres de archivo, cabeceras y claves, nunca texto del usuario.
std::string minusculas(std::string_view texto);
// El archivo que informa una impresora es el que se le subió: sin carpeta delante, sin importar
// mayúsculas y sin extensión de archivo de impresión (una Bambu nombra un proyecto sin su
// ".gcode.3mf"). Falso si alguno está vacío.
bool mismoArchivo(const std::string& informado, const std::string& subido);
std::string mayusculas(std::string_view texto);
// Recorta espacio blanco (espacio, \t, \n, \v, \f, \r) en ambos extremos.
std::string recortar(std::string_view texto);
// Extensión del último segmento de la ruta, con su punto; vacía si no tiene.
std::string extensionDe(std::string_view ruta);
// Redondeo a n decimales, mitades lejos del cero.
double redondear(double x, int decimales);
// printf a std::string.
std::string formato(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Un número en su forma impresa más corta: 7125, 1.5, 1e+06, 1e-05.
std::string numeroTexto(double x);
