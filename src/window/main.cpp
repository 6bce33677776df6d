#include "window/app.hpp"

int main() {
  cairnlight::run();
}
