// The dashboard's port across runs: a restarted program listens where the
// last run did, so that a page still open finds it again; a port another
// program holds by then gives way to one the system chooses.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "app/binary_fixture.h"

namespace pulsevane {
namespace {

class PortTest : public ProgramTest {
 protected:
  // The address file once written (it follows "Server started." closely).
  std::string AddressFile() const {
    std::string text;
    testing::Eventually(
        [&] {
          text = testing::ReadFile(home_.Path() + "/.pulsevane/pulsevane.address");
          return text.ends_with('\n');
        },
        5s);
    return text;
  }
  std::string PortFile() const { return home_.Path() + "/.pulsevane/pulsevane.port"; }
  static std::string Address(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port) + "\n"; }

  // A listening socket on 127.0.0.1:`port` inside the program's namespace
  // (-1 when it could not be made).
  int Occupy(unsigned short port) {
    int fd = -1;
    InNetnsOf(net_.Pid(), [&] {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        fd = -1;
      }
    });
    return fd;
  }
};

// Stopped and started again, the program is at the same address; so it is
// after a run that was killed (its address file names the port), and a
// remembered port that is no port is passed over.
TEST_F(PortTest, RestartKeepsThePort) {
  const unsigned short first = Start();
  ASSERT_NE(first, 0) << LogText();
  EXPECT_EQ(AddressFile(), Address(first));
  StopProgram();
  EXPECT_EQ(testing::ReadFile(PortFile()), std::to_string(first) + "\n");

  const unsigned short second = Start();
  ASSERT_EQ(second, first) << LogText();
  EXPECT_EQ(AddressFile(), Address(first));
  EXPECT_EQ(Fetch(second, "GET", "/config").status, 200);

  // Killed: only the address file tells the port.
  program_->Signal(SIGKILL);
  ASSERT_TRUE(program_->Wait(5s));
  program_.reset();
  ASSERT_EQ(::unlink(PortFile().c_str()), 0);
  EXPECT_EQ(Start(), first) << LogText();
  StopProgram();

  for (const char* junk : {"0\n", "65536\n", "08080\n", "80a\n", "-1\n", ""}) {
    SCOPED_TRACE(junk);
    std::ofstream(PortFile(), std::ios::trunc) << junk;
    const unsigned short port = Start();
    ASSERT_NE(port, 0) << LogText();
    EXPECT_EQ(AddressFile(), Address(port));
    EXPECT_EQ(Fetch(port, "GET", "/config").status, 200);
    StopProgram();
  }
}

// The last run's port held by another program: the system chooses one, the
// address file names it, and the next start keeps that one.
TEST_F(PortTest, TakenPortGivesWayToAnother) {
  const unsigned short first = Start();
  ASSERT_NE(first, 0) << LogText();
  StopProgram();

  const int blocker = Occupy(first);
  ASSERT_GE(blocker, 0);
  const unsigned short second = Start();
  ::close(blocker);
  ASSERT_NE(second, 0) << LogText();
  EXPECT_NE(second, first);
  EXPECT_EQ(AddressFile(), Address(second));
  EXPECT_EQ(Fetch(second, "GET", "/config").status, 200);
  EXPECT_EQ(Logged(LogText(), "The last run's port is taken."), 1) << LogText();
  StopProgram();

  EXPECT_EQ(Start(), second) << LogText();
  StopProgram();
}

}  // namespace
}  // namespace pulsevane
