/*
 * Entry point that passes argc and argv unchanged to vornix_main.
 */
#include "app/vornix.hpp"

int main(int argc, char **argv) { return vornix_main(argc, argv); }
