// The steps of reading a request that need no socket; see request_head.h.

#include "api/routes/request_head.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <utility>

namespace pulsevane::api::routes {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// -1 marks a character that is not a hex digit, and the caller refuses the escape if either digit
// gives it.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; '+' means a space in query strings only.
std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // An escape needs two more characters. In "a%4" the '%' at index 1 has index 3 past the end,
      // so the whole string is refused rather than copied as it is.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Two digits give one byte: "%2F" gives '/'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ParseTarget(std::string_view target, Request& req, std::optional<std::string>& authority) {
  std::string origin_form;
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    // The scheme is matched case-insensitively. The authority runs up to the first '/' or '?', or
    // to the end.
    if (target.size() < scheme.size() || !beast::iequals(target.substr(0, scheme.size()), scheme)) continue;
    const std::string_view rest = target.substr(scheme.size());
    const auto end = rest.find_first_of("/?");
    authority = std::string(rest.substr(0, end));
    if (end == std::string_view::npos) {
      target = "/";
    } else if (rest[end] == '?') {
      origin_form = "/" + std::string(rest.substr(end));
      target = origin_form;
    } else {
      target = rest.substr(end);
    }
    break;
  }
  if (target.empty() || target[0] != '/') return false;
  const auto q = target.find('?');
  // The path is split off before decoding, so "%3F" in a path becomes a '?' in req.path without
  // starting the query.
  auto path = Unescape(target.substr(0, q), false);
  if (!path) return false;
  req.path = std::move(*path);
  if (q == std::string_view::npos) return true;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pairs, as from "a=1&&b=2" or a trailing '&', are skipped.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view k = pair.substr(0, eq);
    const std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (k.find(';') != std::string_view::npos) continue;
    auto key = Unescape(k, true);
    auto value = Unescape(v, true);
    if (!key || !value) continue;
    req.query.emplace_back(std::move(*key), std::move(*value));
  }
  return true;
}

bool SoundHead(const http::request_header<>& head) {
  // Two Host lines are refused even when they agree.
  if (head.count(http::field::host) > 1) return false;
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  if (head.version() < 11) return false;  // HTTP/1.0 has no transfer codings
  std::size_t codings = 0;
  for (auto it = first; it != last; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    for (;;) {
      const auto comma = list.find(',');
      const std::string_view coding = TrimSpace(list.substr(0, comma));
      // Empty list entries, as in ", chunked", are skipped.
      if (!coding.empty()) {
        if (!beast::iequals(coding, "chunked")) return false;
        ++codings;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // Exactly one chunked coding is accepted. "chunked, chunked", or two header lines that each say
  // "chunked", count 2 and are refused.
  return codings == 1;
}

}  // namespace pulsevane::api::routes
