#pragma once
// Engine family: storage counts and the attachment catalogue.
// Owns the attachment catalogue of the archive (kept per message in ".wmail/allegati.cache" and read
// again only for messages whose record changed), the storage analysis of the make-space window (the
// archive's messages and bytes, the largest messages, the heaviest senders, duplicated attachments),
// the local archives (recognising, counting, removing them) and the emptying of trash and junk
// folders.
// Lock: catalogoM_, held for a whole catalogue pass (reading, comparing and writing the file); the
// counts and the folder work keep no state and take no lock of their own (the record table has its
// own).
// Core parts used: the archive (the record table, message files, removals, the offline action log,
// folder paths) and the PostaCambiata event (raised with no lock held); its neighbours (accounts, the
// special use of an account's folder, the undo slot, the synchronisation gate, the feed and
// newsgroup families and the importers' origins) through IVelViciniCatalogo.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/posta/VelLettura.h"
#include "foundation/base/WEvento.h"

class IVelViciniCatalogo;
class WMailStore;

class VelPostaCatalogo {
 public:
  // Per message id: its attachments and the change stamp of the record they were read from.
  using Catalogo = std::map<int32_t, std::pair<std::vector<VelVoceCatalogo>, int64_t>>;

  VelPostaCatalogo(WMailStore& archivio, WEvento<>& postaCambiata, IVelViciniCatalogo& vicini);
  VelPostaCatalogo(const VelPostaCatalogo&) = delete;
  VelPostaCatalogo& operator=(const VelPostaCatalogo&) = delete;

  // --- The catalogue ---
  std::filesystem::path FileCatalogo() const;
  // Every attachment of the messages flagged with attachments, newest first; `progresso` every 200
  // messages. Cancellation throws.
  std::vector<VelVoceAllegato> CatalogoAllegati(std::stop_token st,
                                                const std::function<void(int32_t, int32_t)>& progresso = {});
  // The attachments of one stored message (none when its file cannot be read).
  std::vector<VelVoceCatalogo> AllegatiDi(int32_t id) const;
  Catalogo LeggiCatalogo() const;
  void ScriviCatalogo(const Catalogo& catalogo) const;
  static Catalogo LeggiRigheCatalogo(std::string_view testo);
  static std::string TestoCatalogo(const Catalogo& catalogo);
  // The rows holding every word of `testo` (in the name, the sender or the subject).
  static std::vector<VelVoceAllegato> FiltraAllegati(const std::vector<VelVoceAllegato>& righe, std::string_view testo);
  // The attachments (by content: fingerprint and size) stored in more than one message, most space first.
  static std::vector<VelAllegatoDoppio> AllegatiDoppi(const std::vector<VelVoceAllegato>& righe);
  static bool AllegatoPiuRecente(const VelVoceAllegato& a, const VelVoceAllegato& b);

  // --- Storage counts, read from the record table in place in one pass ---
  VelContiSpazio Spazio(int32_t grandi, int32_t mittenti) const;
  std::pair<int64_t, int32_t> SpazioArchivio() const;
  std::vector<VelMailGrande> MailPiuGrandi(int32_t quante) const;
  std::vector<VelMittenteSpazio> MittentiPiuPesanti(int32_t quanti) const;
  std::set<std::string> MessageIdPresenti() const;

  // --- Local archives and folders ---
  // Messages stored directly in the folder.
  int32_t MailDirette(std::string_view cartella) const;
  // A top-level folder of the archive that is no account's.
  bool ArchivioLocale(std::string_view nome) const;
  int32_t MailInArchivioLocale(std::string_view nome) const;
  // Whether the main window offers to empty a folder (a trash or junk folder below the top level).
  VelTipoSvuotabile Svuotabile(std::string_view cartella);
  // The special use of a folder of a local archive: its server mark, else what its name reveals.
  std::optional<std::string> UsoArchivioLocale(std::string_view cartella) const;
  // Deletes for good every message stored directly in the folder (subfolders untouched); those with
  // a server UID get an offline deletion. The number deleted.
  int32_t SvuotaCartella(std::string_view cartella);
  // Removes a local archive with all its messages under the synchronisation gate; -1 when the name
  // is not a local archive.
  int32_t RimuoviArchivioLocaleAsync(std::string_view nome, std::stop_token st);

 private:
  WMailStore& archivio_;
  WEvento<>& postaCambiata_;
  IVelViciniCatalogo& vicini_;
  std::mutex catalogoM_;
};
