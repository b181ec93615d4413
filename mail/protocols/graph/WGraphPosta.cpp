/*
 * Turns mail operations into Microsoft Graph requests and reads the JSON answers back into plain
 * structures. Each public operation takes a WGraphHttp from Http(), builds a path with Id and, for
 * most changes, a body with Membro and Oggetto. Folder lists and deltas span several pages: they
 * follow "@odata.nextLink" and pass each link through Prossima, which stops endless listings.
 * DeltaAsync also hands back a link that the caller gives to the next call to get only what
 * changed since.
 */
#include "mail/protocols/graph/WGraphPosta.h"

#include <unordered_set>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WBase64.h"
#include "net/http/WUrl.h"

namespace {

// By default Graph changes a message's id when it moves to another folder. Immutable ids stay the
// same within the mailbox, so ids kept by the caller remain usable.
constexpr std::string_view kPrefer = "IdType=\"ImmutableId\"";
constexpr std::string_view kPreferDelta = "IdType=\"ImmutableId\", odata.maxpagesize=200";
constexpr std::string_view kSelezioneCartelle = "?$top=100&$select=id,displayName,parentFolderId,childFolderCount";

// Ids can contain characters with a meaning in URLs, such as "=", so they are encoded before they
// enter a path.
std::string Id(std::string_view id) { return WUrl::CodificaDato(id); }

// The value must already be JSON, because only the name is quoted here: Membro("isRead", "true")
// gives "isRead":true. Text values go through WGraphHttp::Stringa first.
std::string Membro(std::string_view nome, std::string_view valoreJson) {
  return WGraphHttp::Stringa(nome) + ":" + std::string(valoreJson);
}

// A JSON object of one member. Built by appending: GCC 12 at -O3 reports a false "exceeds maximum
// object size" for `"{" + std::string&&` (GCC bug 105651).
std::string Oggetto(std::string_view nome, std::string_view valoreJson) {
  std::string oggetto = "{";
  oggetto.append(Membro(nome, valoreJson)).append("}");
  return oggetto;
}

// A positive 32-bit "childFolderCount"; another number is a format failure.
bool HaFigli(const VelJsonValore& elemento) {
  const VelJsonValore* n = elemento.Membro("childFolderCount");
  // A missing or non-numeric count reads as no children, so that folder's subfolders are not
  // requested.
  if (!n || n->Tipo != VelJsonLettore::Tipo::Numero) return false;
  try {
    VelJsonLettore r(n->Testo);
    return r.LeggiIntero(INT32_MIN, INT32_MAX) > 0;
  } catch (const VelJsonErrore&) {
    throw WFormatoNonValido("numero di sottocartelle di Graph non valido: " + n->Testo);
  }
}

}  // namespace

// Built anew for each operation, so changes to the public settings take effect from the next call.
WGraphHttp WGraphPosta::Http() const {
  WGraphHttp h(Cliente, Radice, Intestazione);
  if (Dormi) h.Dormi = Dormi;
  return h;
}

// A missing field or any value other than JSON true counts as unread.
bool WGraphPosta::Letto(const VelJsonValore& elemento) {
  const VelJsonValore* m = elemento.Membro("isRead");
  return m && m->Tipo == VelJsonLettore::Tipo::Vero;
}

// Graph also has the states "notFlagged" and "complete"; both count as not flagged, as does a
// missing flag.
bool WGraphPosta::Contrassegnato(const VelJsonValore& elemento) {
  const VelJsonValore* f = elemento.Membro("flag");
  if (!f || f->Tipo != VelJsonLettore::Tipo::Oggetto) return false;
  auto stato = WGraphHttp::Testo(*f, "flagStatus");
  return stato && WAscii::Uguali(*stato, "flagged");
}

