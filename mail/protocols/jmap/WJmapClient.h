#pragma once
// The JMAP client of one mail account (RFC 8620 core, RFC 8621 mail and submission), spoken as JSON
// over the caller's shared HTTP client. Connecting reads the session resource (Basic first, Bearer
// when Basic is refused with 401 or 403), the primary mail account, the API and blob addresses and
// the sending identities; the mail operations then batch their method calls in one request each,
// chaining results by back-references.
//
// The client keeps nothing on disk, writes no log and starts no work: every operation runs on the
// caller's thread and takes a stop token that reaches every HTTP exchange. Members are written only
// while connecting; afterwards operations may run at once from several threads. Every request
// carries its own Authorization header, never set on the shared HTTP client.
//
// Credentials go only over https: a plain http address is accepted for a loopback host alone (a
// server on this machine, as in tests); elsewhere the request fails before anything is sent.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/schema/VelJson.h"

class WHttp;
struct WHttpRichiesta;

// A failure of the JMAP client. Tipo is the JMAP error type the server reported ("cannotCalculateChanges",
// "forbidden", ...) or a fixed refusal type ("notCreated", "forbidden"); none for transport and format
// failures. Stato is the HTTP status of an answer outside 200..299. Hides WErrore::Tipo on purpose:
// callers reach the error kind through a WErrore reference.
class WJmapException : public WErrore {
 public:
  explicit WJmapException(std::string messaggio, std::optional<std::string> tipo = std::nullopt,
                          std::optional<int32_t> stato = std::nullopt)
      : WErrore(std::move(messaggio)), tipo_(std::move(tipo)), stato_(stato) {}
  VEL_ERRORE("WJmapException", WJmapException)
  const std::optional<std::string>& Tipo() const noexcept { return tipo_; }
  std::optional<int32_t> Stato() const noexcept { return stato_; }

 private:
  std::optional<std::string> tipo_;
  std::optional<int32_t> stato_;
};

// One mailbox as Mailbox/get gives it.
struct WJmapCasella {
  std::string Id;
  std::string Nome;  // the id itself when the server gives no name
  std::optional<std::string> PadreId;
  std::optional<std::string> Ruolo;  // "inbox", "sent", "drafts", ... as the server writes it
  bool operator==(const WJmapCasella&) const = default;
};

// One message as listed: no headers, no body.
struct WJmapEmail {
  std::string Id;
  std::string BlobId;  // the raw message, for ScaricaAsync
  std::vector<std::string> Caselle;
  std::vector<std::string> ParoleChiave;
  int64_t Dimensione = 0;  // "size": the raw message's bytes as the server counts them (0 when not given)
  bool operator==(const WJmapEmail&) const = default;
};

// The result of a change query.
struct WJmapModifiche {
  std::vector<WJmapEmail> Messaggi;    // created or updated since the state, read anew
  std::vector<std::string> Eliminati;  // destroyed since the state, server order, repeats possible
  std::string Stato;                   // for the next change query
  // Created or updated ids that Email/get neither described nor reported as not found: the server
  // still has them, but nothing of them was read.
  std::vector<std::string> Omessi;
};

// Builders of the JSON trees the client sends (members are written in the order given).
struct WJmapNodo {
  static VelJsonValore Oggetto(std::vector<std::pair<std::string, VelJsonValore>> membri = {});
  static VelJsonValore Array(std::vector<VelJsonValore> elementi = {});
  static VelJsonValore Stringa(std::string_view testo);
  static VelJsonValore Intero(int64_t valore);
  static VelJsonValore Bool(bool valore);
  static VelJsonValore Null();
};

class WJmapClient {
 public:
  struct WJmapIdentita {
    std::string Id;
    std::string Email;  // empty when the server gives none
    bool operator==(const WJmapIdentita&) const = default;
  };

  // `http` is the caller's shared client (its time-outs, proxy, TLS settings); used, never owned.
  explicit WJmapClient(WHttp& http) : Http(http) {}

