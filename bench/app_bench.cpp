// The whole program as a user runs it: how fast it starts, how much memory
// it holds idle and after an hour's use, and how much CPU it takes idle.
//   build/release/bench/app_bench [--runs N] [--idle-seconds S] [--activity-minutes M] [--quick]
// Runs as root: every run of the program is in a private network namespace
// (unshare -n) that holds only a loopback interface, where a small HTTP
// server answers the probes with 204. Without such a namespace the
// benchmark says so and runs nothing. The stored configuration points the
// probe at that server and turns the public address lookup off; nothing
// leaves the machine. The program runs headless: no DISPLAY,
// WAYLAND_DISPLAY or XDG_RUNTIME_DIR, and the session and system buses at
// addresses where nothing listens. Every run has a HOME of its own.
//
// 1. Start-up: the wall time from starting the program to "Server started."
//    in its log (watched with inotify), over N runs (default 10) on a
//    database that an earlier run created and that holds the settings: the
//    normal start. Apart, N very first starts, without a database (these run
//    with the default settings, whose probes fail in the namespace). Printed:
//    min/median/max, and where the median's time goes by the log's own
//    time stamps. Target: median <= 50 ms.
// 2. Idle memory: VmRSS and VmHWM after S seconds (default 60) of probing
//    every 5 s (the default MonitorInterval) with no dashboard open.
//    Target: VmRSS <= 15 MiB.
// 3. Memory after an hour's use, in M minutes (default 12): MonitorInterval
//    1, so that the minutes hold up to M * 60 probe cycles (720 in 12
//    minutes, an hour's worth at 5 s; somewhat fewer, as the probes of an
//    outage are 2 s apart); every minute an outage (the probe server answers
//    503 until the outage is recorded and a few seconds more) and a
//    dashboard visit (the page and the files it names,
//    /stats?firstweekday=mon, /dailyoutages and today's /outages), with a
//    /connstatus stream open through every third outage. Printed: VmRSS
//    each minute, the probe cycles and the outages recorded (rows of the
//    outages table), VmRSS and VmHWM at the end. Target: VmRSS <= 15 MiB.
// 4. Idle CPU: utime + stime (/proc/<pid>/stat) over the S idle seconds of
//    2, which start 5 s after "Server started.", as a share of one core.
//    Target: <= 0.1 %. Beside it the same by the process's CPU-time clock,
//    to the nanosecond (utime and stime count whole clock ticks).
// 5. Idle wake-ups: the context switches, voluntary and not, of all the
//    program's threads (/proc/<pid>/task/*/status) over the same S seconds,
//    per second, with each thread's share by its name; and the threads at
//    the end. Targets: <= 1.5 wake-ups/s, <= 8 threads.
// Printed with the memory figures: the largest shares of VmRSS by mapping.
// Each phase ends with SIGTERM, and the program must end with status 0.
// A table of the figures, their targets and ok / over closes the output;
// the exit status is 1 when a phase could not be run to its end.
// --quick: 3 runs, 10 idle seconds, 1 minute of activity.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "comm/context.h"
#include "config/config.h"
#include "db/init.h"
#include "support/fake_http_server.h"
#include "support/http_client.h"

namespace pv = pulsevane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Mode = pv::testing::FakeHttpServer::Mode;

extern char** environ;

namespace {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

std::unexpected<std::string> Fail(std::string message) { return std::unexpected(std::move(message)); }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr double kStartTargetMs = 50;
constexpr double kRssTargetMiB = 15;
constexpr double kCpuTargetPercent = 0.1;
constexpr double kWakeupsTargetPerSecond = 1.5;
constexpr double kThreadsTarget = 8;
// How long the program may take to log "Server started.", and to end after SIGTERM.
constexpr auto kStartLimit = 10s;
constexpr auto kStopLimit = 10s;
// The idle CPU time is counted from this long after the start.
constexpr auto kIdleSettle = 5s;

// ---------------------------------------------------------------------------
// The command line.

struct Options {
  int runs = 10;
  int idle_seconds = 60;
  int activity_minutes = 12;
  // The program measured: this build's, or another (an older build, to
  // compare in one run).
  std::string program = PULSEVANE_BINARY;
};

// The program every phase starts (Options::program).
std::string g_program = PULSEVANE_BINARY;

constexpr const char* kUsage =
    "usage: app_bench [--runs N] [--idle-seconds S] [--activity-minutes M] [--quick] [--program PATH]\n"
    "  --runs N              starts measured, each kind (default 10)\n"
    "  --idle-seconds S      the idle phase (default 60)\n"
    "  --activity-minutes M  the hour of use, compressed (default 12)\n"
    "  --quick               3 runs, 10 idle seconds, 1 minute of activity\n"
    "  --program PATH        measure this build of the program instead of this tree's\n";

Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  auto number = [](std::string_view text, int lo, int hi) -> std::optional<int> {
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return std::nullopt;
    return v;
  };
  struct Numeric {
    std::string_view name;
    int* value;
    int lo, hi;
  };
  const Numeric numeric[] = {{"--runs", &o.runs, 1, 1000},
                             {"--idle-seconds", &o.idle_seconds, 1, 3600},
                             {"--activity-minutes", &o.activity_minutes, 1, 600}};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      o.runs = 3;
      o.idle_seconds = 10;
      o.activity_minutes = 1;
      continue;
    }
    if (arg == "--program") {
      if (i + 1 >= argc) return Fail("--program needs a path");
      o.program = argv[++i];
      continue;
    }
    bool known = false;
    for (const auto& n : numeric) {
      std::optional<std::string_view> text;
      if (arg == n.name) {
        if (i + 1 >= argc) return Fail(std::string(n.name) + " needs a value");
        text = argv[++i];
      } else if (arg.starts_with(n.name) && arg.size() > n.name.size() && arg[n.name.size()] == '=') {
        text = arg.substr(n.name.size() + 1);
      } else {
        continue;
      }
      const auto v = number(*text, n.lo, n.hi);
      if (!v) {
        return Fail(std::string(n.name) + " takes a whole number from " + std::to_string(n.lo) + " to " +
                    std::to_string(n.hi));
      }
      *n.value = *v;
      known = true;
      break;
    }
    if (!known) return Fail("unknown argument: " + std::string(arg));
  }
  return o;
}

