/*
 * Validates, fills in, serializes and stores the application's configuration record. CheckProbeUrl
 * reads a URL from left to right: its bytes, then its scheme, then its authority (userinfo, a
 * bracketed IPv6 address or a host name, and a port), then its path, query and fragment. It stops
 * at the first fault with a short phrase, and CheckConfig turns that phrase into a sentence that
 * names the offending value. ToJson and FromJson give the JSON form, and DeepCopy copies records
 * through it. ConfigStore keeps one record under a mutex, installs the defaults on first read,
 * hands out copies, and calls its listeners from a snapshot after releasing the lock.
 */
#include "config/config.h"

#include <algorithm>
#include <array>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "utils/json_read.h"
#include "utils/logger.h"
#include "utils/service_hosts.h"

namespace pulsevane::config {
namespace {

// Built on the first call only; a function-local static is initialized once, even when several
// threads make the first call together.
const utils::Logger& Log() {
  static const utils::Logger kLogger = utils::GetLogger();
  return kLogger;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Adds no escaping; in CheckProbeUrl every quoted piece has already passed the checks for spaces,
// control bytes and non-ASCII bytes.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) out += c;
  return out + "\"";
}

// The characters of one part of a URL: unreserved ones, sub-delimiters,
// those in `extra` and percent-encodings.
utils::Status CheckPart(std::string_view part, std::string_view extra) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      // A percent sign needs two hex digits after it: "%2F" passes, while "%2" fails because i + 2
      // equals its size of 2.
      if (i + 2 >= part.size() || !IsHex(part[i + 1]) || !IsHex(part[i + 2])) {
        return utils::Fail("it has a \"%\" that is not followed by two hexadecimal digits");
      }
      i += 2;
    } else if (!IsUnreserved(c) && !IsSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return utils::Fail("it contains " + Quoted(std::string_view(&c, 1)) + ", which must be percent-encoded");
    }
  }
  return {};
}

// A DNS name or a dotted IPv4 address: labels of 1 to 63 letters, digits,
// hyphens or underscores, 253 characters at most, a final dot allowed.
bool IsHostName(std::string_view host) {
  // One trailing dot is dropped first, so "example.com." is judged as "example.com", and "a.."
  // fails on its empty last label.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (IsAlpha(c) || IsDigit(c) || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

utils::Status CheckPort(std::string_view port) {
  if (port.empty()) return {};  // "host:" is the scheme's own port
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be consumed and lie in range: "8080" passes, while "0", "65536", "80a" and
  // the overflowing "99999999999" fail.
  if (ec != std::errc() || end != port.data() + port.size() || !IsDigit(port[0]) || value < 1 || value > 65535) {
    return utils::Fail("its port " + Quoted(port) + " is not a number from 1 to 65535");
  }
  return {};
}

}  // namespace

