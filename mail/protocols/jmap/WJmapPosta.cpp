// The mail operations of WJmapClient: mailboxes, listings, changes, updates, import and sending.

#include <cstdint>
#include <unordered_set>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "mail/protocols/jmap/WJmapClient.h"

namespace wjmapposta {

// InviaAsync hands this to ChiamaAsync together with its submission request; the mailbox and
// message calls pass no such argument.
constexpr std::string_view kInvio = "urn:ietf:params:jmap:submission";
// Change queries stop after this many requests, with what they gathered.
constexpr int kMaxRichiesteModifiche = 1000;

using N = WJmapNodo;

// The properties that TuttiAsync and LeggiAsync ask for, matched to what Email reads. Without id
// or blobId in this list Email would refuse each message, and a property added here has no effect
// until Email reads it too.
VelJsonValore Proprieta() { return WJmapClient::Elenco({"id", "blobId", "mailboxIds", "keywords", "size"}); }

// Builds an object with one member whose name is known only at run time, which JMAP needs wherever
// an id or a patch path is the key: Singolo("c", x) gives {"c": x}.
VelJsonValore Singolo(const std::string& chiave, VelJsonValore valore) {
  return N::Oggetto({{chiave, std::move(valore)}});
}

// The object member `nome`, when the arguments hold one (null counts as absent).
const VelJsonValore* Mappa(const VelJsonValore& argomenti, std::string_view nome) {
  // Membro is reached only on an object; arguments of another type give null here, just like a
  // missing member.
  if (argomenti.Tipo != VelJsonLettore::Tipo::Oggetto) return nullptr;
  const VelJsonValore* m = argomenti.Membro(nome);
  return m && m->Tipo == VelJsonLettore::Tipo::Oggetto ? m : nullptr;
}

// The id of the entry `chiave` of "created", or nothing.
std::optional<std::string> IdCreato(const VelJsonValore& argomenti, std::string_view chiave) {
  // The key is the creation id that the request itself chose, such as "c" in CreaCasellaAsync or
  // "e" in ImportaAsync; the server reports the new object under that same key.
  const VelJsonValore* creati = Mappa(argomenti, "created");
  if (!creati) return std::nullopt;
  const VelJsonValore* voce = creati->Membro(chiave);
  return voce ? WJmapClient::Testo(*voce, "id") : std::nullopt;
}

// Appends the strings of an array member.
void Stringhe(const VelJsonValore& argomenti, std::string_view nome, std::vector<std::string>& out) {
  // Appends without clearing, so that ModificheAsync can gather several replies into one vector.
  // Elements that are not strings are skipped.
  for (const VelJsonValore& e : WJmapClient::Lista(argomenti, nome))
    if (e.Tipo == VelJsonLettore::Tipo::Stringa) out.push_back(e.Testo);
}

}  // namespace wjmapposta

// Turns one element of an Email/get list into a WJmapEmail. An element without id or blobId gives
// nothing: the listing methods leave it out of their messages, and Omessi reports the id that was
// asked for.
std::optional<WJmapEmail> WJmapClient::Email(const VelJsonValore& elemento) {
  auto id = Testo(elemento, "id");
  auto blob = Testo(elemento, "blobId");
  if (!id || !blob) return std::nullopt;
  WJmapEmail e{std::move(*id), std::move(*blob), Chiavi(elemento, "mailboxIds"), Chiavi(elemento, "keywords")};
  // The size is not essential, so a missing or unreadable one leaves Dimensione at its default and
  // the message is still returned. The accepted range is 0 to INT64_MAX.
  if (const VelJsonValore* d = elemento.Tipo == VelJsonLettore::Tipo::Oggetto ? elemento.Membro("size") : nullptr;
      d && d->Tipo == VelJsonLettore::Tipo::Numero) {
    try {
      VelJsonLettore l(d->Testo);
      e.Dimensione = l.LeggiIntero(0, INT64_MAX);
    } catch (const VelJsonErrore&) {
    }
  }
  return e;
}

