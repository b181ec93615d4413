#pragma once
// The state files found damaged since the program started and set aside (copied beside themselves,
// the program going on without their content): what the main window tells the user once it is
// open. Process-wide; any thread.

#include <string>
#include <string_view>
#include <vector>

struct VelFileMessiDaParte {
  // Adds a file's name ("accounts.json"); a name already there is not added again.
  static void Aggiungi(std::string_view nome);
  // The names added so far, in the order they were met; the list is then empty again.
  static std::vector<std::string> Prendi();
};
