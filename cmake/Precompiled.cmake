# Precompiled headers. Asio, Beast, Boost.JSON and Boost.URL take seconds to
# parse, and most translation units of the modules below include them; each
# module's TUs share one precompiled header instead of parsing them again.
#
# A precompiled header is only used with the compile flags it was made with,
# so the modules share it by flag set: the modules that see Boost.URL's
# definitions (through Boost::url) reuse the one of pulsevane_webclient, the
# others that use Asio the one of pulsevane_comm. The header lists name only
# headers that every module of the set may include (scripts/check_includes.sh
# allows the C++ standard library and Boost everywhere). A TU still includes
# what it uses itself: the lists only save time, and a build with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON checks that nothing relies on them.

set(PULSEVANE_PCH_STD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring> <deque> <exception>
  <expected> <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <system_error>
  <thread> <utility> <variant> <vector>)

set(PULSEVANE_PCH_ASIO
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/deferred.hpp> <boost/asio/dispatch.hpp> <boost/asio/experimental/parallel_group.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/redirect_error.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)

set(PULSEVANE_PCH_WEB
  <boost/beast/core/flat_buffer.hpp> <boost/beast/http/empty_body.hpp> <boost/beast/http/error.hpp>
  <boost/beast/http/message.hpp> <boost/beast/http/read.hpp> <boost/beast/http/string_body.hpp>
  <boost/beast/http/write.hpp> <boost/json/parse.hpp> <boost/json/serialize.hpp> <boost/json/value.hpp>
  <boost/url/parse.hpp>)

# pulsevane_precompile(TARGET OWN HEADERS...): TARGET makes its own
# precompiled header of HEADERS.
# pulsevane_precompile(TARGET FROM OWNER): TARGET uses OWNER's; both must
# compile with the same flags and definitions.
function(pulsevane_precompile target mode)
  if(mode STREQUAL "OWN")
    target_precompile_headers(${target} PRIVATE ${ARGN})
  elseif(mode STREQUAL "FROM")
    target_precompile_headers(${target} REUSE_FROM ${ARGN})
  else()
    message(FATAL_ERROR "pulsevane_precompile: OWN or FROM, not ${mode}")
  endif()
endfunction()
