#pragma once
// Running the program (or any command) as a child process in tests.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pulsevane::testing {

struct ProcessResult {
  int exit_code = -1;    // when it exited
  int term_signal = 0;   // when a signal ended it
  std::string out, err;
};

// A running child with its standard output and error collected in files.
class Process {
 public:
  // argv[0] is looked up in PATH. `env` entries are added to (or replace
  // those of) the current environment.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
          const std::string& cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the end, at most `limit`; none if it is still running then.
  std::optional<ProcessResult> Wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
};

// Runs to the end (killed after `limit`).
ProcessResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(30), const std::string& cwd = "");

// Whether this process may create a private network namespace (unshare -n),
// which every run of the whole program in tests needs.
bool CanUnshareNet();

// argv prefixed so that the program runs in a fresh private network
// namespace with only a loopback interface (brought up).
std::vector<std::string> InPrivateNet(const std::vector<std::string>& argv);

// Polls `pred` until it holds or `limit` passes: first after 0.25 ms, then
// twice as long each time up to every 20 ms.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);

}  // namespace pulsevane::testing
