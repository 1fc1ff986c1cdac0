#include "slicing/cotizacion.h"

#include <nlohmann/json.hpp>

// TODO(taller): laminar la cotización; hasta entonces la fila queda "por_laminar".
void laminarCotiza(Contexto&, Nube&, const Printer&, const nlohmann::json&) {}