// ---------------------------------------------------------------------------
// Files and directories.

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pulsevane-app-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool Ok() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// The file's text from byte `from` on ("" when it cannot be read). A file
// shorter than that was started anew: all of it.
std::string ReadFrom(const std::string& path, std::uintmax_t from) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return "";
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return "";
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size < from) from = 0;
  std::string out(size - from, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd.Get(), out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string LogPath(const std::string& home) { return home + "/.pulsevane/logs/pulsevane.log"; }
std::string DbPath(const std::string& home) { return home + "/.pulsevane/pulsevane.db"; }

// ---------------------------------------------------------------------------
// Child processes.

std::optional<std::string> Which(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return std::nullopt;
}

// A child process, killed and reaped when the object goes if it has not
// been reaped before.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      Kill();
      pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(); }

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Whether it has ended; it is not reaped.
  bool Ended() const {
    if (pid_ <= 0) return true;
    siginfo_t si{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_;
  }
  // Its wait status once it has ended (and is reaped), waiting at most
  // `limit`; none while it still runs.
  std::optional<int> Wait(Clock::duration limit) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return status;
      }
      if (r < 0 && errno != EINTR) {
        pid_ = -1;
        return std::nullopt;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
  }
  void Kill() {
    if (pid_ <= 0) return;
    const pid_t pid = pid_;
    ::kill(pid, SIGKILL);
    if (!Wait(5s)) std::fprintf(stderr, "app_bench: process %d did not end within 5 s of SIGKILL\n", pid);
  }

 private:
  pid_t pid_ = -1;
};

struct SpawnOptions {
  std::vector<std::string> env;  // the whole environment
  std::string output;            // standard output and error ("": /dev/null)
  int netns_fd = -1;             // a network namespace entered before the exec
};

// Starts argv[0] (looked up in PATH). The child dies with this process
// (PR_SET_PDEATHSIG, tied to the calling thread: call on the main thread),
// and with a namespace given it is in that namespace from before its exec,
// or it never runs.
Result<Child> Spawn(const std::vector<std::string>& argv, const SpawnOptions& o) {
  const auto path = Which(argv.at(0));
  if (!path) return Fail(argv[0] + ": not found in PATH");
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> env = o.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd out(o.output.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                : ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (in.Get() < 0 || out.Get() < 0)
    return Fail("cannot open the child's standard files: " + std::string(std::strerror(errno)));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe2: " + std::string(std::strerror(errno)));
  UniqueFd report_r(fds[0]), report_w(fds[1]);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Fail("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    int err = 0;
    sigset_t none;
    sigemptyset(&none);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
      err = errno != 0 ? errno : ESRCH;
    } else if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
      err = errno;
    } else if (o.netns_fd >= 0 && ::setns(o.netns_fd, CLONE_NEWNET) != 0) {
      err = errno;
    } else if (::dup2(in.Get(), 0) < 0 || ::dup2(out.Get(), 1) < 0 || ::dup2(out.Get(), 2) < 0) {
      err = errno;
    } else {
      ::execve(path->c_str(), argp.data(), envp.data());
      err = errno;
    }
    [[maybe_unused]] const ssize_t n = ::write(report_w.Get(), &err, sizeof err);
    ::_exit(127);
  }
  Child child(pid);
  report_w = UniqueFd();
  // The pipe closes at the exec; before it, a failure sends its errno.
  pollfd p{report_r.Get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return Fail(argv[0] + ": neither started nor failed within 5 s");
  int err = 0;
  if (::read(report_r.Get(), &err, sizeof err) == static_cast<ssize_t>(sizeof err)) {
    (void)child.Wait(5s);
    return Fail(argv[0] + ": cannot start: " + std::strerror(err));
  }
  return child;
}

