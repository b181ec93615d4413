/*
 * Checks descriptor ownership by asking the kernel whether a number is still open after moves,
 * release, explicit closing and scope exit.
 */
#include "foundation/base/WFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

namespace {

bool Aperto(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(WFd, ChiudeUnaVoltaSolaEPassaLaProprieta) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  {
    WFd a(p[0]);
    EXPECT_TRUE(a);
    WFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), p[0]);
    WFd c;
    c = std::move(b);
    EXPECT_TRUE(Aperto(p[0]));
  }
  EXPECT_FALSE(Aperto(p[0]));

  ASSERT_EQ(::pipe(p), 0);
  {
    WFd a(p[0]);
    EXPECT_EQ(a.Rilascia(), p[0]);
    WFd b(p[1]);
    b.Chiudi();
    EXPECT_FALSE(b);
    EXPECT_FALSE(Aperto(p[1]));
  }
  // Rilascia gave p[0] up, so a's destructor left it open and the test closes it.
  EXPECT_TRUE(Aperto(p[0]));
  ::close(p[0]);
}

}  // namespace
