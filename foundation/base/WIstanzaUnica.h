#pragma once
// One process per folder: an exclusive lock file inside the folder, held for the guard's whole life.
// A second start that finds the lock held sends a short text to the holder over the current user's
// local endpoint, and the holder raises Richiesta with it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/base/WEvento.h"

class WIstanzaUnica {
 public:
  // Waits of Prendi and Avvisa; tests shorten them.
  struct Tempi {
    int tentativi = 3;
    std::chrono::milliseconds attesaConnessione{1500};
    std::chrono::milliseconds pausa{300};
    // Called between opening the lock file and locking it (tests use it to let another holder go
    // at the worst moment).
    std::function<void()> dopoApertura;
  };

  // "<applicazione>-" and the first 16 upper-case hexadecimal digits of the SHA-256 of the folder's
  // full path (made absolute against the working folder, "." and ".." removed, links not resolved,
  // every trailing "/" stripped). Touches no file.
  static std::string NomeCanale(std::string_view applicazione, const std::filesystem::path& cartella);

  // The lock file: "." + the application name in lower case + ".lock", inside the folder.
  static std::filesystem::path FileBlocco(std::string_view applicazione,
                                          const std::filesystem::path& cartella);

  // Takes the lock of `cartella` (created when missing) and starts listening, or returns null when
  // another process holds it; each attempt that finds it held first tries to hand `messaggio` to the
  // holder, and a delivered message ends the attempts at once. Failures other than "held elsewhere"
  // (the folder cannot be made, access denied) are thrown.
  [[nodiscard]] static std::unique_ptr<WIstanzaUnica> Prendi(std::string_view applicazione,
                                               const std::filesystem::path& cartella,
                                               std::string_view messaggio);
  [[nodiscard]] static std::unique_ptr<WIstanzaUnica> Prendi(std::string_view applicazione,
                                               const std::filesystem::path& cartella,
                                               std::string_view messaggio, const Tempi& tempi);

  // Sends `messaggio` (its UTF-8 bytes, ended by closing the connection) to whoever listens under
  // `canale`, waiting up to `attesa` for the connection. True when it was delivered; false on a
  // time-out, an I/O error or a refused connection.
  [[nodiscard]] static bool Avvisa(std::string_view canale, std::string_view messaggio,
                     std::chrono::milliseconds attesa = std::chrono::milliseconds(1500));

  ~WIstanzaUnica();
  WIstanzaUnica(const WIstanzaUnica&) = delete;
  WIstanzaUnica& operator=(const WIstanzaUnica&) = delete;

  // Stops the listener (without waiting for it) and releases the lock, removing the lock file.
  // Idempotent; any thread.
  void Dispose();

  const std::string& Canale() const;

  // Raised on the listener's thread with each received message (invalid UTF-8 becomes U+FFFD). At
  // most 69,631 bytes of one message are read; with no subscriber a message is read and dropped.
  WEvento<const std::string&>& Richiesta();

  // Largest part of one message the listener keeps reading after (64 KiB), and its read chunk.
  static constexpr size_t kSogliaMessaggio = 65536;
  static constexpr size_t kBlocco = 4096;

  struct Stato;

 private:
  explicit WIstanzaUnica(std::shared_ptr<Stato> stato);
  std::shared_ptr<Stato> stato_;
};
