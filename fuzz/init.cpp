// Set-up shared by every fuzz target, run once before the first input (by
// libFuzzer, or by driver.cpp's main in other builds).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The logs of the code under test go to a home of their own, never the
  // user's.
  if (const char* dir = std::getenv("PULSEVANE_FUZZ_HOME"); dir != nullptr && *dir != '\0') {
    ::setenv("HOME", dir, 1);
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pulsevane-fuzz-" +
                          std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  ::setenv("HOME", dir.c_str(), 1);
  return 0;
}
