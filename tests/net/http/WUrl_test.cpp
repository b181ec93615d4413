/*
 * Checks which addresses may carry credentials: any over HTTPS, and plain HTTP only towards this
 * computer.
 */
#include "net/http/WUrl.h"

#include <gtest/gtest.h>

namespace wurl_test {

TEST(WUrl, CredenzialiSoloSuHttpsOLoopback) {
  struct Caso {
    const char* url;
    bool ammesso;
  };
  // Names that merely begin with 127 are ordinary hosts and are refused. So is user information
  // before a loopback host, and so is another scheme on a loopback address.
  const Caso casi[] = {
      {"https://dav.example.test/cal/", true},
      {"HTTPS://dav.example.test:8443/", true},
      {"http://127.0.0.1:5232/", true},
      {"http://127.10.20.30/", true},
      {"http://localhost/", true},
      {"http://[::1]:8080/", true},
      {"http://dav.example.test/", false},
      {"http://10.0.0.1/", false},
      {"http://127.0.0.1.example.test/", false},
      {"http://127.evil.example.test/", false},
      {"ftp://127.0.0.1/", false},
      {"http://utente@127.0.0.1/", false},
  };
  for (const auto& c : casi) EXPECT_EQ(WUrl::CredenzialiAmmesse(c.url), c.ammesso) << c.url;
}

}  // namespace wurl_test
