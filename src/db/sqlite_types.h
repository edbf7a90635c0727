#pragma once
// What users of the database layer name of SQLite without needing its
// header: parameter values, connection settings and the pool's name.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace pulsevane::db::sqlite {

// A value bound to a statement parameter.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

// Settings of every connection a pool opens.
struct Options {
  // How long a statement waits for another connection's lock before it
  // fails with SQLite's busy error. Tests shorten it.
  std::chrono::milliseconds busy_timeout{5000};
};

class Pool;

// "file:" and the path, with the characters that would end the path part of
// the URI ('?', '#', '%') percent-encoded.
std::string FileUri(std::string_view path);

}  // namespace pulsevane::db::sqlite
