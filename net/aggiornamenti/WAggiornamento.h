#pragma once
// The engine under the self-update: it proves the update list genuine through its detached ECDSA
// signature, downloads a package under size and SHA-256 control, unpacks it, tells whether the
// program folder may be replaced, and replaces the program folder while keeping the previous one
// aside for a roll-back. It keeps no state between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/base/WErrore.h"
#include "net/aggiornamenti/WElencoAggiornamenti.h"

class WHttp;

class WAggiornamentoException : public WErrore {
 public:
  explicit WAggiornamentoException(std::string messaggio, std::shared_ptr<const WErrore> causa = {})
      : WErrore(std::move(messaggio), WTipoErrore::Generico, std::move(causa)) {}
  VEL_ERRORE("WAggiornamentoException", WAggiornamentoException)
};

struct WAggiornamento {
  // Fetches the list and "<list address>.sig", checks the signature with the public key (base64 of
  // a DER SubjectPublicKeyInfo) before anything reads the list, and parses it. HTTP failures,
  // time-outs and cancellation pass as the client reports them.
  // `tempoLimite` bounds each request (zero: the client's own limits).
  static WElencoAggiornamenti LeggiElencoAsync(WHttp& http, const std::string& indirizzo, const std::string& chiave,
                                               std::stop_token st = {}, std::chrono::milliseconds tempoLimite = {});
  // True when `firma` (base64 of r||s) is a valid ECDSA/SHA-256 signature of `dati` under `chiave`.
  // Nothing raises: bad base64, a key that does not import or any other failure answers false.
  [[nodiscard]] static bool FirmaValida(std::string_view dati, std::string_view firma, std::string_view chiave);

  // Downloads the package into `destinazione` through "<destinazione>.parziale", stopping as soon as
  // the body exceeds the announced size; the file appears under its name only when size and SHA-256
  // match. `avanzamento` gets the bytes written so far.
  static void ScaricaAsync(WHttp& http, const WPacchettoAggiornamento& pacchetto,
                           const std::filesystem::path& destinazione,
                           const std::function<void(int64_t)>& avanzamento = {}, std::stop_token st = {},
                           std::chrono::milliseconds tempoLimite = {});

  // Unpacks a ".zip" (any case) or a gzip-compressed tar archive into `cartella`, emptied first.
  // Unix modes are kept without setuid, setgid and sticky bits; entries that would land outside the
  // folder (absolute names, "..", links pointing out) and device, FIFO and socket entries are refused.
  static void Estrai(const std::filesystem::path& pacchetto, const std::filesystem::path& cartella);

  // True when the folder and its parent accept new files.
  [[nodiscard]] static bool Sostituibile(const std::filesystem::path& cartella);

  // Puts the new tree in place of the program folder, keeping the previous folder as
  // "<cartella>.prima". The program folder always holds one whole version: the new tree is copied
  // beside it first and the two are then swapped in one step.
  static void Installa(const std::filesystem::path& nuova, const std::filesystem::path& cartella);
  // Puts "<cartella>.prima" back in place of the program folder; false when there is none.
  [[nodiscard]] static bool RimettiPrima(const std::filesystem::path& cartella);
  // Moves a folder, retrying I/O and access errors 10 times, 300 ms apart.
  static void Rinomina(const std::filesystem::path& da, const std::filesystem::path& a);
  // Copies a folder tree (files replaced, modes kept, symbolic links copied as links).
  static void CopiaCartella(const std::filesystem::path& da, const std::filesystem::path& a);
  // The file's SHA-256 as 64 lower-case hexadecimal digits.
  static std::string Sha256(const std::filesystem::path& file);

  // Called at each step of Installa with its name ("copia", "scambio", "fine"); tests use it to stop
  // the process at every step. Null in the program.
  static inline std::function<void(std::string_view)> PassoDiProva;
  // The pause between two attempts of Rinomina (300 ms; tests shorten it).
  static inline std::chrono::milliseconds PausaRinomina{300};
  // The most bytes an archive may unpack to.
  static inline uint64_t MassimoEstratto = uint64_t(4) << 30;
};