utils::Status CheckProbeUrl(std::string_view url) {
  using utils::Fail;
  if (url.empty()) return Fail("it is empty");
  // Bytes are checked over the whole URL before parsing, so every later step sees only printable
  // ASCII without a space or a backslash.
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ') return Fail("it contains a space");
    if (b < 0x20 || b == 0x7f) return Fail("it contains a control character");
    if (b >= 0x80) return Fail("it contains a character other than ASCII (an international host name is written in its xn-- form)");
    if (c == '\\') return Fail("it contains a backslash");
  }
  // scheme ":" "//" authority path-abempty [ "?" query ] [ "#" fragment ]
  const auto colon = url.find(':');
  const std::string_view scheme = url.substr(0, colon);
  const bool scheme_ok = colon != std::string_view::npos && !scheme.empty() && IsAlpha(scheme[0]) &&
                         std::all_of(scheme.begin(), scheme.end(), [](char c) {
                           return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
                         });
  if (!scheme_ok) return Fail(utils::Error(kErrProbeUrlScheme));
  // Only the exact lower-case spellings pass: "HTTPS" gets the lower-case message, while "ftp"
  // gets kErrProbeUrlScheme.
  if (scheme != "http" && scheme != "https") {
    std::string lower(scheme);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "http" || lower == "https") return Fail("its scheme " + Quoted(scheme) + " must be written in lower case");
    return Fail(utils::Error(kErrProbeUrlScheme));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return Fail("it has no host");
  rest.remove_prefix(2);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  // The last "@" ends the userinfo, which may hold ":" but not "@", so "a@b@h" fails on the
  // userinfo "a@b".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (auto r = CheckPart(authority.substr(0, at), ":"); !r) return r;
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return Fail("it has no host");
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail("its IPv6 address is not closed with \"]\"");
    const std::string_view address = authority.substr(1, close - 1);
    if (!boost::urls::parse_ipv6_address(address)) {
      return Fail("its host " + Quoted(authority.substr(0, close + 1)) + " is not a valid IPv6 address");
    }
    const std::string_view after = authority.substr(close + 1);
    // After "]" only ":" and a port may follow: "[::1]x" is refused, and "[::1]:" passes with the
    // scheme's own port.
    if (!after.empty() && !after.starts_with(':')) return Fail("its port " + Quoted(after) + " is not a number from 1 to 65535");
    if (!after.empty()) {
      if (auto r = CheckPort(after.substr(1)); !r) return r;
    }
  } else {
    // The first colon splits host from port, so "h:1:2" gives the port "1:2", which CheckPort
    // refuses.
    const auto port_colon = authority.find(':');
    const std::string_view host = authority.substr(0, port_colon);
    if (host.empty()) return Fail("it has no host");
    if (!IsHostName(host)) return Fail("its host " + Quoted(host) + " is not a valid host name");
    if (port_colon != std::string_view::npos) {
      if (auto r = CheckPort(authority.substr(port_colon + 1)); !r) return r;
    }
  }
  // Path and query, then the fragment; each holds "/", "?", ":" and "@"
  // besides the common characters.
  const auto hash = tail.find('#');
  // A second "#" inside the fragment fails, since "#" is in none of the allowed sets.
  if (auto r = CheckPart(tail.substr(0, hash), "/?:@"); !r) return r;
  if (hash != std::string_view::npos) {
    if (auto r = CheckPart(tail.substr(hash + 1), "/?:@"); !r) return r;
  }
  // What passed the parts above is a URI; the parser the probe uses has the
  // last word all the same.
  if (!boost::urls::parse_uri(url)) return Fail("it is not a valid URL");
  return {};
}

utils::Status CheckConfig(const Config& c) {
  // An absent list and an empty list are refused alike.
  if (!c.probe_urls || c.probe_urls->empty()) return utils::Fail("At least one probe URL is needed.");
  for (const auto& url : *c.probe_urls) {
    if (auto r = CheckProbeUrl(url); !r) {
      std::string shown;
      // The URL as text the reader can see: controls and quotes escaped,
      // a very long one cut.
      for (const char ch : url.substr(0, 200)) {
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
          shown += '\\';
          shown += ch;
        } else if (b < 0x20 || b == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          shown += "\\x";
          shown += kHex[b >> 4];
          shown += kHex[b & 15];
        } else {
          shown += ch;
        }
      }
      if (url.size() > 200) shown += "...";
      return utils::Fail("Probe URL \"" + shown + "\" cannot be used: " + r.error().message() + ".");
    }
  }
  if (c.monitor_interval < kMinMonitorInterval || c.monitor_interval > kMaxMonitorInterval) {
    return utils::Fail("Monitor interval " + std::to_string(c.monitor_interval) +
                       " cannot be used: it must be a whole number of seconds from " +
                       std::to_string(kMinMonitorInterval) + " to " + std::to_string(kMaxMonitorInterval) + ".");
  }
  // The field is unsigned, so only the upper bound needs a test.
  if (c.notify_min_sec > kMaxNotifyMinSec) {
    return utils::Fail("Notification delay " + std::to_string(c.notify_min_sec) +
                       " cannot be used: it must be a whole number of seconds from 0 to " +
                       std::to_string(kMaxNotifyMinSec) + ".");
  }
  if (const std::string& dir = c.metrics_textfile; !dir.empty()) {
    const bool control = std::any_of(dir.begin(), dir.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
    });
    // Here control bytes are shown as "?" rather than escaped as in probe URLs.
    std::string shown = dir.substr(0, std::min<std::size_t>(dir.size(), 200));
    for (char& ch : shown) {
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    }
    if (dir.size() > 200) shown += "...";
    const auto refuse = [&](std::string_view why) {
      return utils::Fail("Metrics directory \"" + shown + "\" cannot be used: " + std::string(why) + ".");
    };
    // front() is safe because an empty path skips this block; a relative path that also holds a
    // control byte is reported as not absolute.
    if (dir.front() != '/') return refuse("it must be an absolute path");
    if (control) return refuse("it holds a control character");
    if (dir.size() > kMaxMetricsTextfile) {
      return refuse("it is longer than " + std::to_string(kMaxMetricsTextfile) + " bytes");
    }
  }
  return {};
}

// Starts with no record, so the first Get or GetLanguage installs the defaults.
ConfigStore cfg_store;

