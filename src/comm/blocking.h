#pragma once
// Waiting from a coroutine for work that blocks a thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>

namespace pulsevane::comm {

// Runs f() on `pool` (for blocking work such as SQLite statements) and
// resumes the calling coroutine on its own executor with the result.
// Pass lambdas that capture by reference: g++ 12 may destroy a temporary
// written inside a co_await expression twice, which is harmless only for
// objects without a destructor of their own.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> Blocking(boost::asio::any_io_executor pool, F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          asio::post(pool, [&f, handler = std::move(handler)]() mutable {
            f();
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
  } else {
    std::optional<R> result;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          asio::post(pool, [&result, &f, handler = std::move(handler)]() mutable {
            result.emplace(f());
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace pulsevane::comm