// This process's environment.
std::vector<std::string> OwnEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Runs a command to its end (killed after `limit`): whether it exited with 0.
bool Succeeds(const std::vector<std::string>& argv, Clock::duration limit) {
  auto c = Spawn(argv, {.env = OwnEnv(), .output = "", .netns_fd = -1});
  if (!c) return false;
  const auto status = c->Wait(limit);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// ---------------------------------------------------------------------------
// The network namespace.

std::optional<ino_t> NetnsInode(const std::string& proc_path) {
  struct stat st {};
  if (::stat(proc_path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// A private network namespace with only a loopback interface (up), held by
// a process (`unshare -n ... sleep`) that lives at most `lifetime` and is
// killed when the object goes.
class Netns {
 public:
  static Result<std::unique_ptr<Netns>> Make(std::chrono::seconds lifetime) {
    auto ns = std::unique_ptr<Netns>(new Netns());
    auto holder = Spawn({"unshare", "-n", "--", "sh", "-c",
                         "ip link set lo up && exec sleep " + std::to_string(lifetime.count())},
                        {.env = OwnEnv(), .output = "", .netns_fd = -1});
    if (!holder) return Fail("namespace holder: " + holder.error());
    ns->holder_ = std::move(*holder);
    const std::string proc = "/proc/" + std::to_string(ns->holder_.Pid());
    const auto own = NetnsInode("/proc/self/ns/net");
    if (!own) return Fail("cannot read this process's network namespace");
    // Ready once the holder sleeps: unshare has made the namespace and the
    // loopback interface is up.
    const auto deadline = Clock::now() + 5s;
    for (;;) {
      if (ReadFile(proc + "/comm") == "sleep\n") break;
      if (ns->holder_.Ended()) return Fail("the namespace holder ended (is `ip` installed?)");
      if (Clock::now() >= deadline) return Fail("the namespace holder was not ready within 5 s");
      std::this_thread::sleep_for(2ms);
    }
    ns->fd_ = UniqueFd(::open((proc + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (ns->fd_.Get() < 0 || ::fstat(ns->fd_.Get(), &st) != 0) return Fail("cannot open the namespace");
    if (st.st_ino == *own) return Fail("the holder is still in this process's network namespace");
    ns->inode_ = st.st_ino;
    return ns;
  }
  ~Netns() {
    fd_ = UniqueFd();
    holder_.Kill();
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  int Fd() const { return fd_.Get(); }
  // Whether process `pid` is in this namespace.
  bool Holds(pid_t pid) const { return NetnsInode("/proc/" + std::to_string(pid) + "/ns/net") == inode_; }
  // Runs fn on a thread of its own inside the namespace (its sockets stay
  // there); whether the thread could enter it.
  bool Run(const std::function<void()>& fn) const {
    bool entered = false;
    std::thread t([&] {
      if (::setns(fd_.Get(), CLONE_NEWNET) != 0) return;
      entered = true;
      fn();
    });
    t.join();
    return entered;
  }

 private:
  Netns() = default;
  Child holder_;
  UniqueFd fd_;
  ino_t inode_ = 0;
};

// ---------------------------------------------------------------------------
// The program's log.

// Waits (at most `limit`) until the log under `home` holds `needle` past
// byte `from`, watching the directories with inotify: the log's text from
// `from` on. An error when the time passes or the program ends first.
Result<std::string> WaitForLog(const std::string& home, std::uintmax_t from, std::string_view needle,
                               Clock::duration limit, const Child& program) {
  const std::string dirs[] = {home, home + "/.pulsevane", home + "/.pulsevane/logs"};
  UniqueFd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (in.Get() < 0) return Fail("inotify_init1: " + std::string(std::strerror(errno)));
  bool watched[3] = {};
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Each directory is watched once it exists (the first start makes them).
    for (int i = 0; i < 3; ++i) {
      if (!watched[i])
        watched[i] = ::inotify_add_watch(in.Get(), dirs[i].c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO) >= 0;
    }
    std::string text = ReadFrom(LogPath(home), from);
    if (text.find(needle) != std::string::npos) return text;
    if (program.Ended()) return Fail("the program ended before it logged " + std::string(needle));
    const auto left = deadline - Clock::now();
    if (left <= 0s) return Fail("the program did not log " + std::string(needle) + " in time");
    // An event wakes the wait at once; the short limit only covers a
    // directory made between the watch attempt and the read.
    pollfd p{in.Get(), POLLIN, 0};
    const auto wait = std::min<Clock::duration>(left, 20ms);
    (void)::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    char buf[4096];
    while (::read(in.Get(), buf, sizeof buf) > 0) {
    }
  }
}

// The time of the record with message `msg` in the log text, in Unix
// milliseconds (the records' times are RFC 3339 with milliseconds).
std::optional<std::int64_t> RecordTime(const std::string& text, const std::string& msg) {
  const auto at = text.find("\"msg\":\"" + msg + "\"");
  if (at == std::string::npos) return std::nullopt;
  const auto line = text.rfind('\n', at);
  const std::string rec = text.substr(line == std::string::npos ? 0 : line + 1);
  const std::string key = "{\"time\":\"";
  if (!rec.starts_with(key) || rec.size() < key.size() + 24) return std::nullopt;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (std::sscanf(rec.c_str() + key.size(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &y, &mo, &d, &h, &mi, &s, &ms) != 7) {
    return std::nullopt;
  }
  const std::size_t zone = key.size() + 23;
  int offset_min = 0;
  if (rec[zone] == '+' || rec[zone] == '-') {
    int zh = 0, zm = 0;
    if (std::sscanf(rec.c_str() + zone + 1, "%2d:%2d", &zh, &zm) != 2) return std::nullopt;
    offset_min = (rec[zone] == '-' ? -1 : 1) * (zh * 60 + zm);
  } else if (rec[zone] != 'Z') {
    return std::nullopt;
  }
  using namespace std::chrono;
  const sys_days date{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}};
  const auto t = date + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms} - minutes{offset_min};
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// The program.

// The program's environment: this one's, headless, with HOME in `home`
// and both message buses where nothing listens.
std::vector<std::string> ProgramEnv(const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv = *e;
    const std::string_view name = kv.substr(0, kv.find('='));
    // XDG_RUNTIME_DIR too: a toolkit finds the default Wayland socket there.
    if (name == "HOME" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "XDG_RUNTIME_DIR" ||
        name == "DBUS_SESSION_BUS_ADDRESS" || name == "DBUS_SYSTEM_BUS_ADDRESS") {
      continue;
    }
    env.emplace_back(kv);
  }
  env.push_back("HOME=" + home);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-session-bus");
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + home + "/no-system-bus");
  return env;
}

// One run of the program, started and up.
struct Running {
  Child child;
  std::string home;
  std::string log;  // what it logged up to "Server started."
  unsigned short port = 0;
  double start_ms = 0;           // from the start to "Server started." seen
  std::optional<double> exec_to_starting_ms, starting_to_db_ms, db_to_server_ms;
};

// Starts the program in the namespace with HOME in `home` and waits for
// "Server started." in its log.
Result<Running> StartProgram(const Netns& ns, const std::string& home) {
  Running r;
  r.home = home;
  const std::uintmax_t from = FileSize(LogPath(home));
  const auto wall0 = std::chrono::system_clock::now();
  const auto t0 = Clock::now();
  auto child =
      Spawn({g_program}, {.env = ProgramEnv(home), .output = home + "/output.txt", .netns_fd = ns.Fd()});
  if (!child) return Fail(child.error());
  r.child = std::move(*child);
  if (!ns.Holds(r.child.Pid())) return Fail("the program is not in the private network namespace");  // killed
  auto text = WaitForLog(home, from, "\"msg\":\"Server started.\"", kStartLimit, r.child);
  const auto t1 = Clock::now();
  if (!text) return Fail(text.error() + "\n" + ReadFrom(LogPath(home), from) + ReadFile(home + "/output.txt"));
  r.start_ms = Ms(t1 - t0);
  r.log = std::move(*text);
  std::smatch m;
  if (!std::regex_search(r.log, m, std::regex(R"re("msg":"Server started.","address":"127\.0\.0\.1:(\d+)")re"))) {
    return Fail("no server address in the log:\n" + r.log);
  }
  r.port = static_cast<unsigned short>(std::stoi(m[1]));
  const auto spawned = std::chrono::duration_cast<std::chrono::milliseconds>(wall0.time_since_epoch()).count();
  const auto starting = RecordTime(r.log, "Starting...");
  const auto db = RecordTime(r.log, "Resolved unknown record end times.");
  const auto server = RecordTime(r.log, "Server started.");
  if (starting) r.exec_to_starting_ms = static_cast<double>(*starting - spawned);
  if (starting && db) r.starting_to_db_ms = static_cast<double>(*db - *starting);
  if (db && server) r.db_to_server_ms = static_cast<double>(*server - *db);
  return r;
}

// Stops the program with SIGTERM: the time it took; an error unless it
// ended with status 0 within the limit.
Result<double> StopProgram(Running& r) {
  const auto t0 = Clock::now();
  r.child.Signal(SIGTERM);
  const auto status = r.child.Wait(kStopLimit);
  const double took = Ms(Clock::now() - t0);
  if (!status) return Fail("still running 10 s after SIGTERM");  // killed when r goes
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return Fail("ended with " + DescribeStatus(*status) + " after SIGTERM\n" + ReadFile(r.home + "/output.txt"));
  }
  return took;
}

// Stores the settings of a run: probes of `probe_url` every `interval`
// seconds, no public address lookups; the database is made if missing.
Status StoreSettings(const std::string& home, const std::string& probe_url, int interval) {
  // The project's database code finds the database through HOME, as the
  // program does. No other thread of this process reads the environment.
  const char* was = std::getenv("HOME");
  const std::optional<std::string> old = was != nullptr ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("HOME", home.c_str(), 1);
  Status done;
  if (auto q = pv::db::InitializeQuery(pv::comm::Context::Background()); !q) {
    done = Fail("cannot open the database: " + q.error().message());
  } else {
    pv::config::Config c = pv::config::DefaultAppConfig();
    c.probe_urls = std::vector<std::string>{probe_url};
    c.monitor_interval = static_cast<std::uint16_t>(interval);
    c.resolve_external_info = false;
    if (auto u = (*q)->UpdateConfigTable(pv::comm::Context::Background(), c); !u) {
      done = Fail("cannot store the settings: " + u.error().message());
    }
    (void)(*q)->Close();
  }
  if (old) {
    ::setenv("HOME", old->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  return done;
}

// A copy of the data directory of `from` in `to`.
Status CopyHome(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy(from + "/.pulsevane", to + "/.pulsevane", std::filesystem::copy_options::recursive, ec);
  if (ec) return Fail("cannot copy the data directory: " + ec.message());
  return {};
}

// Read-only counts from the program's database, also while it runs.
class Records {
 public:
  explicit Records(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(db_, 2000);
  }
  ~Records() { sqlite3_close(db_); }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  std::optional<std::int64_t> Count(const char* sql) const {
    if (db_ == nullptr) return std::nullopt;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return std::nullopt;
    std::optional<std::int64_t> n;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }
  std::optional<std::int64_t> Outages() const { return Count("SELECT count(*) FROM outages"); }
  std::optional<std::int64_t> OpenOutages() const { return Count("SELECT count(*) FROM outages WHERE ended_at IS NULL"); }

 private:
  sqlite3* db_ = nullptr;
};

// ---------------------------------------------------------------------------
// What /proc says about a process.

struct Memory {
  double rss_mib = 0, hwm_mib = 0, anon_mib = 0, file_mib = 0;
  int threads = 0;
};

std::optional<Memory> ReadMemory(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  Memory m;
  int found = 0;
  for (std::string line; std::getline(in, line);) {
    auto kib = [&](const char* key, double& out) {
      if (!line.starts_with(key)) return;
      out = std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
      ++found;
    };
    kib("VmRSS:", m.rss_mib);
    kib("VmHWM:", m.hwm_mib);
    kib("RssAnon:", m.anon_mib);
    kib("RssFile:", m.file_mib);
    if (line.starts_with("Threads:")) m.threads = std::atoi(line.c_str() + 8);
  }
  if (found < 2) return std::nullopt;
  return m;
}

std::string Describe(const Memory& m) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "VmRSS %.1f MiB (anon %.1f, file %.1f), VmHWM %.1f MiB, %d threads", m.rss_mib,
                m.anon_mib, m.file_mib, m.hwm_mib, m.threads);
  return buf;
}

// Where the resident memory is: the `n` largest shares of VmRSS by what is
// mapped (a file's name, or [heap], [stack], [anon] for the rest), from
// /proc/<pid>/smaps, e.g. "libcrypto.so.3 2.1, [heap] 1.0" in MiB.
std::string LargestMappings(pid_t pid, std::size_t n) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/smaps"));
  std::vector<std::pair<std::string, double>> by_name;
  std::string current = "[anon]";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Rss:")) {
      const double kib = std::strtod(line.c_str() + 4, nullptr);
      auto it = std::find_if(by_name.begin(), by_name.end(), [&](const auto& e) { return e.first == current; });
      if (it == by_name.end()) {
        by_name.emplace_back(current, kib);
      } else {
        it->second += kib;
      }
      continue;
    }
    // A mapping's first line: "start-end perms offset dev inode [path]".
    const auto dash = line.find('-');
    if (dash == std::string::npos || dash == 0 || !std::isxdigit(static_cast<unsigned char>(line[0])) ||
        line.find(':') < dash) {
      continue;
    }
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields >> std::ws, path);
    if (path.empty()) {
      current = "[anon]";
    } else if (path.starts_with("[")) {
      current = path.starts_with("[stack") ? "[stack]" : path;
    } else {
      current = std::filesystem::path(path).filename().string();
    }
  }
  std::sort(by_name.begin(), by_name.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (std::size_t i = 0; i < by_name.size() && i < n; ++i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s%s %.1f", i == 0 ? "" : ", ", by_name[i].first.c_str(), by_name[i].second / 1024);
    out += buf;
  }
  return out;
}

// utime + stime in seconds (/proc/<pid>/stat, in clock ticks).
std::optional<double> CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; in >> x;) f.push_back(x);
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  if (f.size() < 13) return std::nullopt;
  const double ticks = std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Context switches, voluntary and not, of each of a process's threads: how
