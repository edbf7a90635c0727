// Every test binary runs with HOME in a fresh temporary directory, so that
// nothing a test does (logs, databases) touches the real home directory.

#include "support/temp_dir.h"

int main(int argc, char** argv) { return pulsevane::testing::RunTestsWithTemporaryHome(argc, argv); }
