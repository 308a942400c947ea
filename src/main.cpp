/*
 * Passes the command line to run and exits with its status.
 */
#include "lib/startup.hpp"

int main(int argc, char** argv) { return zelvo::lib::run(argc, argv); }
