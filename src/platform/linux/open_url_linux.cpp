// Opening a URL with xdg-open, the desktop's URL opener, started with
// posix_spawn (safe in a program with many threads, and it reports a failed
// exec). The openers that have finished are collected on every later call
// and by CollectFinishedOpeners; one still running when the program ends
// passes to init.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop.h"

extern char** environ;

namespace pulsevane::platform {
namespace {

std::mutex openers_mu;
std::vector<pid_t> openers;  // started, not yet collected

void CollectLocked() {
  std::erase_if(openers, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

}  // namespace

utils::Status OpenUrl(const std::string& url) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawnattr_init(&attr); e != 0) return utils::Fail(std::string("spawn: ") + std::strerror(e));
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) {
    posix_spawnattr_destroy(&attr);
    return utils::Fail(std::string("spawn: ") + std::strerror(e));
  }
  // The opener gets default signal handling, no blocked signals, a session
  // of its own (a terminal's Ctrl-C is not for it) and none of our
  // descriptors but the standard three.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  char name[] = "xdg-open";
  char* argv[] = {name, const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  const int e = posix_spawnp(&pid, name, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  std::lock_guard lock(openers_mu);
  CollectLocked();
  if (e != 0) return utils::Fail(std::string("exec: \"xdg-open\": ") + std::strerror(e));
  openers.push_back(pid);
  return {};
}

std::size_t CollectFinishedOpeners() {
  std::lock_guard lock(openers_mu);
  CollectLocked();
  return openers.size();
}

// Linux asks no permission for the Wi-Fi name: nl80211 gives it to anyone.
utils::Status RequestLocationAuthorization() { return {}; }

}  // namespace pulsevane::platform
