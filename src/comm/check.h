#pragma once
// Assertions of checked builds (Debug and sanitizer builds define
// PULSEVANE_CHECKED): a broken invariant aborts with its message. Plain
// release builds compile them away.
//
// StrandCheck states that some data belongs to one sequence of handlers:
// Attach it to the executor of the owner where the owner starts, then
// PV_CHECK_ON_STRAND(check) wherever the data is touched. An executor is one
// sequence when it runs one handler at a time: a strand, or an io_context
// made for one thread (constructed with concurrency hint 1). An io_context
// left to its default hint may be run by several threads, and a thread pool
// always is: data attached to either fails every check.

#include <boost/asio/any_io_executor.hpp>

namespace pulsevane::comm {

// Prints "file:line: check failed: what" and aborts. In every build.
[[noreturn]] void CheckFailed(const char* what, const char* file, int line);

// Whether `ex` runs one handler at a time and the calling thread is running
// one of its handlers now.
bool InSequenceOf(const boost::asio::any_io_executor& ex);

class StrandCheck {
 public:
  // Remembers `ex`, the executor the data belongs to.
  void Attach(const boost::asio::any_io_executor& ex);
  // Whether the calling thread runs a handler of the attached executor and
  // that executor is one sequence (see above). True when nothing is
  // attached: a thread-side owner claims no executor.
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
