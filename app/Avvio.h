#pragma once
// The program's start-up sequence, kept apart from main() so that tests can drive it.

#include <functional>

int VelMain(int argc, char** argv);

// Pieces of the process that other parts of the program plug in before VelMain runs.
struct VelProgramma {
  // Closes the assistant channel at shut-down.
  static inline std::function<void()> ChiudiAssistente;
};
