// loop/fechas.h: las fechas que el taller lee de la nube.
#pragma once

#include <cstdint>
#include <string_view>

// Fecha y hora RFC 3339 con su zona ("2024-05-01T10:00:00.123-05:00", "…Z") en ms Unix.
// false si el texto no es una fecha así.
bool leerRFC3339(std::string_view texto, int64_t& ms);