std::vector<WJmapCasella> WJmapClient::CaselleAsync(std::stop_token st) {
  using wjmapposta::N;
  // A null "ids" asks the server for all the mailboxes of the account in one call.
  VelJsonValore argomenti = N::Oggetto({{"accountId", N::Stringa(AccountId)},
                                        {"ids", N::Null()},
                                        {"properties", Elenco({"id", "name", "parentId", "role"})}});
  VelJsonValore risposta = ChiamaAsync(N::Array({Chiamata("Mailbox/get", std::move(argomenti), "m")}), st);
  std::vector<WJmapCasella> caselle;
  for (const VelJsonValore& e : Lista(Risposta(risposta, "m"), "list")) {
    auto id = Testo(e, "id");
    // A mailbox without an id cannot be addressed later and is skipped. One without a name is
    // shown by its id: {"id": "m7"} becomes a mailbox named "m7".
    if (!id) continue;
    auto nome = Testo(e, "name");
    caselle.push_back({*id, nome ? *nome : *id, Testo(e, "parentId"), Testo(e, "role")});
  }
  return caselle;
}

std::pair<std::vector<WJmapEmail>, std::string> WJmapClient::TuttiAsync(std::stop_token st) {
  // For callers that do not need the omitted ids: messages may still be left out, but nothing
  // tells which.
  std::vector<std::string> omessi;
  return TuttiAsync(omessi, st);
}

// Appends to omessi, in the order asked, the ids that the reply does not account for. An id is
// accounted for when "list" has an element that Email accepts or when "notFound" names it. With a,
// b and c asked, a listed and b not found, only c is appended.
void WJmapClient::Omessi(const std::vector<std::string>& chiesti, const VelJsonValore& get,
                         std::vector<std::string>& omessi) {
  // Holds views into the strings of get, which outlives the set.
  std::unordered_set<std::string_view> descritti;
  for (const VelJsonValore& e : Lista(get, "list"))
    if (auto id = e.Tipo == VelJsonLettore::Tipo::Oggetto ? e.Membro("id") : nullptr;
        id && id->Tipo == VelJsonLettore::Tipo::Stringa && Email(e))
      descritti.insert(id->Testo);
  for (const VelJsonValore& e : Lista(get, "notFound"))
    if (e.Tipo == VelJsonLettore::Tipo::Stringa) descritti.insert(e.Testo);
  for (const std::string& id : chiesti)
    if (!descritti.contains(id)) omessi.push_back(id);
}

// Lists the whole account page by page, newest first. Each request carries two calls: the query
// finds the ids of a page and the get reads those same messages, which saves a round trip per
// page. The returned string is the state to give to ModificheAsync later; omessi is added to, not
// cleared.
std::pair<std::vector<WJmapEmail>, std::string> WJmapClient::TuttiAsync(std::vector<std::string>& omessi,
                                                                        std::stop_token st) {
  using wjmapposta::N;
  std::vector<WJmapEmail> messaggi;
  std::string stato;
  int64_t posizione = 0;
  for (bool primaPagina = true;; primaPagina = false) {
    VelJsonValore query = N::Oggetto(
        {{"accountId", N::Stringa(AccountId)},
         {"position", N::Intero(posizione)},
         {"limit", N::Intero(Limite)},
         {"calculateTotal", N::Bool(true)},
         {"sort", N::Array({N::Oggetto({{"property", N::Stringa("receivedAt")}, {"isAscending", N::Bool(false)}})})}});
    // The server fills in "ids" from the "/ids" part of the result of call "q", so these three
    // values must agree with the tag and method name of the query sent in the same request.
    VelJsonValore get = N::Oggetto(
        {{"accountId", N::Stringa(AccountId)},
         {"properties", wjmapposta::Proprieta()},
         {"#ids", N::Oggetto({{"resultOf", N::Stringa("q")},
                              {"name", N::Stringa("Email/query")},
                              {"path", N::Stringa("/ids")}})}});
    VelJsonValore risposta = ChiamaAsync(
        N::Array({Chiamata("Email/query", std::move(query), "q"), Chiamata("Email/get", std::move(get), "g")}), st);
    const VelJsonValore& q = Risposta(risposta, "q");
    const VelJsonValore& g = Risposta(risposta, "g");
    // The state of the first page is kept on purpose: what changes while later pages load is then
    // reported by ModificheAsync from that state. A state taken from the last page would hide
    // those changes.
    if (primaPagina) stato = Testo(g, "state").value_or("");
    // Counts the ids of the page even when their messages are unusable, because the position moves
    // through the query's result and not through messaggi.
    const size_t conta = Lista(q, "ids").size();
    {
      std::vector<std::string> chiesti;
      wjmapposta::Stringhe(q, "ids", chiesti);
      Omessi(chiesti, g, omessi);
    }
    for (const VelJsonValore& e : Lista(g, "list"))
      if (auto m = Email(e)) messaggi.push_back(std::move(*m));
    posizione += static_cast<int64_t>(conta);
    // The position is limited as well as the messages, so a server that keeps sending ids without
    // usable messages also reaches the limit.
    if (messaggi.size() > MaxElenco || static_cast<uint64_t>(posizione) > MaxElenco)
      throw WJmapException("elenco JMAP troppo lungo: oltre " + std::to_string(MaxElenco) + " messaggi");
    // A missing total is accepted, and paging then goes on until an empty page. A number that
    // cannot be read as a 32-bit integer ends the listing with an error, as the end could no
    // longer be told.
    std::optional<int64_t> totale;
    if (const VelJsonValore* t = q.Tipo == VelJsonLettore::Tipo::Oggetto ? q.Membro("total") : nullptr;
        t && t->Tipo == VelJsonLettore::Tipo::Numero) {
      try {
        VelJsonLettore l(t->Testo);
        totale = l.LeggiIntero(INT32_MIN, INT32_MAX);
      } catch (const VelJsonErrore&) {
        throw WJmapException("risposta JMAP non leggibile: \"total\" non è un intero a 32 bit");
      }
    }
    // With 1200 messages and pages of 500, the position goes 500, 1000, 1200 and the loop ends
    // after three requests. A server that returns shorter pages than asked works too, since the
    // position advances by what arrived.
    if (conta == 0 || (totale && posizione >= *totale)) break;
  }
  return {std::move(messaggi), std::move(stato)};
}

