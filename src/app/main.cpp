/*
 * Passes the command line to app_main and returns its exit code.
 */
#include "app/app_main.hpp"

int main(int argc, char** argv) { return velmo::app::app_main(argc, argv); }
