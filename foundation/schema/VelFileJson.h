#pragma once
// Loading and saving the application's JSON state files through the serialisation context, with the
// fallback each file has when it cannot be read:
//  - CopiaBak: the file is copied beside itself with ".bak" appended (an older copy of that name is
//    overwritten; a failed copy is ignored) and the empty state is used; nothing is logged
//    ("accounts.json", "contatti.json");
//  - Registra: the log line "<file name> illeggibile: si riparte vuoti (<kind of error>)" and the
//    empty state; the file stays until the next save replaces it (the engine's other list files, the
//    snooze list, the task data, the chat account files);
//  - Silenzio: the empty state, nothing logged and nothing copied ("ui.json", the key store indexes).
// A missing file, and a file whose whole content is the JSON null, give the empty state under every
// rule. Stateless; any thread (callers that share a file hold their own lock).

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
      if (!VelJson::LeggiIn(*testo, valore)) return vuoto;
      return valore;
    } catch (...) {
      auto e = WErrore::Da(std::current_exception());
      Illeggibile(percorso, regola, *e, letto);
      return vuoto;
    }
  }

  // Writes the whole document atomically, flushed to the device, creating the folder. Errors reach
  // the caller; the previous file then stays as it was.
  template <class T>
  static void Salva(const std::filesystem::path& percorso, const T& valore) {
    WAtomicFile::ScriviTesto(percorso, VelJson::Scrivi(valore), true);
  }
};

// A new random identifier: the first `cifre` (1..32) of the 32 lower-case hexadecimal digits of a
// random 128-bit value (32 for mail accounts, 12 for news servers, address books and task lists, 10
// for chat accounts).
std::string VelNuovoId(size_t cifre = 32);
