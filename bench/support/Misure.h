#pragma once
// Resource figures the benchmark programs print: CPU time and peak resident memory of this process
// (or, with RUSAGE_CHILDREN, of its waited-for children).

#include <sys/resource.h>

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

}  // namespace velbench
