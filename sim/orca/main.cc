// quobel-sim-orca: el OrcaSlicer de mentira como programa (ver sim/orca/simorca.h).
#include <string>
#include <vector>

#include "sim/orca/simorca.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return simOrca(args);
}
