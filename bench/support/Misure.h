#pragma once
// Resource figures the benchmark programs print: CPU time and peak resident memory of this process
// (or, with RUSAGE_CHILDREN, of its waited-for children).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace velbench {

// User plus system CPU time, in seconds.
inline double CpuSecondi(int chi = RUSAGE_SELF) {
  rusage u{};
  getrusage(chi, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Peak resident memory so far, in KiB.
inline long PiccoKiB(int chi = RUSAGE_SELF) {
  rusage u{};
  getrusage(chi, &u);
  return u.ru_maxrss;
}

// Peak resident memory so far, in whole MiB.
inline long PiccoMiB(int chi = RUSAGE_SELF) { return PiccoKiB(chi) / 1024; }

// Starts this process's high-water mark of resident memory again from its present resident size
// (Linux: /proc/self/clear_refs), so that PiccoPassoMiB gives the peak of what follows.
// False where it is not permitted.
inline bool AzzeraPicco() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// The high-water mark of resident memory since the start or the last AzzeraPicco (VmHWM), in KiB;
// -1 when it cannot be read.
inline long HwmKiB() {
  long kib = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char riga[256];
    while (std::fgets(riga, sizeof riga, f))
      if (std::sscanf(riga, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
  }
  return kib;
}

// The same in whole MiB; the process's peak when it cannot be read.
inline long PiccoPassoMiB() {
  const long kib = HwmKiB();
  return kib < 0 ? PiccoMiB() : kib / 1024;
}

// Monotonic clock reading, in seconds.
inline double Adesso() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The shortest of `volte` runs of f, in seconds.
template <class F>
double Migliore(int volte, F&& f) {
  double meglio = 1e30;
  for (int i = 0; i < volte; ++i) {
    const double t0 = Adesso();
    f();
    meglio = std::min(meglio, Adesso() - t0);
  }
  return meglio;
}

}  // namespace velbench
