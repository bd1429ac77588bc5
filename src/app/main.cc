/*
 * Hands the process arguments to cli_main and returns its result as the exit status.
 */
#include "app/cli.h"

int main(int argc, char** argv) { return qz::cli_main(argc, argv); }