// often each one woke. A thread that ends takes its count with it, so a
// window is sampled often (see Wakeups) and each thread's last count kept.
struct TaskSwitches {
  std::string name;  // /proc/<pid>/task/<tid>/comm
  long long first = 0, last = 0;
};

void SampleSwitches(pid_t pid, std::map<pid_t, TaskSwitches>& tasks, bool first_sample) {
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const pid_t tid = std::atoi(entry.path().filename().c_str());
    std::istringstream in(ReadFile(entry.path().string() + "/status"));
    long long n = 0;
    int found = 0;
    for (std::string line; std::getline(in, line);) {
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.starts_with(key)) {
          n += std::atoll(line.c_str() + std::strlen(key));
          ++found;
        }
      }
    }
    if (found != 2) continue;  // ended meanwhile
    auto [it, fresh] = tasks.try_emplace(tid);
    if (fresh) {
      std::string name = ReadFile(entry.path().string() + "/comm");
      while (!name.empty() && name.back() == '\n') name.pop_back();
      it->second.name = name;
      // A thread born within the window counts from its start.
      it->second.first = first_sample ? n : 0;
    }
    it->second.last = n;
  }
}

struct Wakeups {
  double per_second = 0;
  std::size_t threads_seen = 0;
  std::string by_thread;  // "name xx/s, ..." busiest first, grouped by name
};

