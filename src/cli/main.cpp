// cairnlight: the launcher in a terminal. `cairnlight --help` lists the commands.
#include "cli/commands.hpp"

int main(int argc, char** argv) {
  return cairnlight::cli::run(argc, argv);
}
