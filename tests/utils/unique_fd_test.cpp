#include "utils/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace pulsevane::utils {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each way a descriptor leaves its owner: closed once by the last owner,
// never by one it was moved from or released by.
TEST(UniqueFdTest, ClosesExactlyOnceWhateverWayItGoes) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const int a = p[0];
  const int b = p[1];
  {
    UniqueFd first(a);
    EXPECT_TRUE(first.Valid());
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    EXPECT_EQ(second.Get(), a);
    UniqueFd third(b);
    third = std::move(second);  // closes b, takes a
    EXPECT_FALSE(IsOpen(b));
    EXPECT_TRUE(IsOpen(a));
    third = std::move(third);  // self-assignment keeps it
    EXPECT_TRUE(IsOpen(a));
    const int released = third.Release();
    EXPECT_EQ(released, a);
    EXPECT_FALSE(third.Valid());
  }
  EXPECT_TRUE(IsOpen(a));  // released: the caller owns it now
  UniqueFd again(a);
  again.Reset();
  EXPECT_FALSE(IsOpen(a));
  EXPECT_EQ(UniqueFd().Get(), -1);
}

}  // namespace
}  // namespace pulsevane::utils
