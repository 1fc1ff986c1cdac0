#include "loop/taller.h"

// TODO(taller): el envío de un trabajo; hasta entonces no se reclama ninguna fila.
void Taller::sendJob(const Printer&, const nlohmann::json&, std::shared_ptr<Live>) {}
