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

asio::awaitable<void> SendError(ResponseWriter& w, http::status status, std::string_view message) {
  http::fields h;
  h.set(http::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  co_await w.Send(status, std::move(h), std::string(message) + "\n");
}

asio::awaitable<void> SendJSON(ResponseWriter& w, std::string json) {
  http::fields h;
  h.set(http::field::content_type, "application/json");
  json += '\n';
  co_await w.Send(http::status::ok, std::move(h), std::move(json));
}

}  // namespace pulsevane::api::routes
