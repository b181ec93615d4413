// The preview helper as the tests run it: the real helper mode, or, when VEL_PROVA_AIUTANTE says
// so, a helper that crashes, runs forever or eats memory.

#include <sys/mman.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "render/pdf/WPdfAnteprima.h"

int main(int argc, char** argv) {
  const char* modo = std::getenv("VEL_PROVA_AIUTANTE");
  const std::string m = modo ? modo : "";
  if (m == "crash") std::raise(SIGSEGV);
  if (m == "ciclo") {
    volatile unsigned long n = 0;
    for (;;) n = n + 1;
  }
  if (m == "memoria") {
    std::vector<char*> blocchi;
    for (;;) {
      void* p = mmap(nullptr, 64 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) std::abort();
      std::memset(p, 1, 64 << 20);
      blocchi.push_back(static_cast<char*>(p));
    }
  }
  if (argc >= 2 && std::strcmp(argv[1], WPdfAnteprima::kModo) == 0) return WPdfAnteprima::ModoAiutante(argc, argv);
  return 2;
}
