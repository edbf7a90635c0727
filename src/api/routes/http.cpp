/*
 * Query lookups scan the decoded pairs in the order received, so First returns the earliest of a
 * repeated key and Values returns all of them; the answer helpers build the headers and pass the
 * whole body to a single Send.
 */
#include "api/routes/http.h"

namespace pulsevane::api::routes {

bool Request::Has(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return true;
  }
  return false;
}

std::optional<std::string> Request::First(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Request::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// Names are compared byte for byte: "get", or any method not in the table, is kOther.
Method ParseMethod(std::string_view text) {
  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"GET", Method::kGet},         {"HEAD", Method::kHead},   {"POST", Method::kPost},  {"PUT", Method::kPut},
      {"DELETE", Method::kDelete},   {"OPTIONS", Method::kOptions}, {"PATCH", Method::kPatch},
  };
  for (const auto& [name, m] : kMethods) {
    if (name == text) return m;
  }
  return Method::kOther;
}

asio::awaitable<void> SendError(ResponseWriter& w, StatusCode status, std::string_view message) {
  Headers h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  co_await w.Send(status, std::move(h), std::string(message) + "\n");
}

asio::awaitable<void> SendJson(ResponseWriter& w, std::string json) {
  Headers h;
  h.Set("Content-Type", "application/json");
  // The line feed is appended before Send, so the Content-Length that Send derives includes it.
  json += '\n';
  co_await w.Send(StatusCode::kOk, std::move(h), std::move(json));
}

}  // namespace pulsevane::api::routes