// Gathers the ids changed since stato, request after request, and only then reads the messages.
// Created and updated messages end up together in Messaggi, destroyed ones only as ids in
// Eliminati. Stato is what the next call should start from; it stays at the given value if no
// reply carries "newState".
WJmapModifiche WJmapClient::ModificheAsync(const std::optional<std::string>& stato, std::stop_token st) {
  using wjmapposta::N;
  WJmapModifiche m;
  m.Stato = stato.value_or("");
  std::optional<std::string> da = stato;
  std::vector<std::string> cambiati;
  for (int richieste = 0; richieste < wjmapposta::kMaxRichiesteModifiche;) {
    VelJsonValore argomenti = N::Oggetto({{"accountId", N::Stringa(AccountId)},
                                          {"sinceState", da ? N::Stringa(*da) : N::Null()},
                                          {"maxChanges", N::Intero(Limite)}});
    VelJsonValore risposta = ChiamaAsync(N::Array({Chiamata("Email/changes", std::move(argomenti), "c")}), st);
    const VelJsonValore& c = Risposta(risposta, "c");
    wjmapposta::Stringhe(c, "created", cambiati);
    wjmapposta::Stringhe(c, "updated", cambiati);
    wjmapposta::Stringhe(c, "destroyed", m.Eliminati);
    // Checked after each reply and before duplicates are removed, so an id reported twice counts
    // twice.
    if (cambiati.size() + m.Eliminati.size() > MaxElenco)
      throw WJmapException("modifiche JMAP troppo numerose: oltre " + std::to_string(MaxElenco));
    // The new state is where the next request starts. Since m.Stato moves with it, stopping at the
    // request limit still leaves a state from which a later call can go on.
    if (auto nuovo = Testo(c, "newState")) {
      m.Stato = *nuovo;
      da = *nuovo;
    }
    const VelJsonValore* altre = c.Tipo == VelJsonLettore::Tipo::Oggetto ? c.Membro("hasMoreChanges") : nullptr;
    // Only a literal true continues; a missing or differently typed member ends the loop, with
    // this reply's changes already gathered.
    if (!altre || altre->Tipo != VelJsonLettore::Tipo::Vero) break;
    ++richieste;
  }
  // Starting from the destroyed ids avoids asking for messages that no longer exist, and each
  // insertion drops repeats. With a, b, a changed and b destroyed, only a is read. The views point
  // into m.Eliminati and cambiati, so neither vector may change from here on.
  std::unordered_set<std::string_view> visti(m.Eliminati.begin(), m.Eliminati.end());
  std::vector<std::string> lotto;
  for (const std::string& id : cambiati) {
    if (!visti.insert(id).second) continue;
    lotto.push_back(id);
    // Limite also bounds the ids of one read: with a Limite of 500, 1100 ids go out as 500 and 500
    // here and the last 100 after the loop.
    if (lotto.size() >= static_cast<size_t>(Limite)) {
      LeggiAsync(lotto, m.Messaggi, m.Omessi, st);
      lotto.clear();
    }
  }
  if (!lotto.empty()) LeggiAsync(lotto, m.Messaggi, m.Omessi, st);
  return m;
}

