#include "app/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "utils/locations.h"
#include "utils/unique_fd.h"

namespace pulsevane::app {
namespace {

constexpr const char* kAddressFile = "pulsevane.address";
constexpr const char* kPortFile = "pulsevane.port";
constexpr std::string_view kPrefix = "http://127.0.0.1:";
// An address is a short line; anything longer is not one.
constexpr std::size_t kMaxBytes = 64;

// Publishing and withdrawing are one at a time, and a withdrawal is final.
std::mutex address_mu;
bool withdrawn = false;  // guarded by address_mu

// The one line of a small file, without its line feed.
std::optional<std::string> ReadLine(const std::string& path) {
  char buf[kMaxBytes + 1];
  ssize_t n = 0;
  {
    const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    while ((n = ::read(fd.Get(), buf, sizeof buf)) < 0 && errno == EINTR) {
    }
  }
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxBytes) return std::nullopt;
  std::string text(buf, static_cast<std::size_t>(n));
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

std::optional<std::string> ReadAddress(const std::string& path) {
  auto text = ReadLine(path);
  if (!text || !IsDashboardAddress(*text)) return std::nullopt;
  return text;
}

// A port number as the address and port files write it: 1 to 65535, no
// sign, no leading zero, nothing after it.
std::optional<unsigned short> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.front() == '0') return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// Replaces `path` with `line` and a line feed at once: a reader sees the old
// file or the new one, never half of it.
utils::Status WriteLineAtomically(const std::string& path, const std::string& line) {
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  utils::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return utils::Fail("open " + temp + ": " + std::strerror(errno));
  const std::string text = line + "\n";
  const bool written = ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  fd.Reset();
  if (!written) {
    ::unlink(temp.c_str());
    return utils::Fail("write " + temp + ": " + std::strerror(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return utils::Fail("rename " + temp + ": " + std::strerror(e));
  }
  return {};
}

}  // namespace

bool IsDashboardAddress(const std::string& url) {
  if (!url.starts_with(kPrefix)) return false;
  return ParsePort(std::string_view(url).substr(kPrefix.size())).has_value();
}

void ForgetDashboardAddress() {
  if (auto path = utils::FullFileName(kAddressFile)) ::unlink(path->c_str());
}

utils::Status PublishDashboardAddress(const std::string& url) {
  std::lock_guard lock(address_mu);
  if (withdrawn) return {};
  auto path = utils::FullFileName(kAddressFile);
  if (!path) return std::unexpected(path.error());
  return WriteLineAtomically(*path, url);
}

void WithdrawDashboardAddress() {
  std::lock_guard lock(address_mu);
  withdrawn = true;
  ForgetDashboardAddress();
}

std::optional<std::string> PublishedDashboardAddress() {
  auto path = utils::FullFileName(kAddressFile);
  if (!path) return std::nullopt;
  return ReadAddress(*path);
}

std::optional<unsigned short> LastDashboardPort() {
  if (auto path = utils::FullFileName(kPortFile)) {
    if (auto line = ReadLine(*path)) {
      if (auto port = ParsePort(*line)) return port;
    }
  }
  // A run that ended without its stop left its address behind.
  if (auto path = utils::FullFileName(kAddressFile)) {
    if (auto address = ReadAddress(*path)) return ParsePort(std::string_view(*address).substr(kPrefix.size()));
  }
  return std::nullopt;
}

utils::Status RememberDashboardPort(unsigned short port) {
  auto path = utils::FullFileName(kPortFile);
  if (!path) return std::unexpected(path.error());
  return WriteLineAtomically(*path, std::to_string(port));
}

}  // namespace pulsevane::app