  WHttp& Http;
  std::optional<std::string> Autorizzazione;  // the credentials that worked while connecting
  std::string UrlApi;
  std::string UrlDownload;
  std::string UrlUpload;
  std::vector<WJmapIdentita> Identita;  // server order
  std::string AccountId;
  int32_t Limite = 500;  // page size, "maxChanges" and id batch size
  bool PuoInviare = false;
  // Largest answer body kept in memory: JSON answers, and downloaded messages.
  size_t MaxJson = 32u << 20;
  size_t MaxScaricato = 160u << 20;
  // Most messages one listing, and most ids one change query, gathers: a server that never ends
  // its pages cannot make the client grow without end.
  size_t MaxElenco = 5'000'000;
  // The session's limits ("maxObjectsInGet", "maxSizeRequest" of the core capability) and the
  // capability under which the server reads blobs through Blob/get, when it has one.
  size_t MaxOggettiGet = 500;
  size_t MaxRichiesta = 10'000'000;
  std::optional<std::string> CapacitaBlob;

  // Connects: `host` is a host name (with an optional port) or a whole session URL; `segreto` a
  // password or an access token. A failed connection leaves the client half filled: drop it.
  // An account the server will not let send (Identity/get refused as "accountNotSupportedByMethod")
  // is connected with PuoInviare false.
  void ConnettiAsync(std::string_view host, std::string_view utente, std::string_view segreto,
                     std::stop_token st = {});
  // The bytes of a blob (a raw message), untouched.
  std::string ScaricaAsync(std::string_view blobId, std::stop_token st = {});
  // The bytes of several blobs, in the order asked; each pair is a blob id and its expected size
  // (0 when unknown). With a Blob/get capability the blobs travel base64-coded in as few requests as
  // the session's limits and MaxJson allow; a blob the answer leaves out, a blob larger than fits
  // one answer, or a server without the capability, is downloaded alone. Fails as ScaricaAsync does.
  std::vector<std::string> ScaricaLottoAsync(const std::vector<std::pair<std::string, int64_t>>& blob,
                                             std::stop_token st = {});

  // Mail operations, on a connected client.
  std::vector<WJmapCasella> CaselleAsync(std::stop_token st = {});
  // Every message of the account, newest received first, and the state to ask changes from.
  std::pair<std::vector<WJmapEmail>, std::string> TuttiAsync(std::stop_token st = {});
  // The same; `omessi` gets the ids the listing named that Email/get neither described nor
  // reported as not found (the server holds them, nothing of them was read).
  std::pair<std::vector<WJmapEmail>, std::string> TuttiAsync(std::vector<std::string>& omessi, std::stop_token st);
  // Changes since a state; Tipo "cannotCalculateChanges" means that a full listing is needed.
  WJmapModifiche ModificheAsync(const std::optional<std::string>& stato, std::stop_token st = {});
  void ParolaChiaveAsync(const std::string& id, const std::string& parola, bool imposta, std::stop_token st = {});
  // The message ends up in that mailbox only.
  void SpostaAsync(const std::string& id, const std::string& casellaId, std::stop_token st = {});
  // A message already gone counts as destroyed.
  void EliminaAsync(const std::string& id, std::stop_token st = {});
  [[nodiscard]] std::string CreaCasellaAsync(const std::optional<std::string>& padreId, const std::string& nome,
                                             std::stop_token st = {});
  void RinominaCasellaAsync(const std::string& id, const std::string& nome, std::stop_token st = {});
  // Messages only in that mailbox are destroyed with it.
  void EliminaCasellaAsync(const std::string& id, std::stop_token st = {});
  // Uploads and imports the message; gives its id.
  // Bytes the server already holds (it refuses them as "alreadyExists" naming the message it has)
  // give that message's id.
  [[nodiscard]] std::string ImportaAsync(std::string_view messaggio, const std::string& casellaId,
                                         const std::vector<std::string>& paroleChiave, std::stop_token st = {});
  // The same; `nuovo` tells whether the import made a new message.
  [[nodiscard]] std::string ImportaAsync(std::string_view messaggio, const std::string& casellaId,
                                         const std::vector<std::string>& paroleChiave, bool& nuovo,
                                         std::stop_token st);
  // Files the message (seen) in `casellaId` and submits it for the envelope given; gives the id of
  // the filed copy. A refused submission destroys the filed copy again (unless the server already
  // held those bytes before). `primaDellInvio` runs right before the submission is requested
  // (after the import), when nothing has been sent yet.
  [[nodiscard]] std::string InviaAsync(std::string_view messaggio, const std::string& mittente,
                                       const std::vector<std::string>& destinatari, const std::string& casellaId,
                                       std::stop_token st = {}, const std::function<void()>& primaDellInvio = {});

