/*
 * Hands control to cairnlight::run and exits with status 0 once it returns.
 */
#include "lib.hpp"

int main() { cairnlight::run(); }
