#pragma once
// Kills an import at random moments: the child process runs it and says through a pipe when it
// started; the test waits on that, lets it run for a drawn number of microseconds and sends SIGKILL
// (no clean-up of any kind). The seed is printed and can be given in VELASTRO_SEME_UCCISIONI.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>

namespace importuccisa {

inline uint32_t Seme() {
  const char* v = std::getenv("VELASTRO_SEME_UCCISIONI");
  const uint32_t seme = v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : std::random_device{}();
  std::printf("VELASTRO_SEME_UCCISIONI=%u\n", seme);
  ::testing::Test::RecordProperty("seme", std::to_string(seme));
  return seme;
}

// Runs `corpo` in a child (it calls its argument once the import is under way) and kills the child
// `microsecondi` after that call. True when it was killed, false when it ended first.
inline bool UccidiDopo(long microsecondi, const std::function<void(const std::function<void()>&)>& corpo) {
  int tubo[2];
  EXPECT_EQ(::pipe(tubo), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(tubo[0]);
    bool detto = false;
    try {
      corpo([&] {
        if (detto) return;
        detto = true;
        const char c = 1;
        if (::write(tubo[1], &c, 1) != 1) ::_exit(4);
      });
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(tubo[1]);
  char c = 0;
  while (::read(tubo[0], &c, 1) < 0) {
  }
  ::close(tubo[0]);
  if (microsecondi > 0) ::usleep(static_cast<useconds_t>(microsecondi));
  ::kill(pid, SIGKILL);
  int stato = 0;
  EXPECT_EQ(::waitpid(pid, &stato, 0), pid);
  if (WIFSIGNALED(stato) && WTERMSIG(stato) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(stato) && WEXITSTATUS(stato) == 0) << "the child failed, status " << stato;
  return false;
}

inline std::string Sha256(std::string_view byte) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(byte.data(), byte.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kCifre[] = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s += kCifre[md[i] >> 4];
    s += kCifre[md[i] & 15];
  }
  return s;
}

}  // namespace importuccisa
