#pragma once
// Running a peer's command for its wall time, and the median of repeated figures.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace velbench {

// Starts a command with its output thrown away; its process id (the child ends with 127 when the
// command could not run).
inline pid_t AvviaMuto(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* nulla = std::fopen("/dev/null", "w");
    if (nulla) {
      dup2(fileno(nulla), 1);
      dup2(fileno(nulla), 2);
    }
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  return pid;
}

// Wall time in seconds and the command's own peak resident memory in KiB, for a command whose
// output is thrown away; the time is -1 when it could not run or, with `soloSuccesso`, when it failed.
inline std::pair<double, long> TempoEPiccoComando(const std::vector<std::string>& argv, bool soloSuccesso = false) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = AvviaMuto(argv);
  int st = 0;
  rusage uso{};
  wait4(pid, &st, 0, &uso);
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(st) || WEXITSTATUS(st) == 127) return {-1, uso.ru_maxrss};
  return {soloSuccesso && WEXITSTATUS(st) != 0 ? -1 : t, uso.ru_maxrss};
}

// Wall time in seconds of a command whose output is thrown away (see TempoEPiccoComando).
inline double TempoComando(const std::vector<std::string>& argv, bool soloSuccesso = false) {
  return TempoEPiccoComando(argv, soloSuccesso).first;
}

inline double Mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace velbench
