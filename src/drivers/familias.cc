#include "drivers/bambu.h"
#include "drivers/driver.h"
#include "drivers/moonraker.h"
#include "drivers/octoprint.h"
#include "drivers/prusalink.h"

std::shared_ptr<Driver> crearDriver(const Printer& p) {
  if (p.tipo == "klipper") return std::make_shared<Moonraker>(p);
  if (p.tipo == "octoprint") return std::make_shared<OctoPrint>(p);
  if (p.tipo == "prusalink") return std::make_shared<PrusaLink>(p);
  if (p.tipo == "bambu") return std::make_shared<Bambu>(p);
  return nullptr;
}

bool palabraValida(const std::string& palabra) {
  return palabra == "pausar" || palabra == "reanudar" || palabra == "cancelar";
}
