#pragma once
// What the whole-program tests share: the fixture (HOME in a temporary
// directory, never the machine's own system bus), the reading of the log and
// the database, and a network namespace of the test's own with the probe's
// server on its loopback.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "db/init.h"
#include "support/fake_http_server.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pulsevane {

using namespace std::chrono_literals;

// Runs the whole program only where it can have a private network namespace.
class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::CanUnshareNet()) {
      GTEST_SKIP() << "needs a private network namespace (unshare -n, root): the program is never run outside one";
    }
  }
  // The program never meets the machine's own system bus: its power watcher
  // finds none there.
  std::map<std::string, std::string> Env() const {
    return {{"HOME", home_.Path()}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home_.Path() + "/no-system-bus"}};
  }
  std::string LogText() const { return testing::ReadFile(home_.Path() + "/.pulsevane/logs/pulsevane.log"); }

  // Env() with a URL opener (xdg-open) first in PATH that notes each call as
  // "<number of arguments>|<first argument>" for Opened().
  std::map<std::string, std::string> EnvWithFakeOpener() const {
    const std::string bin = home_.Path() + "/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> \"" << home_.Path()
                                     << "/opened\"\n";
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    auto env = Env();
    const char* path = std::getenv("PATH");
    env["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
    return env;
  }
  std::string Opened() const { return testing::ReadFile(home_.Path() + "/opened"); }

  // Stores the settings the whole-program tests run with: probes every
  // second at `probe_url`, no public-address lookups.
  void StoreProbeSettings(const std::string& probe_url) {
    config::Config c = config::DefaultAppConfig();
    c.probe_urls = std::vector<std::string>{probe_url};
    c.monitor_interval = 1;
    c.resolve_external_info = false;
    StoreSettings(c);
  }
  // Stores `c` as the settings the program starts with.
  void StoreSettings(const config::Config& c) {
    testing::ScopedEnv env("HOME", home_.Path().c_str());
    auto q = db::InitializeQuery(comm::Context::Background());
    ASSERT_TRUE(q);
    ASSERT_TRUE((*q)->UpdateConfigTable(comm::Context::Background(), c));
    (void)(*q)->Close();
  }

  // Waits (10 s at most) for the program's server and returns its port;
  // 0 when it did not start.
  unsigned short WaitForServer() const {
    if (!testing::Eventually([&] { return LogText().find("Server started.") != std::string::npos; }, 10s)) return 0;
    std::smatch m;
    const std::string text = LogText();
    if (!std::regex_search(text, m, std::regex(R"re("address":"127\.0\.0\.1:(\d+)")re"))) return 0;
    return static_cast<unsigned short>(std::stoi(m[1]));
  }

  testing::TempDir home_;
};

