// The main function of every fuzz target. afl-fuzz runs a target once per
// input, handing it the input on standard input; given file or directory
// arguments instead, the target runs on each file in turn (directories by
// their files, in name order), which replays a corpus or a crash.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Inputs beyond this are cut: every parser under test refuses far less.
constexpr std::size_t kMaxInput = 1 << 20;

void Run(const std::string& bytes) {
  const std::string input = bytes.substr(0, kMaxInput);
  // A copy of just the input's size, so that reading past it is caught.
  std::vector<std::uint8_t> copy(input.begin(), input.end());
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The logs of the code under test go to a home of their own, never the
// user's.
void PrivateHome() {
  if (const char* dir = std::getenv("PULSEVANE_FUZZ_HOME"); dir != nullptr && *dir != '\0') {
    ::setenv("HOME", dir, 1);
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pulsevane-fuzz-" +
                          std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  ::setenv("HOME", dir.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  PrivateHome();
  if (argc < 2) {
    std::string input;
    input.resize(kMaxInput);
    std::size_t n = 0;
    while (n < input.size()) {
      const std::size_t got = std::fread(input.data() + n, 1, input.size() - n, stdin);
      if (got == 0) break;
      n += got;
    }
    input.resize(n);
    Run(input);
    return 0;
  }
  std::size_t ran = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const auto& f : files) {
      Run(ReadFile(f));
      ++ran;
    }
  }
  std::fprintf(stderr, "%s: %zu inputs ran\n", argv[0], ran);
  return 0;
}
