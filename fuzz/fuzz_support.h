#pragma once
// What the fuzz targets share: reading the input in pieces, and a check
// that, unlike assert, holds in every build.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace pulsevane::fuzz {

// Ends the run as a crash the engine records: a property the code promises
// does not hold.
#define PV_FUZZ_CHECK(cond)                                                                  \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)

// Consumes the input from the front.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t size() const { return rest_.size(); }
  // One byte, 0 when none is left.
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the next line feed (not included), or the rest.
  std::string_view Line() {
    const auto nl = rest_.find('\n');
    const std::string_view line = rest_.substr(0, nl);
    rest_ = nl == std::string_view::npos ? std::string_view() : rest_.substr(nl + 1);
    return line;
  }
  std::string_view Rest() {
    const std::string_view r = rest_;
    rest_ = {};
    return r;
  }
  std::span<const std::uint8_t> RestBytes() {
    const std::string_view r = Rest();
    return {reinterpret_cast<const std::uint8_t*>(r.data()), r.size()};
  }

 private:
  std::string_view rest_;
};

}  // namespace pulsevane::fuzz
