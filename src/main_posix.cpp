/*
 * Hands the process's arguments unchanged to runMain and returns its status.
 */
#include "main.h"

int main(int argc, char** argv) { return envhatch::runMain(argc, argv); }
