#pragma once
// The name of the user-interface operation in progress, in one process-wide slot, so that the
// interface watchdog can say during which operation the interface stalled. The interface thread
// sets it around an operation and puts the previous name back at the end:
//
//   auto prima = VelOperazione::Inizia("apertura cartella");
//   ...
//   VelOperazione::Inizia(prima);
//
// or simply: VelOperazione::Ambito op("apertura cartella");
//
// Reading from the watchdog thread while the interface thread writes is safe, and so are writers
// on several threads: each Inizia gets back exactly the name it replaced.

#include <optional>
#include <string>

class VelOperazione {
 public:
  // Sets the slot (nullopt empties it) and returns the name it held before.
  static std::optional<std::string> Inizia(std::optional<std::string> nome);
  // The name in the slot, or nullopt when no operation is named.
  static std::optional<std::string> Attuale();

  // Names an operation for the lifetime of the object and then puts the previous name back.
  class Ambito {
   public:
    explicit Ambito(std::optional<std::string> nome) : prima_(Inizia(std::move(nome))) {}
    ~Ambito() { Inizia(std::move(prima_)); }
    Ambito(const Ambito&) = delete;
    Ambito& operator=(const Ambito&) = delete;

   private:
    std::optional<std::string> prima_;
  };
};