// The wall clock's Unix seconds now.
inline std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every line of the log is one JSON object with time, level and msg first.
inline void ExpectValidLog(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    const auto& o = v.as_object();
    ASSERT_GE(o.size(), 3u) << line;
    auto it = o.begin();
    EXPECT_EQ(it->key(), "time");
    EXPECT_TRUE(std::regex_match(std::string(it->value().as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")))
        << line;
    EXPECT_EQ((++it)->key(), "level");
    EXPECT_EQ((++it)->key(), "msg");
  }
  EXPECT_GT(lines, 0);
}

using testing::Logged;

// Runs SQL on the database with the sqlite3 shell, waiting for a lock the
// program may hold: what it printed, errors included.
inline std::string Sql(const std::string& db, const std::string& statements) {
  auto r = testing::Run({"sqlite3", "-cmd", ".timeout 5000", db, statements});
  return r.out + r.err;
}

// Runs fn on a thread inside the network namespace of process `pid`, where
// the program's loopback server is.
template <class F>
void InNetnsOf(pid_t pid, F fn) {
  std::thread t([&] {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    fn();
  });
  t.join();
}

// A network namespace of the test's own, held open by a process that brings
// its loopback up and runs `setup` (shell commands) first, with the probe's
// server on that loopback. The server starts and ends inside the namespace.
class ProbeNetns {
 public:
  explicit ProbeNetns(const std::string& setup = {})
      : holder_({"unshare", "-n", "--", "sh", "-c",
                 setup.empty() ? "ip link set lo up; exec sleep 120"
                               : "ip link set lo up && " + setup + " && exec sleep 120"}),
        net_("--net=/proc/" + std::to_string(holder_.Pid()) + "/ns/net") {}
  ~ProbeNetns() {
    if (server_) InNetnsOf(Pid(), [&] { server_.reset(); });
  }
  ProbeNetns(const ProbeNetns&) = delete;
  ProbeNetns& operator=(const ProbeNetns&) = delete;

  // Whether the namespace is there within 5 s and `command`, run inside it,
  // prints `shows` (by default: whether its loopback is up, which the
  // holder's shell does after the namespace exists; until then 127.0.0.1
  // cannot be bound); then the probe's server is started in it.
  bool Ready(std::vector<std::string> command = {"ip", "-o", "-4", "addr", "show", "dev", "lo"},
             const std::string& shows = "127.0.0.1") {
    auto inside = Inside(std::move(command));
    const bool ready = testing::Eventually(
        [&] {
          const auto r = testing::Run(inside);
          return r.exit_code == 0 && r.out.find(shows) != std::string::npos;
        },
        5s);
    if (ready) InNetnsOf(Pid(), [&] { server_ = std::make_unique<testing::FakeHttpServer>(); });
    return ready;
  }

  // argv run in the namespace.
  std::vector<std::string> Inside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", net_});
    return argv;
  }
  pid_t Pid() const { return holder_.Pid(); }
  testing::FakeHttpServer& Server() { return *server_; }

 private:
  testing::Process holder_;
  std::string net_;
  std::unique_ptr<testing::FakeHttpServer> server_;
};

// The program run in a ProbeNetns whose probe server the stored settings
// point at (probes every second, no public-address lookups). A program left
// running by a failed test is killed at its end.
class ProgramTest : public BinaryTest {
 protected:
  void SetUp() override {
    BinaryTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(net_.Ready());
    StoreProbeSettings(net_.Server().Url());
  }
  void TearDown() override {
    if (program_) {
      program_->Signal(SIGKILL);
      (void)program_->Wait(5s);
    }
  }
  // Starts the program with Env() and `extra`, and returns this run's
  // server port (0 when it did not start). The log is kept across runs.
  unsigned short Start(const std::map<std::string, std::string>& extra = {}) {
    auto env = Env();
    for (const auto& [k, v] : extra) env[k] = v;
    const int before = Logged(LogText(), "Server started.");
    program_ = std::make_unique<testing::Process>(net_.Inside({PULSEVANE_BINARY}), env);
    if (!testing::Eventually([&] { return Logged(LogText(), "Server started.") > before; }, 10s)) return 0;
    const std::string text = LogText();
    const std::string line = text.substr(text.rfind(R"("msg":"Server started.")"));
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"re("address":"127\.0\.0\.1:(\d+)")re"))) return 0;
    return static_cast<unsigned short>(std::stoi(m[1]));
  }
  // SIGTERM, and an orderly end with status 0 within `limit`.
  void StopProgram(std::chrono::milliseconds limit = 20s) {
    program_->Signal(SIGTERM);
    auto r = program_->Wait(limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    program_.reset();
  }
  // One request to the program's server, from inside its namespace.
  testing::HttpResponse Fetch(unsigned short port, const std::string& method, const std::string& target,
                              std::map<std::string, std::string> headers = {}, const std::string& body = "") {
    testing::HttpResponse r;
    InNetnsOf(net_.Pid(), [&] { r = testing::Fetch(port, method, target, std::move(headers), body); });
    return r;
  }
  std::string Db() const { return home_.Path() + "/.pulsevane/pulsevane.db"; }
  std::string Query(const std::string& sql) const { return Sql(Db(), sql); }

  ProbeNetns net_;
  std::unique_ptr<testing::Process> program_;
};

}  // namespace pulsevane
