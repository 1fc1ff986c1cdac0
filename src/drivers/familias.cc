#include "drivers/driver.h"

// Las familias se agregan aquí a medida que existen sus drivers.
std::shared_ptr<Driver> crearDriver(const Printer&) { return nullptr; }
