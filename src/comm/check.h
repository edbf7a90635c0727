#pragma once
// Assertions of checked builds (Debug and sanitizer builds define
// PULSEVANE_CHECKED): a broken invariant aborts with its message. Plain
// release builds compile them away.
//
// StrandCheck states that some data belongs to one strand: Attach it to the
// strand's executor where the owner starts, then PV_CHECK_ON_STRAND(check)
// wherever the data is touched.

#include <boost/asio/any_io_executor.hpp>

namespace pulsevane::comm {

[[noreturn]] void CheckFailed(const char* what, const char* file, int line);

class StrandCheck {
 public:
  // Remembers `ex` if it is a strand of an io_context or a thread pool;
  // other executors cannot be checked and pass.
  void Attach(const boost::asio::any_io_executor& ex);
  // Whether the calling thread runs a handler of the attached strand.
  bool OnStrand() const;

 private:
  boost::asio::any_io_executor ex_;
};

}  // namespace pulsevane::comm

#ifdef PULSEVANE_CHECKED
#define PV_CHECK(cond, what)                                                 \
  do {                                                                       \
    if (!(cond)) ::pulsevane::comm::CheckFailed((what), __FILE__, __LINE__); \
  } while (false)
#define PV_CHECK_ON_STRAND(check) PV_CHECK((check).OnStrand(), "strand-only state touched off its strand")
#else
#define PV_CHECK(cond, what) \
  do {                       \
  } while (false)
#define PV_CHECK_ON_STRAND(check) \
  do {                            \
  } while (false)
#endif
