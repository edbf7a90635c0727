/*
 * Spawns a child with posix_spawnp, with standard input from /dev/null and standard output and
 * error in two temporary files, and collects its status and output when it ends. Process owns the
 * pid and both files: Wait reaps the child and reads the files, and the destructor kills and reaps
 * a child that is still there and deletes the files. Run combines the two, killing on timeout;
 * CanUnshareNet and InPrivateNet build on Run and unshare, and Eventually polls a predicate with
 * growing sleeps.
 */
#include "support/process.h"

#include <algorithm>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace pulsevane::testing {
namespace {

// mkstemp replaces the X's and creates the file; only the name is kept, because the child reopens
// the file by path.
std::string TempFile(const char* tag) {
  std::string tmpl = "/tmp/pulsevane-proc-";
  tmpl += tag;
  tmpl += "-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd >= 0) ::close(fd);
  return tmpl;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& cwd) {
  out_path_ = TempFile("out");
  err_path_ = TempFile("err");

  // The current environment goes into a map so that same-named entries of env replace it; entries
  // without '=' are dropped, and envp comes out sorted by name.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // posix_spawnp takes char*, so argv is copied into strings owned here; these and env_strings
  // must outlive the spawn call.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // There is no O_CREAT here, so the open works only because TempFile already created the file; if
  // it did not, the spawn fails.
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // The child starts with default signal handling and an empty mask,
  // whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // On failure pid_ is -1, so Started is false and Wait returns a default result at once.
  if (posix_spawnp(&pid_, argp[0], &fa, &attr, argp.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

Process::~Process() {
  // A child that is still running, or has ended but was not reaped, is killed and reaped so that
  // no zombie is left; after a successful Wait, pid_ is -1 and this step is skipped.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

void Process::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<ProcessResult> Process::Wait(std::chrono::milliseconds limit) {
  // A child that never started gives the defaults: exit_code -1, term_signal 0 and empty output.
  if (pid_ <= 0) return ProcessResult{};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs, so the loop never blocks past the deadline; it
    // checks again every 10 ms.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Clearing pid_ keeps Signal and the destructor from acting on a reaped pid, which the system
  // may reuse.
  pid_ = -1;
  ProcessResult res;
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.term_signal = WTERMSIG(status);
  res.out = ReadFile(out_path_);
  res.err = ReadFile(err_path_);
  return res;
}

ProcessResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  std::chrono::milliseconds limit, const std::string& cwd) {
  Process p(argv, env, cwd);
  // On timeout the child is killed and given 5 s to be reaped; if even that fails, the result is
  // the default one with exit_code -1.
  if (auto r = p.Wait(limit)) return *r;
  p.Signal(SIGKILL);
  return p.Wait(std::chrono::seconds(5)).value_or(ProcessResult{});
}

bool CanUnshareNet() {
  // The probe runs once per process; the static keeps its answer for every later call.
  static const bool kOk = [] {
    ProcessResult r = Run({"unshare", "-n", "true"}, {}, std::chrono::seconds(10));
    return r.exit_code == 0;
  }();
  return kOk;
}

std::vector<std::string> InPrivateNet(const std::vector<std::string>& argv) {
  // `ip link set lo up` inside the namespace, then exec the program there.
  std::vector<std::string> out{"unshare", "-n", "--", "sh", "-c", "ip link set lo up 2>/dev/null; exec \"$0\" \"$@\""};
  // sh -c takes the word after the script as $0, so the program's argv lands in "$0" "$@": for
  // {"ping", "-c1"}, $0 is ping and $@ is -c1.
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Most conditions hold within a few milliseconds: look soon, then less
  // often, so a quick test is not held for a whole polling step.
  auto step = std::chrono::microseconds(250);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
    // Sleeps run 0.25, 0.5, 1, 2, 4, 8 and 16 ms, then 20 ms each time; the last sleep can overrun
    // the deadline by up to 20 ms.
    step = std::min<std::chrono::microseconds>(step * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace pulsevane::testing