// Samples the threads' switches every 250 ms until `until`; none when the
// program ends first.
std::optional<Wakeups> CountWakeups(const Child& program, Clock::time_point until) {
  std::map<pid_t, TaskSwitches> tasks;
  const auto t0 = Clock::now();
  SampleSwitches(program.Pid(), tasks, true);
  while (Clock::now() < until) {
    if (program.Ended()) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 250ms));
    SampleSwitches(program.Pid(), tasks, false);
  }
  if (program.Ended()) return std::nullopt;
  const double window = std::chrono::duration<double>(Clock::now() - t0).count();
  std::map<std::string, std::pair<long long, int>> by_name;
  long long total = 0;
  for (const auto& [tid, t] : tasks) {
    total += t.last - t.first;
    auto& [n, count] = by_name[t.name];
    n += t.last - t.first;
    ++count;
  }
  std::vector<std::pair<std::string, std::pair<long long, int>>> sorted(by_name.begin(), by_name.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  Wakeups w{.per_second = static_cast<double>(total) / window, .threads_seen = tasks.size(), .by_thread = {}};
  for (const auto& [name, v] : sorted) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s%s x%d %.2f/s", w.by_thread.empty() ? "" : ", ", name.c_str(), v.second,
                  static_cast<double>(v.first) / window);
    w.by_thread += buf;
  }
  return w;
}

// The process's CPU time in seconds, to the nanosecond: its CPU-time clock
// (clock_getcpuclockid), which counts every thread, ended ones too. A finer
// look than the ticks of utime and stime.
std::optional<double> CpuClockSeconds(pid_t pid) {
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return std::nullopt;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------------------
// The dashboard.

// Local midnight of today and the last second of today, in Unix seconds.
std::pair<std::int64_t, std::int64_t> Today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const std::time_t start = std::mktime(&tm);
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  const std::time_t next = std::mktime(&tm);
  return {start, next - 1};
}