void WJmapClient::LeggiAsync(const std::vector<std::string>& ids, std::vector<WJmapEmail>& messaggi,
                             std::stop_token st) {
  std::vector<std::string> omessi;
  LeggiAsync(ids, messaggi, omessi, st);
}

// Reads one batch with a single Email/get and appends to both vectors. The ids are not split here,
// so the caller keeps the batch within what one call may ask, as ModificheAsync does with Limite.
void WJmapClient::LeggiAsync(const std::vector<std::string>& ids, std::vector<WJmapEmail>& messaggi,
                             std::vector<std::string>& omessi, std::stop_token st) {
  using wjmapposta::N;
  VelJsonValore argomenti = N::Oggetto(
      {{"accountId", N::Stringa(AccountId)}, {"ids", Elenco(ids)}, {"properties", wjmapposta::Proprieta()}});
  VelJsonValore risposta = ChiamaAsync(N::Array({Chiamata("Email/get", std::move(argomenti), "g")}), st);
  const VelJsonValore& g = Risposta(risposta, "g");
  for (const VelJsonValore& e : Lista(g, "list"))
    if (auto m = Email(e)) messaggi.push_back(std::move(*m));
  Omessi(ids, g, omessi);
}

// Sends a patch for one message; the properties that the patch does not name keep their values.
// The server reports a refusal per id under "notUpdated", inside a reply that otherwise succeeds,
// so that entry has to be checked.
void WJmapClient::AggiornaAsync(const std::string& id, VelJsonValore patch, std::stop_token st) {
  using wjmapposta::N;
  VelJsonValore argomenti =
      N::Oggetto({{"accountId", N::Stringa(AccountId)}, {"update", wjmapposta::Singolo(id, std::move(patch))}});
  VelJsonValore risposta = ChiamaAsync(N::Array({Chiamata("Email/set", std::move(argomenti), "s")}), st);
  ControllaSet(Risposta(risposta, "s"), "notUpdated", id, std::nullopt);
}

void WJmapClient::ParolaChiaveAsync(const std::string& id, const std::string& parola, bool imposta,
                                    std::stop_token st) {
  using wjmapposta::N;
  // The patch touches a single keyword and leaves the others alone: true sets it, null removes it.
  // The keyword becomes one segment of a JSON pointer, in which "~" and "/" have a meaning of
  // their own, hence Puntatore.
  AggiornaAsync(id, wjmapposta::Singolo("keywords/" + Puntatore(parola), imposta ? N::Bool(true) : N::Null()), st);
}

void WJmapClient::SpostaAsync(const std::string& id, const std::string& casellaId, std::stop_token st) {
  using wjmapposta::N;
  // Replaces the whole set of mailboxes instead of patching one entry, so the message leaves all
  // the others: one held in A and B and moved to C is then only in C.
  AggiornaAsync(id, wjmapposta::Singolo("mailboxIds", wjmapposta::Singolo(casellaId, N::Bool(true))), st);
}

// Destroys the message itself, whatever mailboxes hold it; moving it to another mailbox is the
// work of SpostaAsync. Unlike the updates, the check is given the error type "notFound".
void WJmapClient::EliminaAsync(const std::string& id, std::stop_token st) {
  using wjmapposta::N;
  VelJsonValore argomenti = N::Oggetto({{"accountId", N::Stringa(AccountId)}, {"destroy", Elenco({id})}});
  VelJsonValore risposta = ChiamaAsync(N::Array({Chiamata("Email/set", std::move(argomenti), "s")}), st);
  ControllaSet(Risposta(risposta, "s"), "notDestroyed", id, "notFound");
}