  // ----- The pieces the operations are made of (public for tests and the fuzz target). -----

  // One request: the "using" envelope around `invocazioni` (a JSON array); the parsed answer, in
  // which no method-level error was found.
  VelJsonValore ChiamaAsync(const VelJsonValore& invocazioni, std::stop_token st,
                            std::optional<std::string_view> capacita = std::nullopt);
  // Fails with the first "error" invocation of an answer.
  static void ControllaErrori(const VelJsonValore& risposta);
  static VelJsonValore Chiamata(std::string_view metodo, VelJsonValore argomenti, std::string_view id);
  // The arguments of the answer with that call id; fails when there is none.
  static const VelJsonValore& Risposta(const VelJsonValore& risposta, std::string_view id);
  static VelJsonValore Elenco(const std::vector<std::string>& testi);
  // One JSON Pointer token (RFC 6901): "~" as "~0", then "/" as "~1".
  static std::string Puntatore(std::string_view testo);
  static std::optional<std::string> Testo(const VelJsonValore& elemento, std::string_view nome);
  // The keys of an object member whose values are true, in document order.
  static std::vector<std::string> Chiavi(const VelJsonValore& elemento, std::string_view nome);
  // The elements of an array member (nothing when absent or not an array).
  static const std::vector<VelJsonValore>& Lista(const VelJsonValore& elemento, std::string_view nome);
  // Fails when `id` stands in the failure map `mappa` with an error type other than `accettato`.
  static void ControllaSet(const VelJsonValore& argomenti, std::string_view mappa, std::string_view id,
                           std::optional<std::string_view> accettato);
  // "type description" of a refused creation, or "?".
  static std::string Motivo(const VelJsonValore& argomenti, std::string_view mappa, std::string_view chiave);
  [[nodiscard]] std::string CaricaAsync(std::string_view messaggio, std::stop_token st);
  std::string GetAsync(const std::string& url, const std::optional<std::string>& autorizzazione, std::stop_token st,
                       size_t massimo);
  std::string InviaRichiestaAsync(WHttpRichiesta& richiesta, std::stop_token st,
                                  const std::optional<std::string>& autorizzazione);
  static VelJsonValore Json(std::string_view byte);
  static std::string UrlSessione(std::string_view host);
  // Reads the session document fetched from `urlSessione`.
  void LeggiSessione(const VelJsonValore& sessione, std::string_view urlSessione);
  static std::string Assoluto(std::string_view url, std::string_view urlSessione);
  void IdentitaAsync(std::stop_token st);
  // A listed message, or nothing when it lacks a string "id" or "blobId".
  static std::optional<WJmapEmail> Email(const VelJsonValore& elemento);
  // Appends the messages Email/get describes; the asked ids it neither describes nor reports in
  // "notFound" go to `omessi`.
  void LeggiAsync(const std::vector<std::string>& ids, std::vector<WJmapEmail>& messaggi,
                  std::vector<std::string>& omessi, std::stop_token st);
  void LeggiAsync(const std::vector<std::string>& ids, std::vector<WJmapEmail>& messaggi, std::stop_token st);
  // The ids of `chiesti` that the Email/get answer `get` neither describes nor reports as not found.
  static void Omessi(const std::vector<std::string>& chiesti, const VelJsonValore& get, std::vector<std::string>& omessi);
  void AggiornaAsync(const std::string& id, VelJsonValore patch, std::stop_token st);
  // The compact UTF-8 text of a JSON tree, members in insertion order.
  static std::string Serializza(const VelJsonValore& valore);
  // True when credentials may travel to this address: https, or http to a loopback host.
  static bool IndirizzoSicuro(std::string_view url);
};
