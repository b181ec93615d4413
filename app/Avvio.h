#pragma once
// The program's start-up sequence, kept apart from main() so that tests can drive it.

#include <functional>

class QWidget;

int VelMain(int argc, char** argv);

// Pieces of the process that other parts of the program plug in before VelMain runs.
struct VelProgramma {
  // The archive-move window, shown instead of the main window when a booked move passed its check.
  // Without it a booked move stays booked.
  static inline std::function<QWidget*()> FinestraSpostamento;
  // Closes the assistant channel at shut-down.
  static inline std::function<void()> ChiudiAssistente;
};
