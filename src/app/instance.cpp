#include "app/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "utils/locations.h"

namespace pulsevane::app {
namespace {

constexpr const char* kAddressFile = "pulsevane.address";
constexpr std::string_view kPrefix = "http://127.0.0.1:";
// An address is a short line; anything longer is not one.
constexpr std::size_t kMaxBytes = 64;

// Publishing and withdrawing are one at a time, and a withdrawal is final.
std::mutex address_mu;
bool withdrawn = false;  // guarded by address_mu

std::optional<std::string> ReadAddress(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[kMaxBytes + 1];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxBytes) return std::nullopt;
  std::string text(buf, static_cast<std::size_t>(n));
  if (text.ends_with('\n')) text.pop_back();
  if (!IsDashboardAddress(text)) return std::nullopt;
  return text;
}

}  // namespace

bool IsDashboardAddress(const std::string& url) {
  if (!url.starts_with(kPrefix)) return false;
  const std::string_view port(url.data() + kPrefix.size(), url.size() - kPrefix.size());
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

void ForgetDashboardAddress() {
  if (auto path = utils::fullFileName(kAddressFile)) ::unlink(path->c_str());
}

utils::Status PublishDashboardAddress(const std::string& url) {
  std::lock_guard lock(address_mu);
  if (withdrawn) return {};
  auto path = utils::fullFileName(kAddressFile);
  if (!path) return std::unexpected(path.error());
  const std::string temp = *path + ".new";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return utils::Fail("open " + temp + ": " + std::strerror(errno));
  const std::string line = url + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int err = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return utils::Fail("write " + temp + ": " + std::strerror(err));
  }
  if (::rename(temp.c_str(), path->c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return utils::Fail("rename " + temp + ": " + std::strerror(e));
  }
  return {};
}

void WithdrawDashboardAddress() {
  std::lock_guard lock(address_mu);
  withdrawn = true;
  ForgetDashboardAddress();
}

std::optional<std::string> PublishedDashboardAddress() {
  auto path = utils::fullFileName(kAddressFile);
  if (!path) return std::nullopt;
  return ReadAddress(*path);
}

}  // namespace pulsevane::app
