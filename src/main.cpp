/*
 * Entry point: hands the whole run to tessaline::run and returns its result as the exit status.
 */
#include "shell/startup.h"

int main() { return tessaline::run(); }
