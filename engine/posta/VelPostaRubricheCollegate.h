#pragma once
// Engine family: linked address books.
// Owns the linked books ("<archive>/.wmail/rubriche.json", read on first use): CardDAV books and the
// Google and Microsoft contacts, linked with their secret (the CardDAV user and password, or the
// refresh token), read into the contacts tagged with their book, again every 6 hours or when
// asked; the cached access tokens of the Google and Microsoft books.
// The contacts each member of a CardDAV book gave at its last reading are kept in
// "<archive>/.wmail/rubriche-membri.json" (read on first use, rewritten atomically after each
// reading), so that a member the server lists but does not give keeps its contacts after a restart.
// Locks: rubricheM_ guards the list, tokenRubricheM_ the access tokens, membriM_ the contacts of
// each CardDAV member and their file; none is held across the network, the secret store or another.
// cancelloRubriche_ lets one reading of all books run at a time (a forced one waits for it).
// Core parts used: the archive's folder, the secret store, the engine's clock, the sign-in clients
// read at start, the browser opener, the PaginaAccesso event, the HTTP client of the books and the
// service roots (read at every reading, so a test may point them elsewhere); its neighbours through
// IVelViciniRubriche.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordListe.h"
#include "net/oauth2/WOAuth2.h"

class IVelSegreti;
class IVelViciniRubriche;
class WErrore;
class WHttp;
class WOrologio;

class VelPostaRubricheCollegate {
 public:
  struct Nucleo {
    std::filesystem::path Archivio;  // the archive's folder
    IVelSegreti& Segreti;
    const WOrologio& Orologio;
    std::optional<WOAuth2Fornitore> Google;
    std::optional<WOAuth2Fornitore> Microsoft;
    // Opens the sign-in page (null: the system browser).
    std::function<bool(const std::string&)> ApriBrowser;
    WEvento<const std::string&>& PaginaAccesso;
    // The client of every request (null: a new one per operation, 60 s a request).
    std::shared_ptr<WHttp> Http;
    const std::string& RadicePeople;
    const std::string& RadiceGraph;
  };
  VelPostaRubricheCollegate(Nucleo nucleo, IVelViciniRubriche& vicini);
  VelPostaRubricheCollegate(const VelPostaRubricheCollegate&) = delete;
  VelPostaRubricheCollegate& operator=(const VelPostaRubricheCollegate&) = delete;

  // "<archive>/.wmail/rubriche.json".
  std::filesystem::path FileRubriche() const;
  // A copy of the linked books, read from the file on first use.
  std::vector<VelRubricaCollegata> RubricheCollegate();
  // Links every address book the user owns on a CardDAV server: nothing when all were linked, else
  // the text to show.
  std::optional<std::string> CollegaCardDavAsync(const std::string& indirizzo, const std::string& utente,
                                                 const std::string& password, std::stop_token st);
  // Links the Google (or Microsoft) contacts of the account the user signs in with in the browser.
  std::optional<std::string> CollegaRubricaOAuthAsync(bool google, const std::string& indirizzo, std::stop_token st);
  // Reads a new book once; only then is it recorded.
  std::optional<std::string> AggiungiRubricaAsync(VelRubricaCollegata rubrica, std::stop_token st);
  // Reads the books that are due (all with `forza`); the sum of their contacts, 0 when another
  // reading of all books is running and `forza` is false. The first reading since start first
  // removes the contacts of books no longer linked (see TogliContattiOrfani).
  int32_t SincronizzaRubricheAsync(bool forza, std::stop_token st);
  // Reads one book and replaces its contacts; its new problem text (nothing on success).
  std::optional<std::string> SincronizzaRubricaAsync(VelRubricaCollegata& rubrica, std::stop_token st);
  void ScollegaRubrica(const std::string& id);
  // The user's text for a failed address-book request to `nome`.
  static std::string SpiegaRubrica(const WErrore* errore, const std::string& nome);
  // The sign-in for reading contacts (nothing when that client is not configured).
  std::optional<WOAuth2Fornitore> FornitoreContatti(bool google) const;
  // The Authorization header of a book's requests, from its secret: Basic for CardDAV, a cached or
  // renewed Bearer token for Google and Microsoft.
  std::optional<std::string> IntestazioneRubrica(const std::string& chiaveSegreto, std::stop_token st);

  static constexpr std::chrono::hours IntervalloRubriche{6};

 private:
  std::vector<VelRubricaCollegata>& CaricaRubriche();  // caller holds rubricheM_
  void ScriviRubricheSenzaLock();                      // caller holds rubricheM_
  std::shared_ptr<WHttp> NuovoHttpRubriche() const;
  // Removes the contacts whose book the list does not hold: left by a process killed between a
  // book's first reading and its recording, or between its unlinking and the removal of its
  // contacts. Nothing when the list file could not be read whole. How many went.
  int32_t TogliContattiOrfani();

  Nucleo n_;
  IVelViciniRubriche& vicini_;

  std::mutex rubricheM_;
  std::optional<std::vector<VelRubricaCollegata>> rubriche_;
  std::multiset<std::string> inAggiunta_;  // books being read for the first time; under rubricheM_
  bool orfaniTolti_ = false;              // under cancelloRubriche_
  std::mutex cancelloRubriche_;
  std::mutex tokenRubricheM_;
  std::map<std::string, std::pair<std::string, int64_t>> tokenRubriche_;
  // Of each CardDAV book read since start, the contacts each member gave (book Id → href →
  // contacts): a member the server lists but does not give keeps those of its last reading.
  std::filesystem::path FileMembri() const;
  // The contacts of each member of each book, read from FileMembri on first use; caller holds membriM_.
  std::map<std::string, std::map<std::string, std::vector<VelContattoRubrica>>>& MembriSenzaLock();
  void ScriviMembriSenzaLock();  // caller holds membriM_; a failed write is logged
  std::mutex membriM_;
  std::optional<std::map<std::string, std::map<std::string, std::vector<VelContattoRubrica>>>> membri_;
};
