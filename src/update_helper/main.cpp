// ostrelin-update-helper: the program takes no arguments; everything comes from its environment.
#include "update_helper/entry.hpp"

int main() { return ostrelin_update_helper::main(); }
