/*
 * Builds and holds the private namespaces. The constructor writes the resolv.conf and
 * nsswitch.conf contents into a temporary directory and starts a sleep under InResolverNamespace.
 * It then waits until that process has become the sleep, by which point the set-up script has run.
 * Enter and Run reach the namespaces through /proc/<pid>/ns of that holder, so they need it alive.
 */
#include "support/dns_netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pulsevane::testing {

using namespace std::chrono_literals;

bool CanUnshareNetAndMount() {
  // Probed once per process with the same unshare options; every later call gets the cached
  // result.
  static const bool kOk = [] {
    ProcessResult r = Run({"unshare", "-n", "-m", "--propagation", "private", "true"}, {}, 10s);
    return r.exit_code == 0;
  }();
  return kOk;
}

DnsNetns::DnsNetns(const std::string& resolv_conf) : dir_(std::make_unique<TempDir>()) {
  if (dir_->Path().empty()) {
    error_ = "no temporary directory";
    return;
  }
  const std::string resolv = dir_->Path() + "/resolv.conf";
  const std::string nsswitch = dir_->Path() + "/nsswitch.conf";
  std::ofstream(resolv) << resolv_conf;
  std::ofstream(nsswitch) << kHostsByDnsOnly;
  // The holder lives 5 minutes at most should the test be killed before it
  // can end it; no test here runs that long.
  holder_ = std::make_unique<Process>(InResolverNamespace(resolv, nsswitch, {"sleep", "300"}));
  if (!holder_->Started()) {
    error_ = "cannot run unshare";
    return;
  }
  // Ready once the set-up has run and the shell has become the sleep.
  const std::string cmdline = "/proc/" + std::to_string(holder_->Pid()) + "/cmdline";
  std::optional<ProcessResult> ended;
  const bool ready = Eventually(
      [&] {
        // An early exit means the set-up failed; it ends the wait at once and its status and
        // stderr go into error_.
        if ((ended = holder_->Wait(0ms))) return true;
        // cmdline is NUL-separated, so the sleep's begins "sleep\0"; earlier stages (unshare, sh)
        // do not.
        return ReadFile(cmdline).starts_with(std::string("sleep\0", 6));
      },
      10s);
  if (ended) {
    error_ = "namespace set-up failed (status " + std::to_string(ended->exit_code) + "): " + ended->err;
  } else if (!ready) {
    error_ = "namespace set-up did not finish in 10 s";
  }
}

DnsNetns::~DnsNetns() = default;

pid_t DnsNetns::Pid() const { return holder_ ? holder_->Pid() : -1; }

std::vector<std::string> DnsNetns::Enter(const std::vector<std::string>& argv) const {
  const std::string ns = "/proc/" + std::to_string(Pid()) + "/ns/";
  // Both namespaces are joined, so the command sees the mounted resolv.conf as well as the
  // loopback-only network.
  std::vector<std::string> out{"nsenter", "--net=" + ns + "net", "--mount=" + ns + "mnt", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool DnsNetns::Run(const std::function<void()>& fn) const {
  if (!Ok()) return false;
  bool joined = false;
  // A fresh thread because setns changes the network namespace of the calling thread only; the
  // test's own thread stays where it was.
  std::thread t([&] {
    const int fd = ::open(("/proc/" + std::to_string(Pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (joined) fn();
  });
  t.join();
  // joined is read after join, which orders it after the thread's write.
  return joined;
}

}  // namespace pulsevane::testing
