/*
 * Process entry point: hands the arguments to app::Main and returns its exit status.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return pulsevane::app::Main(argc, argv); }