// The files a page names (scripts, style sheets, icons) on its own server.
std::vector<std::string> FilesOf(const std::string& page) {
  std::vector<std::string> out;
  static const std::regex kRef(R"re((?:src|href)="([^"]+)")re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kRef); it != std::sregex_iterator() && out.size() < 20;
       ++it) {
    std::string p = (*it)[1];
    if (p.find(':') != std::string::npos || p.starts_with("//") || p.starts_with("#")) continue;
    if (p.starts_with("./")) p = p.substr(1);
    if (!p.starts_with("/")) p = "/" + p;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

struct Requests {
  int sent = 0;
  int failed = 0;  // not answered 200
  void Get(unsigned short port, const std::string& target) {
    ++sent;
    if (pv::testing::Fetch(port, "GET", target).status != 200) ++failed;
  }
};

// What a user's opening of the dashboard asks for: the page and its
// files, the figures, the calendar and today's outages. Runs in the
// namespace.
void Visit(unsigned short port, Requests& r) {
  ++r.sent;
  const auto page = pv::testing::Fetch(port, "GET", "/");
  if (page.status != 200) ++r.failed;
  for (const auto& f : FilesOf(page.body)) r.Get(port, f);
  r.Get(port, "/stats?firstweekday=mon");
  r.Get(port, "/dailyoutages");
  const auto [start, end] = Today();
  r.Get(port, "/outages?start=" + std::to_string(start) + "&end=" + std::to_string(end));
}

// ---------------------------------------------------------------------------
// Figures.

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

std::optional<double> MedianOf(const std::vector<Running>& runs, std::optional<double> Running::*field) {
  std::vector<double> v;
  for (const auto& r : runs) {
    if (r.*field) v.push_back(*(r.*field));
  }
  if (v.empty()) return std::nullopt;
  return SpreadOf(v).median;
}

std::string Fmt(std::optional<double> v, const char* unit) {
  if (!v) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f %s", *v, unit);
  return buf;
}

struct Row {
  std::string figure;
  std::optional<double> value;  // none: the phase failed
  std::string unit;
  int decimals = 1;
  std::optional<double> target;  // none: no target
};

void PrintTable(const std::vector<Row>& rows) {
  std::printf("\n%-46s %14s %14s  %s\n", "figure", "value", "target", "");
  for (const auto& r : rows) {
    char value[64] = "failed", target[64] = "-";
    if (r.value) std::snprintf(value, sizeof value, "%.*f %s", r.decimals, *r.value, r.unit.c_str());
    if (r.target) std::snprintf(target, sizeof target, "<= %g %s", *r.target, r.unit.c_str());
    const char* verdict = !r.target ? "" : !r.value ? "over" : *r.value <= *r.target ? "ok" : "over";
    std::printf("%-46s %14s %14s  %s\n", r.figure.c_str(), value, target, verdict);
  }
}

// Sleeps until `t` in short steps; false as soon as the program has ended.
bool SleepUntil(Clock::time_point t, const Child& program) {
  while (Clock::now() < t) {
    if (program.Ended()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(t - Clock::now(), 200ms));
  }
  return !program.Ended();
}

// Polls `pred` every 100 ms until it holds or `limit` passes.
bool Eventually(const std::function<bool()>& pred, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// A probe server in the namespace, for one phase (its connections stay
// open until it goes).
Result<std::unique_ptr<pv::testing::FakeHttpServer>> ProbeServer(const Netns& ns) {
  std::unique_ptr<pv::testing::FakeHttpServer> s;
  if (!ns.Run([&] { s = std::make_unique<pv::testing::FakeHttpServer>(); }) || s->Port() == 0) {
    return Fail("cannot start the probe server in the namespace");
  }
  return s;
}

// ---------------------------------------------------------------------------
// The phases.

struct StartFigures {
  std::optional<Spread> first, second;
};

void PrintStarts(const char* what, const std::vector<Running>& runs, const std::vector<double>& stops,
                 std::optional<Spread>& out) {
  std::vector<double> ms;
  for (const auto& r : runs) ms.push_back(r.start_ms);
  const Spread s = SpreadOf(ms);
  out = s;
  std::printf("%s: min %.1f ms, median %.1f ms, max %.1f ms (%zu runs)\n", what, s.min, s.median, s.max, runs.size());
  std::printf("  by the log's times (medians, 1 ms steps): start to \"Starting...\" %s, to the database ready %s, "
              "to \"Server started.\" %s; SIGTERM to the end %.0f ms\n",
              Fmt(MedianOf(runs, &Running::exec_to_starting_ms), "ms").c_str(),
              Fmt(MedianOf(runs, &Running::starting_to_db_ms), "ms").c_str(),
              Fmt(MedianOf(runs, &Running::db_to_server_ms), "ms").c_str(), SpreadOf(stops).median);
  std::fflush(stdout);
}

// Phase 1. Leaves in `template_home` a data directory that a first start
// made and that holds the settings for `probe_url`.
Status StartPhase(const Netns& ns, const Options& opt, const std::string& probe_url, const std::string& template_home,
                  StartFigures& fig) {
  std::printf("== start-up ==\n");
  std::vector<Running> first_runs, second_runs;
  std::vector<double> first_stops, second_stops;
  for (int i = 0; i < opt.runs; ++i) {
    TempDir home;
    if (!home.Ok()) return Fail("cannot make a temporary directory");
    auto r = StartProgram(ns, home.Path());
    if (!r) return Fail("first start " + std::to_string(i + 1) + ": " + r.error());
    auto stop = StopProgram(*r);
    if (!stop) return Fail("first start " + std::to_string(i + 1) + ": " + stop.error());
    first_stops.push_back(*stop);
    if (i == 0) {
      if (auto c = CopyHome(home.Path(), template_home); !c) return c;
    }
    first_runs.push_back(std::move(*r));
  }
  PrintStarts("very first start, no database", first_runs, first_stops, fig.first);

  if (auto s = StoreSettings(template_home, probe_url, 5); !s) return s;
  for (int i = 0; i < opt.runs; ++i) {
    TempDir home;
    if (!home.Ok()) return Fail("cannot make a temporary directory");
    if (auto c = CopyHome(template_home, home.Path()); !c) return c;
    auto r = StartProgram(ns, home.Path());
    if (!r) return Fail("start " + std::to_string(i + 1) + ": " + r.error());
    auto stop = StopProgram(*r);
    if (!stop) return Fail("start " + std::to_string(i + 1) + ": " + stop.error());
    second_stops.push_back(*stop);
    second_runs.push_back(std::move(*r));
  }
  PrintStarts("start on an existing database", second_runs, second_stops, fig.second);
  return {};
}

struct IdleFigures {
  std::optional<Memory> memory;
  std::optional<double> cpu_percent;  // utime + stime
  std::optional<double> clock_percent;  // the process's CPU-time clock
  std::optional<Wakeups> wakeups;
};

// Phases 2 and 4: the program idle, probing every 5 s.
Status IdlePhase(const Netns& ns, const Options& opt, const std::string& template_home, IdleFigures& fig) {
  std::printf("\n== idle, %d s at MonitorInterval 5 ==\n", opt.idle_seconds);
  std::fflush(stdout);
  auto server = ProbeServer(ns);
  if (!server) return Fail(server.error());
  TempDir home;
  if (!home.Ok()) return Fail("cannot make a temporary directory");
  if (auto c = CopyHome(template_home, home.Path()); !c) return c;
  if (auto s = StoreSettings(home.Path(), (*server)->Url(), 5); !s) return s;
  auto r = StartProgram(ns, home.Path());
  if (!r) return Fail(r.error());
  const auto started = Clock::now();
  if (!Eventually([&] { return (*server)->Requests() > 0; }, 10s)) return Fail("no probe within 10 s of the start");
  if (!SleepUntil(started + kIdleSettle, r->child)) return Fail("the program ended");
  const auto cpu0 = CpuSeconds(r->child.Pid());
  const auto clock0 = CpuClockSeconds(r->child.Pid());
  const auto t0 = Clock::now();
  const int probes0 = (*server)->Requests();
  fig.wakeups = CountWakeups(r->child, t0 + std::chrono::seconds(opt.idle_seconds));
  if (!fig.wakeups) return Fail("the program ended");
  const auto cpu1 = CpuSeconds(r->child.Pid());
  const auto clock1 = CpuClockSeconds(r->child.Pid());
  const double window = std::chrono::duration<double>(Clock::now() - t0).count();
  fig.memory = ReadMemory(r->child.Pid());
  const int probes = (*server)->Requests() - probes0;
  if (!fig.memory || !cpu0 || !cpu1) return Fail("cannot read /proc for the program");
  fig.cpu_percent = (*cpu1 - *cpu0) / window * 100;
  if (clock0 && clock1) fig.clock_percent = (*clock1 - *clock0) / window * 100;
  std::printf("after %.0f s from the start: %s\n  largest (MiB): %s\n",
              std::chrono::duration<double>(Clock::now() - started).count(), Describe(*fig.memory).c_str(),
              LargestMappings(r->child.Pid(), 8).c_str());
  std::printf("CPU over %.1f s: %.3f %% of one core (utime+stime %.2f s); by the CPU-time clock %.3f %% (%.1f ms); "
              "%d probes; CPU before that, the start included: %.3f s\n",
              window, *fig.cpu_percent, *cpu1 - *cpu0, fig.clock_percent.value_or(-1),
              clock0 && clock1 ? (*clock1 - *clock0) * 1000 : -1.0, probes, clock0.value_or(-1));
  std::printf("wake-ups (context switches of all threads) over the same window: %.2f/s, %zu threads seen, "
              "%d at the end; by thread: %s\n",
              fig.wakeups->per_second, fig.wakeups->threads_seen, fig.memory->threads, fig.wakeups->by_thread.c_str());
  std::fflush(stdout);
  auto stop = StopProgram(*r);
  if (!stop) return Fail(stop.error());
  return {};
}

struct ActivityFigures {
  std::optional<Memory> memory;
  int probes = 0;
  std::int64_t outages = 0;
  int outages_planned = 0;
};

// Phase 3: an hour's use in opt.activity_minutes minutes.
Status ActivityPhase(const Netns& ns, const Options& opt, const std::string& template_home, ActivityFigures& fig) {
  const int slots = opt.activity_minutes;  // one outage and one visit a minute
  fig.outages_planned = slots;
  std::printf("\n== an hour's use in %d min at MonitorInterval 1: %d outages, %d dashboard visits ==\n",
              opt.activity_minutes, slots, slots);
  std::fflush(stdout);
  auto server_made = ProbeServer(ns);
  if (!server_made) return Fail(server_made.error());
  pv::testing::FakeHttpServer& server = **server_made;
  TempDir home;
  if (!home.Ok()) return Fail("cannot make a temporary directory");
  if (auto c = CopyHome(template_home, home.Path()); !c) return c;
  if (auto s = StoreSettings(home.Path(), server.Url(), 1); !s) return s;
  auto r = StartProgram(ns, home.Path());
  if (!r) return Fail(r.error());
  Records records(DbPath(home.Path()));
  const auto before = records.Outages();
  if (!before) return Fail("cannot read the outages table");
  const int probes0 = server.Requests();
  if (auto m = ReadMemory(r->child.Pid())) std::printf("at the start: %s\n", Describe(*m).c_str());

  Requests requests;
  int streams = 0, stream_events = 0, missed = 0;
  const auto phase_start = Clock::now();
  const auto slot_length = std::chrono::seconds(60);
  for (int i = 0; i < slots; ++i) {
    const auto slot = phase_start + i * slot_length;
    if (!SleepUntil(slot, r->child)) return Fail("the program ended during the activity");
    std::unique_ptr<pv::testing::SseClient> stream;
    const bool with_stream = i % 3 == 0;
    if (!ns.Run([&] {
          Visit(r->port, requests);
          if (with_stream) stream = std::make_unique<pv::testing::SseClient>(r->port);
        })) {
      return Fail("cannot enter the namespace");
    }
    if (stream) {
      ++streams;
      if (stream->Next(5s)) ++stream_events;
    }

    // The outage: failed probes until it is recorded, then a few more.
    if (!SleepUntil(slot + 10s, r->child)) return Fail("the program ended during the activity");
    const std::int64_t recorded = records.Outages().value_or(0);
    server.SetMode(Mode::k503);
    const bool began = Eventually([&] { return records.Outages().value_or(0) > recorded; }, 30s);
    if (began) std::this_thread::sleep_for(4s);
    server.SetMode(Mode::k204);
    const bool ended = Eventually([&] { return records.OpenOutages().value_or(1) == 0; }, 20s);
    if (!began || !ended) ++missed;

    if (stream) {
      // The page reloads its figures when the status changes.
      while (stream->Next(500ms)) ++stream_events;
      if (!ns.Run([&] {
            requests.Get(r->port, "/stats?firstweekday=mon");
            requests.Get(r->port, "/dailyoutages");
          })) {
        return Fail("cannot enter the namespace");
      }
      if (!SleepUntil(slot + 40s, r->child)) return Fail("the program ended during the activity");
      while (stream->Next(0ms)) ++stream_events;
      stream->Close();
    }
    const auto m = ReadMemory(r->child.Pid());
    std::printf("  minute %d: outage %s; %d requests so far (%d failed); VmRSS %.1f MiB (anon %.1f)\n", i + 1,
                began && ended ? "recorded and ended" : began ? "recorded, not ended in time" : "not recorded in time",
                requests.sent, requests.failed, m ? m->rss_mib : -1.0, m ? m->anon_mib : -1.0);
    std::fflush(stdout);
  }
  if (!SleepUntil(phase_start + slots * slot_length, r->child)) return Fail("the program ended during the activity");

  fig.memory = ReadMemory(r->child.Pid());
  const std::string largest = LargestMappings(r->child.Pid(), 8);
  fig.probes = server.Requests() - probes0;
  const auto cpu = CpuSeconds(r->child.Pid());
  auto stop = StopProgram(*r);
  if (!stop) return Fail(stop.error());
  if (!fig.memory) return Fail("cannot read /proc for the program");
  fig.outages = records.Outages().value_or(0) - *before;
  std::printf("at the end: %s\n  largest (MiB): %s\n", Describe(*fig.memory).c_str(), largest.c_str());
  std::printf("%d probe cycles (%d for an hour at 5 s), %lld outages recorded of %d, %d dashboard requests "
              "(%d not answered 200), %d /connstatus streams with %d events; CPU %.2f s in all\n",
              fig.probes, 720, static_cast<long long>(fig.outages), slots, requests.sent, requests.failed, streams,
              stream_events, cpu.value_or(-1));
  if (missed > 0 || requests.failed > 0) {
    return Fail(std::to_string(missed) + " outages not recorded and ended in time, " + std::to_string(requests.failed) +
                " dashboard requests not answered 200");
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = ParseOptions(argc, argv);
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!opt) {
    std::fprintf(stderr, "app_bench: %s\n%s", opt.error().c_str(), kUsage);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  g_program = opt->program;
  if (::access(g_program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "app_bench: %s is not a program that can be run\n", g_program.c_str());
    return 2;
  }
  if (!Succeeds({"unshare", "-n", "true"}, 10s)) {
    std::printf("app_bench: cannot make a private network namespace (unshare -n; needs root): the program is only "
                "ever run in one, so nothing was measured\n");
    return 0;
  }
  // The probe server keeps every connection open until it goes: room for
  // an hour of probes.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);
  }

  // The namespace outlives the whole run by a margin, and no more.
  const auto lifetime = std::chrono::seconds(120 + opt->runs * 2 * 20 + opt->idle_seconds + 30 +
                                             opt->activity_minutes * 60 + 60);
  auto ns = Netns::Make(lifetime);
  if (!ns) {
    std::fprintf(stderr, "app_bench: %s\n", ns.error().c_str());
    return 1;
  }
  std::printf("program: %s\nruns %d, idle %d s, activity %d min\n\n", g_program.c_str(), opt->runs, opt->idle_seconds,
              opt->activity_minutes);

  bool all_ran = true;
  auto report = [&](const char* phase, const Status& s) {
    if (s) return;
    all_ran = false;
    std::printf("%s failed: %s\n", phase, s.error().c_str());
  };

  TempDir template_home;
  StartFigures starts;
  IdleFigures idle;
  ActivityFigures activity;
  {
    auto server = ProbeServer(**ns);
    if (!server) {
      report("start-up", Fail(server.error()));
    } else if (!template_home.Ok()) {
      report("start-up", Fail("cannot make a temporary directory"));
    } else {
      report("start-up", StartPhase(**ns, *opt, (*server)->Url(), template_home.Path(), starts));
    }
  }
  const bool have_template = std::filesystem::exists(DbPath(template_home.Path()));
  if (have_template) {
    report("idle", IdlePhase(**ns, *opt, template_home.Path(), idle));
    report("activity", ActivityPhase(**ns, *opt, template_home.Path(), activity));
  }

  const std::string idle_s = std::to_string(opt->idle_seconds) + " s";
  auto median = [](const std::optional<Spread>& s) { return s ? std::optional<double>(s->median) : std::nullopt; };
  auto field = [](const std::optional<Memory>& m, double Memory::*f) {
    return m ? std::optional<double>((*m).*f) : std::nullopt;
  };
  PrintTable({
      {"start to \"Server started.\", median", median(starts.second), "ms", 1, kStartTargetMs},
      {"  the same, slowest of " + std::to_string(opt->runs), starts.second ? std::optional(starts.second->max) : std::nullopt,
       "ms", 1, std::nullopt},
      {"very first start (no database), median", median(starts.first), "ms", 1, std::nullopt},
      {"idle VmRSS after " + idle_s, field(idle.memory, &Memory::rss_mib), "MiB", 1, kRssTargetMiB},
      {"idle VmHWM after " + idle_s, field(idle.memory, &Memory::hwm_mib), "MiB", 1, std::nullopt},
      {"idle CPU over " + idle_s, idle.cpu_percent, "%", 3, kCpuTargetPercent},
      {"  the same by the CPU-time clock", idle.clock_percent, "%", 3, std::nullopt},
      {"idle wake-ups over " + idle_s,
       idle.wakeups ? std::optional(idle.wakeups->per_second) : std::nullopt, "/s", 2, kWakeupsTargetPerSecond},
      {"idle threads after " + idle_s, idle.memory ? std::optional<double>(idle.memory->threads) : std::nullopt, "",
       0, kThreadsTarget},
      {"VmRSS after an hour's use (" + std::to_string(opt->activity_minutes) + " min)",
       field(activity.memory, &Memory::rss_mib), "MiB", 1, kRssTargetMiB},
      {"VmHWM after an hour's use", field(activity.memory, &Memory::hwm_mib), "MiB", 1, std::nullopt},
  });
  return all_ran ? 0 : 1;
}
