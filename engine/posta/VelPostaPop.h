#pragma once
// Engine family: POP3 accounts.
// Owns the download of a POP3 account into its local INBOX, the check of a POP3 account, and per
// account files in the archive's hidden folder: "pop3-<Id>.uid" (one appended, synced line per
// message taken, "<uid>\t<UTC ticks>\n") and "pop3-<Id>.dele" (the deletions booked before each
// DELE, sent again until the server no longer lists them; see Dele), and while a download is under way
// "pop3-<Id>.arrivo" ("da=<id>" then one unique id a line: the ids it is taking, and the lowest
// archive id a message it stores can get), so that a message stored by a download killed before
// its id reached the known-uid file is recognised instead of being stored twice; and
// "pop3-<Id>.assenti" ("<uid>\t<UTC ticks>\t<passes>\n": the known ids the server has stopped
// listing, since when and for how many passes), so that an id a server leaves out for a while (a
// transient fault, a replica behind) stays known and its message is not taken a second time when
// it is listed again. Such an id is forgotten only once it has been missing for AssenzaGiri passes
// and AssenzaGiorni days; an id whose deletion the server carried out (its QUIT answered +OK after
// the DELE) is forgotten as soon as it is missing.
// Lock: none; it keeps no state in memory. A synchronisation runs inside the pass, which runs one
// at a time under the synchronisation gate; the files are written atomically or by synced appends.
// Core parts used: the archive (folders, the store), the engine's clock, the PostaCambiata event;
// its neighbours (the connections' client and sign-in, failure texts, problem texts, the status
// line) through IVelViciniPop.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordAccount.h"

class IVelViciniPop;
class WMailStore;
class WOrologio;

class VelPostaPop {
 public:
  VelPostaPop(WMailStore& archivio, const WOrologio& orologio, WEvento<>& postaCambiata, IVelViciniPop& vicini);
  VelPostaPop(const VelPostaPop&) = delete;
  VelPostaPop& operator=(const VelPostaPop&) = delete;

  // One synchronisation: every message whose unique id is not yet known goes to the account's
  // INBOX, unread; the server copy is deleted at once or after the account's days. Server, network
  // and sign-in failures become the account's problem text and end it normally; cancellation and
  // other failures propagate.
  void SincronizzaPopAsync(const VelAccount& account, const std::string& segreto, std::stop_token st);
  // Connects, signs in and reads the mailbox status (nothing on success, else the user's text).
  // Cancellation throws.
  std::optional<std::string> VerificaPopAsync(const VelAccount& account, const std::string& segreto,
                                              std::stop_token st);
  // "<archive>/.wmail/pop3-<Id>.uid".
  std::filesystem::path FileUidPop(const VelAccount& account) const;
  // The known unique ids and when each was taken (UTC ticks); nothing for a missing file.
  std::map<std::string, int64_t> LeggiUidPop(const VelAccount& account) const;
  // Replaces the known-uid file whole (atomically, synced).
  void ScriviUidPop(const VelAccount& account, const std::map<std::string, int64_t>& uid);
  // The lines of a known-uid file: split at the last tab, digits only after it; a later line for
  // the same id wins; bad lines, and a last line without its line feed (a torn append), are skipped.
  static std::map<std::string, int64_t> LeggiRigheUidPop(std::string_view testo);
  // The ids a download under way was taking and the lowest archive id it could store under: what
  // "pop3-<Id>.arrivo" holds. Nothing for a missing file or one whose first line is not "da=<id>".
  struct Arrivo {
    int32_t Da = 0;
    std::set<std::string> Id;
    bool operator==(const Arrivo&) const = default;
  };
  static std::optional<Arrivo> LeggiArrivo(std::string_view testo);
  static std::string TestoArrivo(const Arrivo& arrivo);
  // "<archive>/.wmail/pop3-<Id>.arrivo".
  std::filesystem::path FileArrivoPop(const VelAccount& account) const;
  // A known id the server has stopped listing: since when (UTC ticks, the first pass that missed
  // it) and in how many passes in a row it was missing.
  struct Assenza {
    int64_t Da = 0;
    int32_t Giri = 0;
    bool operator==(const Assenza&) const = default;
  };
  static constexpr int32_t AssenzaGiri = 3;
  static constexpr int32_t AssenzaGiorni = 7;
  // "<archive>/.wmail/pop3-<Id>.assenti".
  std::filesystem::path FileAssentiPop(const VelAccount& account) const;
  // The lines of that file: split at the last two tabs, digits only after each (ticks up to the
  // last date-time, passes up to 2^31-1); a later line for the same id wins; bad lines, and a last
  // line without its line feed, are skipped.
  static std::map<std::string, Assenza> LeggiRigheAssenti(std::string_view testo);
  static std::string TestoAssenti(const std::map<std::string, Assenza>& assenti);
  // The booked deletions, as "pop3-<Id>.dele" holds them: one id a line; the
  // ids before the file's last empty line are those whose deletion the server carried out (its QUIT
  // answered +OK after their DELE). A file without an empty line holds none such (as the files
  // written before this was kept); a booking appended later comes after it, not carried out yet.
  struct Dele {
    std::set<std::string> Id;
    std::set<std::string> Fatte;  // a subset of Id
    bool operator==(const Dele&) const = default;
  };
  static Dele LeggiRigheDele(std::string_view testo);
  static std::string TestoDele(const Dele& dele);
  // Creates the account's local INBOX, "Posta inviata", "Bozze" and "Cestino" when missing.
  void PreparaCartellePop(const VelAccount& account);
  // The local folders of a POP3 account: (name, special use).
  static const std::vector<std::pair<std::string, std::string>>& CartellePop3();

 private:
  WMailStore& archivio_;
  const WOrologio& orologio_;
  WEvento<>& postaCambiata_;
  IVelViciniPop& vicini_;

  // The messages stored with an archive id of at least `da`: their sizes and ids.
  std::multimap<int64_t, int32_t> SalvatiDa(int32_t da);
  // The one of `candidati` (from SalvatiDa), not among `presi`, whose file holds exactly `byte`;
  // its id joins `presi`.
  std::optional<int32_t> GiaSalvato(std::string_view byte, const std::multimap<int64_t, int32_t>& candidati,
                                    std::set<int32_t>& presi);
};