// Prefers the mailbox address and falls back to the sign-in name; the result is empty when the
// answer has neither.
std::string WGraphPosta::IndirizzoAsync(std::stop_token st) {
  VelJsonValore v = Http().GetAsync("/me?$select=mail,userPrincipalName", st);
  if (auto m = WGraphHttp::Testo(v, "mail")) return *m;
  return WGraphHttp::Testo(v, "userPrincipalName").value_or("");
}

// Reads all pages of one folder list. It appends to risultato, and puts in coda the ids of folders
// that have children, without descending into them; CartelleAsync does that.
void WGraphPosta::PaginaCartelleAsync(WGraphHttp& http, std::string indirizzo, const std::vector<WGraphCartella>& ruoli,
                                      std::vector<WGraphCartella>& risultato, std::vector<std::string>& coda,
                                      std::stop_token st) {
  std::unordered_set<std::string> visti{indirizzo};
  for (;;) {
    VelJsonValore pagina = http.GetAsync(indirizzo, st, kPrefer);
    for (const VelJsonValore& e : WGraphHttp::Valori(pagina)) {
      auto id = WGraphHttp::Testo(e, "id");
      if (!id) continue;
      WGraphCartella c;
      c.Id = *id;
      c.Nome = WGraphHttp::Testo(e, "displayName").value_or(*id);
      c.PadreId = WGraphHttp::Testo(e, "parentFolderId");
      // Roles are matched by id, since display names vary with the mailbox language.
      for (const auto& r : ruoli)
        if (r.Id == *id) c.Ruolo = r.Ruolo;
      if (HaFigli(e)) coda.push_back(*id);
      risultato.push_back(std::move(c));
    }
    auto prossimo = WGraphHttp::Testo(pagina, "@odata.nextLink");
    if (!prossimo) return;
    indirizzo = Prossima(std::move(*prossimo), visti);
  }
}

std::string WGraphPosta::Prossima(std::string link, std::unordered_set<std::string>& visti) const {
  // The starting address is already in visti, so the limit counts the first page too. With
  // MaxPagine at 3, two links are accepted and the third is refused. The test precedes the
  // insertion, so the set never grows past the limit here.
  if (visti.size() >= MaxPagine) throw WGraphException(WTranslate::T("GraphPagineSenzaFine", "il server non finisce di elencare le pagine"), std::nullopt);
  if (!visti.insert(link).second) throw WGraphException(WTranslate::T("GraphPaginaRipetuta", "il server ripete una pagina già letta"), std::nullopt);
  return link;
}

// Works in three steps: find the ids of the well-known folders, list the top level, then visit
// subfolders breadth first through coda.
std::vector<WGraphCartella> WGraphPosta::CartelleAsync(std::stop_token st) {
  WGraphHttp http = Http();
  std::vector<WGraphCartella> ruoli;  // only Id and Ruolo are used
  for (const char* nome : kNomiNoti) {
    try {
      VelJsonValore v = http.GetAsync("/me/mailFolders/" + std::string(nome) + "?$select=id", st, kPrefer);
      if (auto id = WGraphHttp::Testo(v, "id")) ruoli.push_back({*id, {}, {}, std::string(nome)});
    } catch (const WGraphException& e) {
      // A mailbox may lack a well-known folder, such as the archive; 404 or 400 then only leaves
      // that role out. Other errors end the listing.
      if (e.Stato() != 404 && e.Stato() != 400) throw;
    }
  }
  std::vector<WGraphCartella> risultato;
  std::vector<std::string> coda;
  PaginaCartelleAsync(http, "/me/mailFolders" + std::string(kSelezioneCartelle), ruoli, risultato, coda, st);
  // A folder is asked for its children once, even when a server lists it under several parents.
  std::unordered_set<std::string> visti(coda.begin(), coda.end());
  // Uses an index because coda grows inside the loop, which would invalidate iterators.
  for (size_t i = 0; i < coda.size(); ++i) {
    // New ids are collected apart so that they can be checked against visti before they join the
    // queue.
    std::vector<std::string> nuovi;
    PaginaCartelleAsync(http, "/me/mailFolders/" + Id(coda[i]) + "/childFolders" + std::string(kSelezioneCartelle),
                        ruoli, risultato, nuovi, st);
    for (auto& n : nuovi)
      if (visti.insert(n).second) coda.push_back(std::move(n));
  }
  return risultato;
}

