#pragma once
// A file built into the program by cmake/VelIncorpora.cmake: its name (without folder), its bytes
// and their length. Each generated source defines one array of these, ended by a null entry.

#include <cstddef>

struct VelRisorsaIncorporata {
  const char* Nome;
  const char* Dati;
  size_t Lunghezza;
};