Config DefaultAppConfig() {
  Config c;
  c.monitor_interval = 5;
  c.probe_urls = std::vector<std::string>{
      "http://" + std::string(utils::kProbeHost) + "/generate_204",
      "http://www.gstatic.com/generate_204",
      "http://www.google.com/generate_204",
      "http://clients3.google.com/generate_204",
  };
  c.resolve_external_info = true;
  c.language = "en";
  c.notifications = true;
  c.notify_min_sec = 30;
  return c;
}

// Absent probe_urls is written as null rather than [], which keeps the two values distinct through
// DeepCopy.
std::string ToJson(const Config& c) {
  utils::json::Writer w;
  w.BeginObject();
  w.Key("MonitorInterval").Uint(c.monitor_interval);
  w.Key("ProbeURLs");
  if (c.probe_urls) {
    w.BeginArray();
    for (const auto& u : *c.probe_urls) w.String(u);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("ResolveExternalInfo").Bool(c.resolve_external_info);
  w.Key("Language").String(c.language);
  w.Key("Notifications").Bool(c.notifications);
  w.Key("NotifyMinSec").Uint(c.notify_min_sec);
  w.Key("MetricsTextfile").String(c.metrics_textfile);
  w.Key("MetricsNetworkNames").Bool(c.metrics_network_names);
  w.EndObject();
  return w.Take();
}

// A parse error returns before c is touched; after that, each reader in the table writes into c
// through the captured reference.
utils::Status FromJson(std::string_view text, Config& c) {
  auto v = utils::json::Parse(text);
  if (!v) return std::unexpected(v.error());
  namespace json = utils::json;
  const std::array<json::Field, 8> fields{{
      {"MonitorInterval", [&](const auto& x) { return json::ReadInt(x, c.monitor_interval); }},
      {"ProbeURLs", [&](const auto& x) { return json::ReadStringList(x, c.probe_urls); }},
      {"ResolveExternalInfo", [&](const auto& x) { return json::ReadBool(x, c.resolve_external_info); }},
      {"Language", [&](const auto& x) { return json::ReadString(x, c.language); }},
      {"Notifications", [&](const auto& x) { return json::ReadBool(x, c.notifications); }},
      {"NotifyMinSec", [&](const auto& x) { return json::ReadInt(x, c.notify_min_sec); }},
      {"MetricsTextfile", [&](const auto& x) { return json::ReadString(x, c.metrics_textfile); }},
      {"MetricsNetworkNames", [&](const auto& x) { return json::ReadBool(x, c.metrics_network_names); }},
  }};
  return json::ReadObject(*v, fields);
}

void ConfigStore::Set(const Config& c) {
  // Two Sets on different threads would otherwise notify in either order,
  // and a listener could keep the older record while the store holds the
  // newer one.
  std::lock_guard whole(set_mu_);
  std::vector<std::weak_ptr<UpdateSubscriber>> snapshot;
  {
    std::lock_guard lock(mu_);
    auto copy = DeepCopy(c);
    // If the JSON round trip fails, the store holds the defaults, while the listeners below still
    // receive c itself.
    cfg_ = std::make_unique<Config>(copy ? std::move(*copy) : DefaultAppConfig());
    // Listeners run from this copy after mu_ is released, so they may call Get without
    // deadlocking.
    snapshot = subscribers_;
  }
  for (const auto& weak : snapshot) {
    // An expired listener is skipped; the locked shared_ptr keeps a live one alive for the length
    // of its call.
    if (auto s = weak.lock()) s->OnConfigUpdate(c);
  }
}

Config ConfigStore::Get() {
  std::lock_guard lock(mu_);
  if (!cfg_) cfg_ = std::make_unique<Config>(DefaultAppConfig());
  auto copy = DeepCopy(*cfg_);
  // A failed copy is logged and answered with fresh defaults; the stored record is left unchanged.
  if (!copy) {
    Log().Warn("Failed to copy config", {{"error", copy.error()}});
    return DefaultAppConfig();
  }
  return std::move(*copy);
}

std::string ConfigStore::GetLanguage() {
  std::lock_guard lock(mu_);
  if (!cfg_) cfg_ = std::make_unique<Config>(DefaultAppConfig());
  return cfg_->language;
}

void ConfigStore::Subscribe(const std::shared_ptr<UpdateSubscriber>& s) {
  std::lock_guard lock(mu_);
  // Kept only as a weak_ptr. A listener added twice is called twice, and one added during a Set's
  // notifications misses that Set.
  subscribers_.push_back(s);
}

}  // namespace pulsevane::config
