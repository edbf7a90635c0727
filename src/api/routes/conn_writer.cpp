// The writer of a connection's answers; see http_server_conn.h.

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <cstdio>
#include <ctime>
#include <utility>

#include "api/routes/http_server_conn.h"

namespace pulsevane::api::routes {

// Formats the current time in UTC with gmtime_r, which fills the caller's tm rather than a shared
// one, in the fixed form of HTTP's Date field.
std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Keep-alive is set before the handler's headers and again after them, so that a handler's own
// Connection field cannot tell the client to keep a connection this writer will close.
template <class Body>
void ConnWriter::Prepare(http::response<Body>& res, const Headers& headers) const {
  res.keep_alive(keep_alive_);
  for (const auto& [name, value] : headers) res.set(name, value);
  if (!keep_alive_) res.keep_alive(false);
  res.set(http::field::date, HttpDate());
}

// Serializes only the status line and fields, so that Send can pass the body as a second buffer
// and StartBody can hold the head as text until the first piece.
template <class Body>
std::string ConnWriter::HeadOf(const http::response<Body>& res) {
  http::fields::writer head(res, res.version(), res.result_int());
  return beast::buffers_to_string(head.get());
}

template <class Buffers>
asio::awaitable<bool> ConnWriter::WriteAll(const Buffers& buffers) {
  if (failed_) co_return false;
  beast::buffers_suffix<Buffers> rest(buffers);
  beast::error_code direct;
  socket_.non_blocking(true, direct);  // for the direct writes only
  while (!direct && beast::buffer_bytes(rest) > 0) rest.consume(socket_.write_some(rest, direct));
  // write_some reports would_block or try_again once the socket's buffer is full; those only mean
  // the rest must wait for the timed writes, and any other error fails the answer.
  if (direct && direct != asio::error::would_block && direct != asio::error::try_again) {
    failed_ = true;
    co_return false;
  }
  while (beast::buffer_bytes(rest) > 0) {
    timer_.expires_after(write_timeout_);
    // The group ends the other operation and waits for it: nothing of a
    // write outlives this call.
    auto write = asio::experimental::make_parallel_group(socket_.async_write_some(rest, asio::deferred),
                                                         timer_.async_wait(asio::deferred));
    auto [order, ec, n, timer_ec] =
        co_await write.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // order[0] is the index of the operation that finished first: 1 means the timer ran out before
    // the socket took anything.
    if (order[0] != 0 || ec) {
      failed_ = true;
      co_return false;
    }
    rest.consume(n);
  }
  co_return true;
}

asio::awaitable<void> ConnWriter::Send(StatusCode status, Headers headers, std::string body) {
  // An answer already begun in any form makes this a no-op, so a handler's second answer is
  // dropped.
  if (sent_) co_return;
  sent_ = true;
  http::response<http::string_body> res{static_cast<http::status>(status), version_};
  Prepare(res, headers);
  res.body() = std::move(body);
  // prepare_payload sets Content-Length from the body, so a HEAD answer, which writes the head
  // alone, still carries the full answer's length.
  res.prepare_payload();
  const std::string head = HeadOf(res);
  if (head_) {
    co_await WriteAll(asio::buffer(head));
  } else {
    const std::array<asio::const_buffer, 2> all{asio::buffer(head), asio::buffer(res.body())};
    co_await WriteAll(all);
  }
}

asio::awaitable<void> ConnWriter::StartStream(Headers headers) {
  if (sent_) co_return;
  sent_ = true;
  streaming_ = true;
  // HTTP/1.0 has no chunked coding: the body is the raw bytes and its end
  // is the connection's close.
  if (!Chunked()) keep_alive_ = false;
  http::response<http::empty_body> res{http::status::ok, version_};
  res.keep_alive(keep_alive_);
  res.chunked(Chunked());
  for (const auto& [name, value] : headers) res.set(name, value);
  if (!keep_alive_) res.keep_alive(false);
  res.set(http::field::date, HttpDate());
  const std::string head = HeadOf(res);
  co_await WriteAll(asio::buffer(head));
}

asio::awaitable<void> ConnWriter::WriteChunk(std::string data) {
  // Empty data is skipped because an empty chunk would read as the last chunk and end the body
  // early.
  if (!streaming_ || failed_ || data.empty()) co_return;
  if (Chunked()) {
    const auto chunk = http::make_chunk(asio::buffer(data));
    co_await WriteAll(chunk);
  } else {
    co_await WriteAll(asio::buffer(data));
  }
}

void ConnWriter::StartBody(StatusCode status, Headers headers) {
  if (sent_) return;
  sent_ = true;
  pieces_ = true;
  // HTTP/1.0 has no chunked coding: the body ends with the connection.
  if (!Chunked()) keep_alive_ = false;
  http::response<http::empty_body> res{static_cast<http::status>(status), version_};
  Prepare(res, headers);
  res.chunked(Chunked());
  // The head is kept, not written: it leaves ahead of the first piece in TryWriteBody, or in
  // Finish when no piece comes.
  pending_head_ = HeadOf(res);
}

bool ConnWriter::TryWriteBody(std::string_view piece) {
  if (!pieces_ || failed_) return false;
  std::string prefix = std::exchange(pending_head_, {});
  if (head_) {
    // Only the head is wanted: Flush writes it and stops the answer.
    kept_ += prefix;
    return false;
  }
  // Nothing new to write: the answer is clear only if no earlier bytes still wait for Flush.
  if (piece.empty() && prefix.empty()) return kept_.empty();
  if (!piece.empty() && Chunked()) {
    char size[20];
    // The chunk-size line is in hex: a 300-byte piece gets "12c\r\n" before it and "\r\n" after
    // it.
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    prefix.append(size, static_cast<std::size_t>(n));
  }
  const std::string_view suffix = !piece.empty() && Chunked() ? "\r\n" : "";
  const std::array<asio::const_buffer, 3> all{asio::buffer(prefix), asio::buffer(piece), asio::buffer(suffix)};
  beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(all);
  // Direct writes are tried only when nothing is kept, since bytes written now would overtake
  // those still queued in kept_.
  if (kept_.empty()) {
    beast::error_code direct;
    socket_.non_blocking(true, direct);
    while (!direct && beast::buffer_bytes(rest) > 0) rest.consume(socket_.write_some(rest, direct));
    if (direct && direct != asio::error::would_block && direct != asio::error::try_again) {
      failed_ = true;
      return false;
    }
  }
  // What the socket did not take waits for Flush, as a copy: the piece's
  // owner goes on to make the next one.
  for (const auto b : beast::buffers_range(rest)) kept_.append(static_cast<const char*>(b.data()), b.size());
  return kept_.empty();
}

asio::awaitable<bool> ConnWriter::Flush() {
  if (!pieces_ || failed_) co_return false;
  bool ok = true;
  if (!kept_.empty()) {
    ok = co_await WriteAll(asio::buffer(kept_));
    kept_.clear();
  }
  // For a HEAD request the head is all there is, so false tells the handler to stop making pieces.
  co_return ok && !head_;
}

void ConnWriter::Abandon() {
  // failed_ turns every later write into a no-op, including Finish's last chunk; without
  // keep-alive the server closes the connection after this answer.
  failed_ = true;
  keep_alive_ = false;
}

asio::awaitable<void> ConnWriter::Finish() {
  // A handler that never answered gets an empty 200.
  if (!sent_) {
    co_await Send(StatusCode::kOk, {}, "");
  } else if (streaming_ && !failed_ && Chunked()) {
    const auto last = http::make_chunk_last();
    co_await WriteAll(last);
  } else if (pieces_ && !failed_) {
    // The head, when no piece has gone; what is kept; the last chunk.
    std::string rest = std::exchange(pending_head_, {});
    rest += kept_;
    kept_.clear();
    // There is no terminator for a HEAD answer, which has no body, nor over HTTP/1.0, where the
    // close ends the body.
    if (!head_ && Chunked()) rest += "0\r\n\r\n";
    if (!rest.empty()) co_await WriteAll(asio::buffer(rest));
  }
}

}  // namespace pulsevane::api::routes