std::string WJmapClient::CreaCasellaAsync(const std::optional<std::string>& padreId, const std::string& nome,
                                          std::stop_token st) {
  using wjmapposta::N;
  // A null parent creates the mailbox at the top level.
  VelJsonValore nuova =
      N::Oggetto({{"name", N::Stringa(nome)}, {"parentId", padreId ? N::Stringa(*padreId) : N::Null()}});
  VelJsonValore argomenti =
      N::Oggetto({{"accountId", N::Stringa(AccountId)}, {"create", wjmapposta::Singolo("c", std::move(nuova))}});
  VelJsonValore risposta = ChiamaAsync(N::Array({Chiamata("Mailbox/set", std::move(argomenti), "m")}), st);
  const VelJsonValore& m = Risposta(risposta, "m");
  if (auto id = wjmapposta::IdCreato(m, "c")) return *id;
  throw WJmapException(WTranslate::Formatta(WTranslate::T("JmapCasellaNonCreata", "casella non creata: {0}"),
                                            Motivo(m, "notCreated", "c")),
                       "notCreated");
}

// Patches only the name, so the mailbox keeps its id, its parent and its messages.
void WJmapClient::RinominaCasellaAsync(const std::string& id, const std::string& nome, std::stop_token st) {
  using wjmapposta::N;
  VelJsonValore argomenti =
      N::Oggetto({{"accountId", N::Stringa(AccountId)},
                  {"update", wjmapposta::Singolo(id, wjmapposta::Singolo("name", N::Stringa(nome)))}});
  VelJsonValore risposta = ChiamaAsync(N::Array({Chiamata("Mailbox/set", std::move(argomenti), "m")}), st);
  ControllaSet(Risposta(risposta, "m"), "notUpdated", id, std::nullopt);
}

void WJmapClient::EliminaCasellaAsync(const std::string& id, std::stop_token st) {
  using wjmapposta::N;
  // With "onDestroyRemoveEmails" the server takes the messages out of the mailbox and destroys
  // those that are in no other. Without it, a mailbox that still holds messages would be refused.
  VelJsonValore argomenti = N::Oggetto(
      {{"accountId", N::Stringa(AccountId)}, {"destroy", Elenco({id})}, {"onDestroyRemoveEmails", N::Bool(true)}});
  VelJsonValore risposta = ChiamaAsync(N::Array({Chiamata("Mailbox/set", std::move(argomenti), "m")}), st);
  ControllaSet(Risposta(risposta, "m"), "notDestroyed", id, "notFound");
}

std::string WJmapClient::ImportaAsync(std::string_view messaggio, const std::string& casellaId,
                                      const std::vector<std::string>& paroleChiave, std::stop_token st) {
  bool nuovo = false;
  return ImportaAsync(messaggio, casellaId, paroleChiave, nuovo, st);
}

// Uploads the raw message first, then asks the server to turn the uploaded blob into a message in
// casellaId. On return nuovo tells whether this call created the message (true) or the server
// already held it (false).
std::string WJmapClient::ImportaAsync(std::string_view messaggio, const std::string& casellaId,
                                      const std::vector<std::string>& paroleChiave, bool& nuovo, std::stop_token st) {
  using wjmapposta::N;
  nuovo = false;
  const std::string blob = CaricaAsync(messaggio, st);
  VelJsonValore parole = N::Oggetto();
  for (const std::string& p : paroleChiave) {
    // A repeated keyword is added once, since a JSON object should not hold the same name twice.
    if (!parole.Membro(p)) parole.Membri.emplace_back(p, N::Bool(true));
  }
  VelJsonValore email = N::Oggetto({{"blobId", N::Stringa(blob)},
                                    {"mailboxIds", wjmapposta::Singolo(casellaId, N::Bool(true))},
                                    {"keywords", std::move(parole)}});
  VelJsonValore argomenti =
      N::Oggetto({{"accountId", N::Stringa(AccountId)}, {"emails", wjmapposta::Singolo("e", std::move(email))}});
  VelJsonValore risposta = ChiamaAsync(N::Array({Chiamata("Email/import", std::move(argomenti), "i")}), st);
  const VelJsonValore& i = Risposta(risposta, "i");
  if (auto id = wjmapposta::IdCreato(i, "e")) {
    nuovo = true;
    return *id;
  }
  // Servers that derive ids from the content refuse bytes they already hold as "alreadyExists"
  // and name the message they have: that message is the import's result.
  if (const VelJsonValore* rifiutati = wjmapposta::Mappa(i, "notCreated")) {
    // nuovo stays false on this path. An "alreadyExists" without "existingId" gives no id to
    // return and ends in the exception below.
    if (const VelJsonValore* voce = rifiutati->Membro("e"); voce && Testo(*voce, "type") == "alreadyExists") {
      if (auto esistente = Testo(*voce, "existingId")) return *esistente;
    }
  }
  throw WJmapException(WTranslate::Formatta(WTranslate::T("JmapImportazioneRifiutata", "importazione rifiutata: {0}"),
                                            Motivo(i, "notCreated", "e")),
                       "notCreated");
}

