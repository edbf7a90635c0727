// The main function of the fuzz targets in builds without libFuzzer (GCC):
// it replays inputs. Given file or directory arguments, the target runs on
// each file in turn (directories by their files, in name order), which
// replays a corpus or a crash; without arguments it runs once on standard
// input. Arguments that begin with '-' are libFuzzer's flags and are
// skipped, so that a replay's command line (`-runs=0 DIR`) serves both kinds
// of build.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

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

}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> args;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') args.emplace_back(argv[i]);
  }
  if (args.empty()) {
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
  for (const auto& arg : args) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    if (!std::filesystem::exists(arg, ec)) {
      std::fprintf(stderr, "%s: %s: no such file or directory\n", argv[0], arg.c_str());
      return 1;
    }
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