// Without a parent the folder is created at the top level. The returned name is the requested one,
// and no role is set.
WGraphCartella WGraphPosta::CreaCartellaAsync(const std::optional<std::string>& padreId, const std::string& nome,
                                              std::stop_token st) {
  std::string percorso = padreId ? "/me/mailFolders/" + Id(*padreId) + "/childFolders" : "/me/mailFolders";
  VelJsonValore v =
      Http().JsonAsync("POST", percorso, Oggetto("displayName", WGraphHttp::Stringa(nome)), st, kPrefer);
  auto id = WGraphHttp::Testo(v, "id");
  if (!id) throw WGraphException(WTranslate::T("GraphSenzaCartella", "risposta di Graph senza cartella"), std::nullopt);
  WGraphCartella c;
  c.Id = *id;
  c.Nome = nome;
  c.PadreId = WGraphHttp::Testo(v, "parentFolderId");
  // If the answer omits the parent, the one asked for is used.
  if (!c.PadreId) c.PadreId = padreId;
  return c;
}

void WGraphPosta::RinominaCartellaAsync(const std::string& id, const std::string& nome, std::stop_token st) {
  Http().JsonAsync("PATCH", "/me/mailFolders/" + Id(id), Oggetto("displayName", WGraphHttp::Stringa(nome)),
                   st, kPrefer);
}

void WGraphPosta::EliminaCartellaAsync(const std::string& id, std::stop_token st) {
  Http().EliminaAsync("/me/mailFolders/" + Id(id), st);
}

// Without a link the whole folder is enumerated; with one, only later changes arrive and
// cartellaId is not used. A failure on any page throws away the partial result, so the caller
// still has its old link to start again from.
WGraphDeltaPosta WGraphPosta::DeltaAsync(const std::string& cartellaId, const std::optional<std::string>& deltaLink,
                                         std::stop_token st) {
  WGraphHttp http = Http();
  WGraphDeltaPosta d;
  std::string indirizzo =
      deltaLink ? *deltaLink : "/me/mailFolders/" + Id(cartellaId) + "/messages/delta?$select=isRead,flag";
  std::unordered_set<std::string> visti{indirizzo};
  for (;;) {
    VelJsonValore pagina = http.GetAsync(indirizzo, st, kPreferDelta);
    for (const VelJsonValore& e : WGraphHttp::Valori(pagina)) {
      auto id = WGraphHttp::Testo(e, "id");
      if (!id) continue;
      // Graph marks entries that left the folder with "@removed"; its presence is enough, and such
      // entries carry no state worth reading.
      if (e.Membro("@removed"))
        d.Rimossi.push_back(std::move(*id));
      else
        d.Cambiati.push_back({std::move(*id), Letto(e), Contrassegnato(e)});
    }
    auto prossimo = WGraphHttp::Testo(pagina, "@odata.nextLink");
    if (!prossimo) {
      // Only the last page has the delta link, in place of a next link. It stays empty if the
      // server sent none.
      d.DeltaLink = WGraphHttp::Testo(pagina, "@odata.deltaLink");
      return d;
    }
    indirizzo = Prossima(std::move(*prossimo), visti);
  }
}

// The "$value" path returns the message's raw MIME content instead of its JSON form.
std::string WGraphPosta::MimeAsync(const std::string& id, std::stop_token st) {
  return Http().ByteAsync("GET", "/me/messages/" + Id(id) + "/$value", nullptr, std::nullopt, kPrefer, st);
}