// Sends in two steps: the message is imported into casellaId, then a submission refers to it by
// id. Returns that id, which therefore names the stored copy of what was sent.
std::string WJmapClient::InviaAsync(std::string_view messaggio, const std::string& mittente,
                                    const std::vector<std::string>& destinatari, const std::string& casellaId,
                                    std::stop_token st, const std::function<void()>& primaDellInvio) {
  using wjmapposta::N;
  // Both checks come before the upload, so an account that cannot send leaves nothing behind on
  // the server.
  if (!PuoInviare)
    throw WJmapException(WTranslate::T("JmapInvioNonPermesso", "il server JMAP non permette l'invio"), "forbidden");
  if (Identita.empty())
    throw WJmapException(WTranslate::T("JmapSenzaIdentita", "nessuna identità di invio sul server"), "forbidden");
  // The first identity is the fallback when none has the sender's address; the envelope below
  // still carries mittente.
  const WJmapIdentita* identita = &Identita.front();
  for (const WJmapIdentita& i : Identita) {
    if (WAscii::Uguali(i.Email, mittente)) {
      identita = &i;
      break;
    }
  }
  bool nuovo = false;
  const std::string id = ImportaAsync(messaggio, casellaId, {"$seen"}, nuovo, st);
  std::vector<VelJsonValore> rcpt;
  rcpt.reserve(destinatari.size());
  for (const std::string& d : destinatari) rcpt.push_back(N::Oggetto({{"email", N::Stringa(d)}}));
  // The recipients come from destinatari and not from the message headers, so addresses that no
  // header shows are served as well.
  VelJsonValore busta = N::Oggetto({{"mailFrom", N::Oggetto({{"email", N::Stringa(mittente)}})},
                                    {"rcptTo", N::Array(std::move(rcpt))}});
  VelJsonValore invio = N::Oggetto(
      {{"identityId", N::Stringa(identita->Id)}, {"emailId", N::Stringa(id)}, {"envelope", std::move(busta)}});
  VelJsonValore argomenti =
      N::Oggetto({{"accountId", N::Stringa(AccountId)}, {"create", wjmapposta::Singolo("s", std::move(invio))}});
  // Called once the import has succeeded and just before the submission goes out: if it throws,
  // nothing has been submitted.
  if (primaDellInvio) primaDellInvio();
  VelJsonValore risposta = ChiamaAsync(N::Array({Chiamata("EmailSubmission/set", std::move(argomenti), "s")}), st,
                                       wjmapposta::kInvio);
  const VelJsonValore& s = Risposta(risposta, "s");
  const VelJsonValore* creati = wjmapposta::Mappa(s, "created");
  // The presence of the entry is enough, because the caller gets the message's id and not the
  // submission's.
  if (creati && creati->Membro("s")) return id;
  const std::string motivo = Motivo(s, "notCreated", "s");
  // A message the server held before this sending is not this sending's to destroy.
  if (nuovo) EliminaAsync(id, st);
  throw WJmapException(WTranslate::Formatta(WTranslate::T("JmapInvioRifiutato", "invio rifiutato: {0}"), motivo),
                       "notCreated");
}
