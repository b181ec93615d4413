// The engine pass of bench_engine_posta_giro in a program of its own: the engine and the bench's
// small helpers, none of the test peers or test framework the parent starts the server with, so
// the process holds what a process of the program that pulls mail holds.
//   bench_engine_posta_giro_passo <profile folder> <port> <connections> <user> <password>

#include <cstdio>
#include <cstdlib>

#include "bench/engine/posta/GiroPasso.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "uso: bench_engine_posta_giro_passo <profilo> <porta> <connessioni> <utente> <password>\n");
    return 2;
  }
  return velgiro::Passo(argv[1], std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5]);
}