// Sends only the states that were given, so the other one stays untouched on the server. With true
// and false the body is {"isRead":true,"flag":{"flagStatus":"notFlagged"}}; with neither, no
// request is made.
void WGraphPosta::SegnaAsync(const std::string& id, std::optional<bool> letto, std::optional<bool> contrassegnato,
                             std::stop_token st) {
  std::vector<std::string> membri;
  if (letto) membri.push_back(Membro("isRead", *letto ? "true" : "false"));
  if (contrassegnato)
    membri.push_back(Membro(
        "flag", Oggetto("flagStatus", WGraphHttp::Stringa(*contrassegnato ? "flagged" : "notFlagged"))));
  if (membri.empty()) return;
  std::string corpo = "{";
  for (size_t i = 0; i < membri.size(); ++i) corpo += (i ? "," : "") + membri[i];
  Http().JsonAsync("PATCH", "/me/messages/" + Id(id), corpo + "}", st, kPrefer);
}

// Replaces the message's whole category list, so the caller must include those to keep; an empty
// list clears them all.
void WGraphPosta::CategorieAsync(const std::string& id, const std::vector<std::string>& categorie, std::stop_token st) {
  std::string elenco = "[";
  for (size_t i = 0; i < categorie.size(); ++i) elenco.append(i ? "," : "").append(WGraphHttp::Stringa(categorie[i]));
  Http().JsonAsync("PATCH", "/me/messages/" + Id(id), Oggetto("categories", elenco + "]"), st, kPrefer);
}

// Returns the id to use from now on, which is the old one if the answer names none.
std::string WGraphPosta::SpostaAsync(const std::string& id, const std::string& destinazioneId, std::stop_token st) {
  VelJsonValore v =
      Http().JsonAsync("POST", "/me/messages/" + Id(id) + "/move",
                       Oggetto("destinationId", WGraphHttp::Stringa(destinazioneId)), st, kPrefer);
  return WGraphHttp::Testo(v, "id").value_or(id);
}

void WGraphPosta::EliminaAsync(const std::string& id, std::stop_token st) {
  WGraphHttp http = Http();
  try {
    http.JsonAsync("POST", "/me/messages/" + Id(id) + "/permanentDelete", "{}", st, kPrefer);
  } catch (const WGraphException& e) {
    // A message that is already gone counts as deleted.
    if (e.Stato() == 404) return;
    // 400 or 405 is taken to mean that permanent deletion is unavailable here, so an ordinary
    // DELETE follows. Other errors, and a failure of that DELETE, reach the caller.
    if (e.Stato() != 400 && e.Stato() != 405) throw;
    http.EliminaAsync("/me/messages/" + Id(id), st);
  }
}

// Graph accepts a MIME message as base64 text under the text/plain type. An answer without an id
// is an error, because the caller could not find the draft again.
std::string WGraphPosta::CreaBozzaAsync(std::string_view mime, std::stop_token st) {
  VelJsonValore v = Http().TestoAsync("POST", "/me/messages", CodificaBase64(mime), "text/plain", st, kPrefer);
  auto id = WGraphHttp::Testo(v, "id");
  if (!id) throw WGraphException(WTranslate::T("GraphSenzaMessaggio", "risposta di Graph senza messaggio"), std::nullopt);
  return *id;
}

void WGraphPosta::InviaAsync(std::string_view mime, std::stop_token st) {
  std::string base64 = CodificaBase64(mime);
  // Base64 turns 3 bytes into 4 characters: 3,145,728 bytes give exactly 4,194,304 and pass, while
  // one byte more gives 4,194,308 and is refused before anything is sent. The exception carries
  // 413, the HTTP status for a body that is too large.
  if (base64.size() > 4194304)
    throw WGraphException("messaggio troppo grande per Graph (" + std::to_string(mime.size() / 1024) + " KB)", 413);
  Http().TestoAsync("POST", "/me/sendMail", base64, "text/plain", st, kPrefer);
}
