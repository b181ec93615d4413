#pragma once
// Engine family: reading and opening mail.
// Owns the one door for reading a stored message (the file, its Autocrypt header taken in, OpenPGP
// tried before S/MIME with the user's keys, the security verdict with its one problem text), the
// opened-message view and its weighted read cache, attachments as bytes, saved files and temporary
// files in the private attachment folder of this process, ".eml" copies, and the remote images of an
// opened message with their downloader.
// Lock: the read cache has its own; allegatiM_ guards the attachment folder's path and immaginiM_
// the downloader, each held only to read or swap its pointer (never over a file write or a download);
// the cache's emptyings are counted in an atomic.
// Core parts used: the archive (the record table, message files, folder paths), the OpenPGP and
// S/MIME stores, and the image downloader's settings (read when it is first made); its neighbours
// (invitations, newsgroups, sender checks) through IVelViciniLettura.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/posta/VelAllegatiEml.h"
#include "engine/posta/VelLettura.h"
#include "foundation/base/WLruCache.h"
#include "mail/archive/WMailRecord.h"
#include "net/http/WImmaginiRemote.h"
#include "security/stores/VelChiaviPgp.h"

class IVelCertificati;
class IVelChiaviPgp;
class IVelViciniLettura;
class WMailStore;

class VelPostaLettura {
 public:
  // The read cache's capacity and the weight of one opened message: 2 × (characters of the HTML
  // body + characters of the text body, in UTF-16 units) + bytes of its embedded parts + 1024.
  static constexpr int64_t CapacitaLetture = 50'331'648;
  static int64_t PesoLettura(const std::optional<std::string>& html, const std::string& testo, int64_t byteIncorporati);

  VelPostaLettura(WMailStore& archivio, IVelChiaviPgp& chiaviPgp, IVelCertificati& certificati,
                  const WImmaginiRemote::Opzioni& opzioniImmagini, IVelViciniLettura& vicini);
  VelPostaLettura(const VelPostaLettura&) = delete;
  VelPostaLettura& operator=(const VelPostaLettura&) = delete;

  // --- Opening ---
  // The one door for reading a stored message. The archive's errors (WNonTrovato "mail <id> non in
  // archivio", I/O) propagate; protection failures do not: they end up in the verdict.
  VelAperto Apri(int32_t id);
  VelAperto ApriPgp(std::string_view byte);
  VelAperto ApriSmime(std::string_view byte);
  // Hands the outer header block's Autocrypt header to the key ring (which decides), with when the
  // message arrived: the topmost Received line's time, never later than `salvato`.
  VelChiaviPgp::EsitoAutocrypt LeggiAutocrypt(std::string_view byte, int64_t salvato);
  // The security line's text for a message whose sender's key changed and was kept aside.
  static std::string ChiaveCambiata(const std::string& indirizzo);
  // A layer's error as the reader's problem text: first letter upper-cased, "." appended.
  static std::string ProblemaDaErrore(std::string_view errore);

  // --- The read cache ---
  // "<id>|<folder>|<change stamp>", or nothing without a record.
  std::optional<std::string> ChiaveLettura(int32_t id) const;
  // The opened message, from the read cache (the same object every time) or built from disk and
  // cached (never when it carries an invitation).
  std::shared_ptr<VelMessaggioVista> Leggi(int32_t id);
  // Warms the read cache; messages whose file cannot be read are skipped. Cancellation throws.
  void Precarica(const std::vector<int32_t>& ids, std::stop_token st);
  std::shared_ptr<VelMessaggioVista> LeggiDalDisco(int32_t id);
  size_t LettureInCache() const;
  int64_t PesoLetture() const;
  // Empties the read cache (every opened message is built again); the security stores call it.
  void SvuotaLetture();
  // How many times the read cache was emptied.
  uint64_t GenerazioneLetture() const { return generazioneLetture_.load(); }

  // --- Attachments and copies ---
  // The bytes of one attachment, straight from the message file when it can be (see
  // VelAllegatiEml), else through Apri. WFuoriIntervallo naming "indice" when the index is outside
  // the attachments; WAnnullato once `st` is stopped.
  std::string DatiAllegato(int32_t id, int32_t indice, std::stop_token st = {});
  const VelAllegatiEml& AllegatiEml() const { return allegatiEml_; }
  // Writes every attachment into the existing folder under a free safe name; the paths written.
  std::vector<std::filesystem::path> SalvaAllegati(int32_t id, const std::filesystem::path& cartella);
  // Copies stored messages as ".eml" files; unreadable ones are skipped.
  std::vector<std::filesystem::path> CopiaComeEml(const std::vector<int32_t>& ids,
                                                  const std::filesystem::path& cartella);
  // Writes one attachment into the message's subfolder of the private attachment folder; its path.
  std::filesystem::path PreparaAllegato(int32_t id, int32_t indice);
  // The attachment folder of this process (0700, checked to be a real folder of this user), made on
  // first use and removed by Chiudi.
  std::filesystem::path CartellaAllegati();
  // Removes the subfolders of the attachment folder (a failing one is left).
  void PulisciAllegati();
  // The first free path in `cartella`: `nome`, then "stem (2).ext", "stem (3).ext", ...
  static std::filesystem::path Libero(const std::filesystem::path& cartella, std::string_view nome);
  // The ".eml" file name of a stored message.
  static std::string NomeEml(const WMailRecord& record);

  // --- Remote images ---
  // Downloads the remote images the view does not hold yet and swaps in the new map; the number
  // downloaded by this call. Cancellation throws before the view changes.
  int32_t ScaricaImmaginiAsync(VelMessaggioVista& vista, const std::vector<std::string>& indirizzi, std::stop_token st);

  // Disposal: the downloader and the attachment folder go.
  void Chiudi();

 private:
  using CacheLetture = WLruCache<std::string, std::shared_ptr<VelMessaggioVista>>;
  static std::unique_ptr<CacheLetture> NuovaCacheLetture();

  WMailStore& archivio_;
  IVelChiaviPgp& chiaviPgp_;
  IVelCertificati& certificati_;
  const WImmaginiRemote::Opzioni& opzioniImmagini_;
  IVelViciniLettura& vicini_;
  std::unique_ptr<CacheLetture> letture_ = NuovaCacheLetture();
  std::atomic<uint64_t> generazioneLetture_{0};
  std::mutex allegatiM_;
  std::filesystem::path cartellaAllegati_;
  VelAllegatiEml allegatiEml_;  // attachments read straight from the message file
  std::mutex immaginiM_;
  std::shared_ptr<WImmaginiRemote> immagini_;
};
