// The main of test binaries that use the network: it runs every test inside
// a private network namespace of its own, where only a loopback interface
// exists, so that nothing a test does can reach another host. It re-executes
// itself under `unshare -n` (root, as in CI), brings loopback up and admits
// every group to unprivileged ICMP sockets there. Where no namespace can be
// made, the tests run as they are and those that need one skip themselves
// (see InPrivateNetns).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/temp_dir.h"

namespace pulsevane::testing {

bool InPrivateNetns() {
  const char* v = std::getenv("PULSEVANE_TEST_NETNS");
  return v != nullptr && std::string(v) == "1";
}

}  // namespace pulsevane::testing

int main(int argc, char** argv) {
  if (std::getenv("PULSEVANE_TEST_NETNS") == nullptr) {
    ::setenv("PULSEVANE_TEST_NETNS", "0", 1);
    // Try the namespace; if unshare is not allowed, the exec fails and we
    // carry on here without it.
    if (::system("unshare -n true >/dev/null 2>&1") == 0) {
      ::setenv("PULSEVANE_TEST_NETNS", "1", 1);
      std::vector<std::string> args{"unshare", "-n", "--", "sh", "-c",
                                    "ip link set lo up && sysctl -q -w net.ipv4.ping_group_range='0 2147483647' "
                                    ">/dev/null 2>&1; exec \"$0\" \"$@\"",
                                    std::filesystem::read_symlink("/proc/self/exe").string()};
      for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
      std::vector<char*> cargs;
      for (auto& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      ::execvp("unshare", cargs.data());
      ::setenv("PULSEVANE_TEST_NETNS", "0", 1);
    }
  }
  return pulsevane::testing::RunTestsWithTemporaryHome(argc, argv);
}
