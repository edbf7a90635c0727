// The main of test binaries that use the network: it runs every test inside
// a private network namespace of its own, where only a loopback interface
// exists, so that nothing a test does can reach another host. The process
// moves itself into a new namespace before any thread starts (root, as in
// CI), brings loopback up and admits every group to unprivileged ICMP
// sockets there; no child process is needed, so each test's process starts
// quickly. Where no namespace can be made, the tests run as they are and
// those that need one skip themselves (see InPrivateNetns).

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/netns.h"
#include "support/temp_dir.h"
#include "utils/unique_fd.h"

namespace pulsevane::testing {

bool InPrivateNetns() {
  const char* v = std::getenv("PULSEVANE_TEST_NETNS");
  return v != nullptr && std::string(v) == "1";
}

namespace {

// Enters a new network namespace and readies its loopback; false when the
// namespace cannot be made or its loopback cannot be brought up.
bool EnterPrivateNetns() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  utils::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.Get() < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s.Get(), SIOCGIFFLAGS, &req) != 0) return false;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (::ioctl(s.Get(), SIOCSIFFLAGS, &req) != 0) return false;
  // The namespace's own setting: ICMP echo sockets for every group, as the
  // distributions configure it. Tests that need it skip where it fails.
  std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
  return true;
}

}  // namespace
}  // namespace pulsevane::testing

int main(int argc, char** argv) {
  // A child of a test (a death test's, or a program the test starts) keeps
  // the namespace its parent made.
  if (std::getenv("PULSEVANE_TEST_NETNS") == nullptr) {
    ::setenv("PULSEVANE_TEST_NETNS", pulsevane::testing::EnterPrivateNetns() ? "1" : "0", 1);
  }
  return pulsevane::testing::RunTestsWithTemporaryHome(argc, argv);
}
