#pragma once
// A private network and mount namespace whose resolver is one the test
// controls, for running the whole program (and the test's own servers)
// where name lookups go nowhere else.
//
// Inside, only loopback exists (brought up), and /etc/resolv.conf is a file
// of the test's, bind-mounted over the real one in the private mount
// namespace only; by default it names 127.0.0.53, where a test puts a
// BlackholeDns (or nothing, for a resolver that refuses at once). Host
// lookups are made to use that file alone: /etc/nsswitch.conf is replaced
// by "files dns" and a name service cache daemon's socket is hidden, so no
// lookup can leave through a daemon outside.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pulsevane::testing {

class Process;
class TempDir;

// A resolver that asks 127.0.0.53 only, 5 s a try, two tries: a lookup it
// gets no answer for takes 10 s or more.
inline constexpr const char* kBlackholeResolvConf = "nameserver 127.0.0.53\noptions timeout:5 attempts:2\n";
inline constexpr const char* kHostsByDnsOnly =
    "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\nnetworks: files\n";

// argv prefixed so that it runs in a fresh network and mount namespace set
// up as above, with `resolv_conf_file` and `nsswitch_file` (paths of files
// with that content) mounted over the system's. When the set-up fails the
// command ends with status 97 before argv runs.
inline std::vector<std::string> InResolverNamespace(const std::string& resolv_conf_file,
                                                    const std::string& nsswitch_file,
                                                    const std::vector<std::string>& argv) {
  std::vector<std::string> out{
      "unshare", "-n", "-m", "--propagation", "private", "--", "sh", "-c",
      "ip link set lo up || exit 97\n"
      "mount --bind \"$1\" /etc/resolv.conf || exit 97\n"
      "if [ -e /etc/nsswitch.conf ]; then mount --bind \"$2\" /etc/nsswitch.conf || exit 97; fi\n"
      "for d in /run/nscd /var/run/nscd; do\n"
      "  if [ -d \"$d\" ]; then mount -t tmpfs tmpfs \"$d\" || exit 97; fi\n"
      "done\n"
      "shift 2\n"
      "exec \"$@\"\n",
      "pulsevane-resolver-ns", resolv_conf_file, nsswitch_file};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Whether this process may make those namespaces (root, as in CI).
bool CanUnshareNetAndMount();

// Such a namespace, held open by a sleeping process for the object's life.
class DnsNetns {
 public:
  explicit DnsNetns(const std::string& resolv_conf = kBlackholeResolvConf);
  ~DnsNetns();
  DnsNetns(const DnsNetns&) = delete;
  DnsNetns& operator=(const DnsNetns&) = delete;

  // Whether the namespace is ready; otherwise error() says what failed.
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  pid_t Pid() const;

  // argv prefixed with nsenter into both namespaces; the program keeps the
  // process id of the command.
  std::vector<std::string> Enter(const std::vector<std::string>& argv) const;

  // Runs fn on a thread that has joined the network namespace (sockets it
  // makes are there, and stay there whichever thread uses them later) and
  // waits for it. Returns false, without running fn, when the thread could
  // not join: nothing a test means for the namespace runs outside it.
  bool Run(const std::function<void()>& fn) const;

 private:
  std::unique_ptr<TempDir> dir_;  // the two files
  std::unique_ptr<Process> holder_;
  std::string error_;
};

}  // namespace pulsevane::testing
