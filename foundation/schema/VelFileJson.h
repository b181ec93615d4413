#pragma once
// Loading and saving the application's JSON state files through the serialisation context, with the
// fallback each file has when it cannot be read:
//  - CopiaBak: the damaged file is copied beside itself ("<name>.bak", or "<name>.bak.1", ".bak.2"
//    ... when an older copy holds other bytes; an older copy is never replaced), the line
//    "<file name> illeggibile: si riparte vuoti (<kind>) · copia in <copy name>" is logged and the
//    empty state is used ("accounts.json", "contatti.json", the key store indexes);
//  - Registra: the same copy, the same log line (the engine's other list files, the snooze list, the
//    task data, the chat account files);
//  - Silenzio: the empty state, nothing logged and nothing copied ("ui.json", key origin files).
// Under every rule a file that exists but cannot be read at all (access denied, I/O error), or whose
// copy could not be made, is never replaced: the next Salva on that path fails until a Carica reads it.
// A missing file, and a file whose whole content is the JSON null, give the empty state under every
// rule. Stateless apart from that list of protected paths; any thread (callers that share a file hold
// their own lock).

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/schema/VelJson.h"

enum class VelSeIlleggibile { CopiaBak, Registra, Silenzio };

struct VelFileJson {
  // The whole text of the file, a UTF-8 byte-order mark skipped; nullopt when the file does not
  // exist. Other failures are thrown as WErrore of their kind.
  [[nodiscard]] static std::optional<std::string> LeggiTesto(const std::filesystem::path& percorso);

  // What a reader does after `errore` met the file at `percorso`, by `regola`. `letto` is whether
  // the bytes could be read at all (an unreadable file cannot be copied aside).
  static void Illeggibile(const std::filesystem::path& percorso, VelSeIlleggibile regola, const WErrore& errore,
                          bool letto);
  // "<nome> illeggibile: si riparte vuoti (<kind>)".
  static std::string RigaIlleggibile(std::string_view nome, const WErrore& errore);
  // Copies the file's bytes to "<percorso>.bak", or the first of ".bak.1" ... ".bak.9" that is free
  // or already holds the same bytes; the copy's path, or nothing when no copy could be made.
  static std::optional<std::string> CopiaDanneggiata(const std::filesystem::path& percorso, std::string_view byte);
  // Throws WOperazioneNonValida when the file was found unreadable (or uncopied) and still exists.
  static void ControllaSostituibile(const std::filesystem::path& percorso);
  // Forgets the protection of a path (a later load read it).
  static void Letto(const std::filesystem::path& percorso);

  // The value the file holds, or `vuoto` when it is missing, holds null or cannot be read (after
  // `regola` has been applied). Never throws for a bad file.
  template <class T>
  static T Carica(const std::filesystem::path& percorso, VelSeIlleggibile regola, const T& vuoto = T{}) {
    bool letto = false;
    try {
      auto testo = LeggiTesto(percorso);
      if (!testo) return vuoto;
      letto = true;
      T valore{};
      if (!VelJson::LeggiIn(*testo, valore)) {
        Letto(percorso);
        return vuoto;
      }
      Letto(percorso);
      return valore;
    } catch (...) {
      auto e = WErrore::Da(std::current_exception());
      Illeggibile(percorso, regola, *e, letto);
      return vuoto;
    }
  }

  // Writes the whole document atomically, flushed to the device, creating the folder. Errors reach
  // the caller; the previous file then stays as it was. Refuses a file that could not be read.
  template <class T>
  static void Salva(const std::filesystem::path& percorso, const T& valore) {
    ControllaSostituibile(percorso);
    WAtomicFile::ScriviTesto(percorso, VelJson::Scrivi(valore), true);
  }
};

// A new random identifier: the first `cifre` (1..32) of the 32 lower-case hexadecimal digits of a
// random 128-bit value (32 for mail accounts, 12 for news servers, address books and task lists, 10
// for chat accounts).
std::string VelNuovoId(size_t cifre = 32);
