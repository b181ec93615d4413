// Engine family: linked address books (the contract is in the header).

#include <algorithm>
#include <map>

#include "engine/posta/VelPostaRubricheCollegate.h"

#include "engine/posta/IVelViciniRubriche.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelInfo.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WJsonBuilder.h"
#include "foundation/schema/VelFileJson.h"
#include "foundation/schema/VelJson.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WTempo.h"
#include "groupware/rubriche/WRubricheRemote.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"
#include "net/oauth2/WOAuth2.h"

namespace velrubrichecollegate_detail {

// One member of a CardDAV book and the contacts it gave at the book's last reading.
struct Membro {
  // The id of the linked book, not its shown name: memory keys members by book id and then by
  // href, while the file holds this flat list of records.
  std::string Rubrica;
  std::string Href;
  // Contacts without an e-mail address never get here, because the reading skips them before it
  // files contacts under their member.
  std::vector<VelContattoRubrica> Contatti;
};

constexpr int64_t kDurataToken = 50 * TicksPerMinuto;
constexpr int64_t kMargineToken = 5 * TicksPerMinuto;

// Until when a new access token is used: 50 minutes, or less when the token expires sooner.
int64_t ScadenzaToken(const WOAuth2Token& t, int64_t adesso) {
  // A token with 60 minutes left is used for 50, since min(50, 55) is 50; one with 30 minutes left
  // is used for 25. With 3 minutes left the result is already in the past, so the cache never
  // serves it and the next request renews.
  return std::min(adesso + kDurataToken, t.Scadenza.UtcTicks() - kMargineToken);
}

// A CardDAV secret: a JSON array ["user", name, password], so that a line feed in either survives.
std::string SegretoCardDav(const std::string& utente, const std::string& password) {
  std::string s = "[\"user\",";
  WJsonBuilder::AppendQuoted(s, utente);
  s += ',';
  WJsonBuilder::AppendQuoted(s, password);
  return s + "]";
}

// The failures a reading turns into a text for the user.
bool ErroreRubrica(const WErrore& e) {
  // Whatever is not listed here is rethrown by the callers instead of being shown as a problem of
  // the book. A cancelled reading is in the list, so it ends as a text and not as an exception.
  if (dynamic_cast<const WRubricaException*>(&e) || dynamic_cast<const WOAuth2Exception*>(&e)) return true;
  switch (e.Tipo()) {
    case WTipoErrore::Http:
    case WTipoErrore::Rete:
    case WTipoErrore::IO:
    case WTipoErrore::TempoScaduto:
    case WTipoErrore::Annullato:
      return true;
    default:
      return false;
  }
}

// Used in log lines and as the book's name in problem texts; a value other than Google and
// Microsoft counts as CardDav.
const char* NomeTipo(VelTipoRubrica t) {
  switch (t) {
    case VelTipoRubrica::Google: return "Google";
    case VelTipoRubrica::Microsoft: return "Microsoft";
    default: return "CardDav";
  }
}

// The host of an absolute http or https address, or nothing.
std::optional<std::string> Host(const std::string& url) {
  // Serves both to reject an address the user typed wrongly and to give a short name for titles
  // and messages.
  const auto o = WUrl::OrigineDi(url);
  if (!o) return std::nullopt;
  return o->Host;
}

// The key is random and not built from a book id, because all the books found with one CardDAV
// sign-in share the same secret.
std::string NuovaChiave() {
  std::string h = WCasuale::Esadecimale(6);
  return "rubrica-" + h;
}

}  // namespace velrubrichecollegate_detail

// This specialization has to stand before the first load or save of a Membro list below. The
// quoted names belong to the stored form, so renaming one affects files already written.
template <>
struct VelDescrizione<velrubrichecollegate_detail::Membro> {
  using R = velrubrichecollegate_detail::Membro;
  static constexpr auto Campi =
      std::make_tuple(VelCampo("Rubrica", &R::Rubrica), VelCampo("Href", &R::Href), VelCampo("Contatti", &R::Contatti));
};

// The neighbours are held by reference and must outlive this object.
VelPostaRubricheCollegate::VelPostaRubricheCollegate(Nucleo nucleo, IVelViciniRubriche& vicini)
    : n_(std::move(nucleo)), vicini_(vicini) {}

std::filesystem::path VelPostaRubricheCollegate::FileRubriche() const { return n_.Archivio / ".wmail" / "rubriche.json"; }

// The caller holds rubricheM_ for as long as it uses the returned reference. If the load throws,
// rubriche_ stays unset and the next call tries again.
std::vector<VelRubricaCollegata>& VelPostaRubricheCollegate::CaricaRubriche() {
  if (!rubriche_) rubriche_ = VelListeMotore::CaricaRubriche(FileRubriche());
  return *rubriche_;
}

// The caller holds rubricheM_. Going through CaricaRubriche means a list not read yet is loaded
// first, so the file is never overwritten with an empty list just because nobody had asked for it.
void VelPostaRubricheCollegate::ScriviRubricheSenzaLock() { VelListeMotore::Salva(FileRubriche(), CaricaRubriche()); }

std::filesystem::path VelPostaRubricheCollegate::FileMembri() const {
  return n_.Archivio / ".wmail" / "rubriche-membri.json";
}

// The caller holds membriM_. The outer key is the book id, the inner one the member's href; if the
// file repeats a pair, the last record replaces the earlier one.
std::map<std::string, std::map<std::string, std::vector<VelContattoRubrica>>>&
VelPostaRubricheCollegate::MembriSenzaLock() {
  if (!membri_) {
    membri_.emplace();
    for (auto& m : VelFileJson::Carica<std::vector<velrubrichecollegate_detail::Membro>>(FileMembri(),
                                                                                         VelSeIlleggibile::Registra))
      (*membri_)[m.Rubrica][m.Href] = std::move(m.Contatti);
  }
  return *membri_;
}

// The caller holds membriM_. The nested maps are flattened into one record per member. A failed
// write is only logged: the members stay in memory, and the file matters only for keeping contacts
// across a restart.
void VelPostaRubricheCollegate::ScriviMembriSenzaLock() {
  std::vector<velrubrichecollegate_detail::Membro> lista;
  for (const auto& [rubrica, membri] : MembriSenzaLock())
    for (const auto& [href, contatti] : membri) lista.push_back({rubrica, href, contatti});
  try {
    VelFileJson::Salva(FileMembri(), lista);
  } catch (const WErrore& e) {
    VelLog::Info(std::string("rubriche-membri.json non scritto: ") + e.NomeTipo());
  }
}

// Returns a copy made under the lock, so callers can go through it during slow network work
// without blocking the list.
std::vector<VelRubricaCollegata> VelPostaRubricheCollegate::RubricheCollegate() {
  std::lock_guard l(rubricheM_);
  return CaricaRubriche();
}

// A client supplied in the core is shared by all requests; otherwise each call builds its own with
// a 60 second limit. Callers keep the pointer in a local, because the reader and the OAuth object
// only refer to the client.
std::shared_ptr<WHttp> VelPostaRubricheCollegate::NuovoHttpRubriche() const {
  if (n_.Http) return n_.Http;
  WHttp::Opzioni o;
  o.UserAgent = "Velastro/" + VelInfo::Versione();
  o.TempoRichiesta = std::chrono::seconds(60);
  return std::make_shared<WHttp>(std::move(o));
}

// Works on a copy of the configured sign-in and changes just the scope, so the provider held in
// the core keeps its own. Without offline_access Microsoft gives no refresh token, and linking
// would stop at the check for it. Returns nothing when that provider is not configured.
std::optional<WOAuth2Fornitore> VelPostaRubricheCollegate::FornitoreContatti(bool google) const {
  std::optional<WOAuth2Fornitore> f = google ? n_.Google : n_.Microsoft;
  if (!f) return std::nullopt;
  f->Ambito = google ? "https://www.googleapis.com/auth/contacts.readonly" : "Contacts.Read offline_access";
  return f;
}

// The size limit is tested before the HTTP status, so an oversized book gets its own text whatever
// status it carries. A null error, an unlisted status or another kind of error falls through to
// the general "unreachable" text.
std::string VelPostaRubricheCollegate::SpiegaRubrica(const WErrore* errore, const std::string& nome) {
  if (const auto* r = dynamic_cast<const WRubricaException*>(errore); r && r->OltreIlLimite()) {
    std::string t = Testi::F(WTranslate::T("RubricaTroppoGrande",
                                           "{0}: la rubrica supera quanto Velastro legge (al massimo {1} contatti, {2} "
                                           "MB di risposta, {3} MB per contatto)."),
                             nome, Testi::N0(static_cast<int64_t>(WRubricheRemote::kMaxContatti)));
    // F is given values for {0} and {1} only; the two sizes are put in here by hand. The shift by
    // 20 turns bytes into whole MB, so 8388608 would show as 8. A translation that leaves out a
    // mark is simply left as it is.
    for (const auto& [segno, valore] : {std::pair<std::string_view, size_t>{"{2}", WRubricheRemote::kMaxCorpoRubrica >> 20},
                                        std::pair<std::string_view, size_t>{"{3}", WRubricheRemote::kMaxVoceRubrica >> 20}})
      if (auto p = t.find(segno); p != std::string::npos) t.replace(p, segno.size(), std::to_string(valore));
    return t;
  }
  if (const auto* r = dynamic_cast<const WRubricaException*>(errore); r && r->Stato()) {
    switch (*r->Stato()) {
      case 401:
        return Testi::F(WTranslate::T("RubricaAccessoRifiutato", "{0} ha rifiutato l'accesso: controlla utente e password."), nome);
      case 403:
        return Testi::F(WTranslate::T("RubricaPermessoNegato",
                                      "{0} ha negato il permesso di leggere i contatti (per Google: la People API deve "
                                      "essere attiva)."),
                        nome);
      case 404:
        return Testi::F(WTranslate::T("RubricaNonTrovata", "{0}: rubrica non trovata a questo indirizzo."), nome);
      default:
        break;
    }
  }
  return Testi::F(Testi::FeedIrraggiungibile(), nome);
}

// Called by the remote reader through its Autorizzazione callback. It turns the stored secret into
// a Basic or a Bearer header, renewing the access token when the cached one is used up. It takes
// tokenRubricheM_, so it must not be called with that lock held.
std::optional<std::string> VelPostaRubricheCollegate::IntestazioneRubrica(const std::string& chiaveSegreto, std::stop_token st) {
  using namespace velrubrichecollegate_detail;
  const auto segreto = n_.Segreti.Leggi(chiaveSegreto);
  // A missing secret is reported as a 401, so the user reads the same "access refused" text as
  // when the server rejects the password.
  if (!segreto) throw WRubricaException("credenziali mancanti", 401);
  if (segreto->starts_with("[")) {
    // ["user", name, password]; anything else in that form is no credential.
    try {
      const VelJsonValore v = VelJsonValore::Leggi(*segreto);
      const auto& e = v.Elementi;
      const auto testo = [](const VelJsonValore& x) { return x.Tipo == VelJsonLettore::Tipo::Stringa; };
      if (v.Tipo == VelJsonLettore::Tipo::Array && e.size() == 3 && testo(e[0]) && e[0].Testo == "user" &&
          testo(e[1]) && testo(e[2]))
        return WRubricheRemote::Basic(e[1].Testo, e[2].Testo);
    } catch (const WErrore&) {
    }
    // An array that does not parse or has another shape stops here, so it is never tried as the
    // line-separated form below.
    return std::nullopt;
  }
  // The other form is separated by line feeds: "google" or "graph" and a refresh token, or a first
  // word, a name and a password. With "user", "anna" and "pw" on three lines, tipo becomes "user"
  // and resto holds the last two. Only the first line feed in resto splits, so later ones stay in
  // the password.
  std::string tipo, resto = *segreto;
  if (const size_t a = segreto->find('\n'); a != std::string::npos && a > 0) {
    tipo = segreto->substr(0, a);
    resto = segreto->substr(a + 1);
  }
  if (tipo != "google" && tipo != "graph") {
    const size_t a = resto.find('\n');
    if (a == std::string::npos) return std::nullopt;
    return WRubricheRemote::Basic(resto.substr(0, a), resto.substr(a + 1));
  }
  const int64_t adesso = n_.Orologio.UtcTicks();
  {
    // The lock covers only the lookup. The stored time already includes the safety margin, so an
    // entry is good as long as it lies after now.
    std::lock_guard l(tokenRubricheM_);
    if (auto it = tokenRubriche_.find(chiaveSegreto); it != tokenRubriche_.end() && it->second.second > adesso)
      return "Bearer " + it->second.first;
  }
  const auto fornitore = FornitoreContatti(tipo == "google");
  if (!fornitore) throw WRubricaException("accesso non configurato");
  // The refresh runs outside the cache's lock: two requests may renew at once, the later wins.
  const auto http = NuovoHttpRubriche();
  WOAuth2 oauth(*fornitore, http.get());
  oauth.Orologio = &n_.Orologio;
  const WOAuth2Token token = oauth.RinnovaAsync(resto, st);
  {
    std::lock_guard l(tokenRubricheM_);
    // The clock is read again, because the renewal may have taken a while since adesso was read.
    tokenRubriche_[chiaveSegreto] = {token.Accesso, ScadenzaToken(token, n_.Orologio.UtcTicks())};
  }
  // The provider may hand out a new refresh token at a renewal. It replaces the stored one under
  // the same type word, so that the next renewal does not start from the old one; an absent or
  // unchanged token causes no write.
  if (token.Rinnovo && !token.Rinnovo->empty() && *token.Rinnovo != resto)
    n_.Segreti.Salva(chiaveSegreto, tipo + "\n" + *token.Rinnovo);
  return "Bearer " + token.Accesso;
}

// Reads one book, replaces its contacts and returns the problem text, or nothing on success. It
// updates both the record passed in and the one in the list, but does not write the list file: the
// caller does. It takes rubricheM_ and membriM_ itself, so the caller must hold neither.
std::optional<std::string> VelPostaRubricheCollegate::SincronizzaRubricaAsync(VelRubricaCollegata& rubrica, std::stop_token st) {
  using namespace velrubrichecollegate_detail;
  // Set before the attempt, so a failed reading also counts as recent and an unforced round does
  // not retry it until the interval has passed.
  rubrica.UltimaSincronizzazione = WDataOraOffset::LocaleDaUtc(n_.Orologio.UtcTicks());
  // The record in the list (when the book is linked) follows the one given.
  auto aggiorna = [&] {
    // The list is searched again by id because the caller works on a copy and the list may have
    // changed during the reading. A book still being added is not found, and nothing happens.
    std::lock_guard l(rubricheM_);
    for (auto& r : CaricaRubriche())
      if (r.Id == rubrica.Id) {
        r.UltimaSincronizzazione = rubrica.UltimaSincronizzazione;
        r.Contatti = rubrica.Contatti;
        r.Problema = rubrica.Problema;
      }
  };
  try {
    std::vector<WContattoRemoto> remoti;
    WLetturaCardDav lettura;
    {
      const auto http = NuovoHttpRubriche();
      WRubricheRemote lettore(*http);
      lettore.RadiceGoogle = n_.RadicePeople;
      lettore.RadiceGraph = n_.RadiceGraph;
      const std::string chiave = rubrica.ChiaveSegreto;
      lettore.Autorizzazione = [this, chiave](std::stop_token s) { return IntestazioneRubrica(chiave, s); };
      if (rubrica.Tipo == VelTipoRubrica::Google) remoti = lettore.ContattiGoogleAsync(st);
      else if (rubrica.Tipo == VelTipoRubrica::Microsoft) remoti = lettore.ContattiMicrosoftAsync(st);
      else remoti = lettore.ContattiCardDavAsync(rubrica.Url, st, &lettura);
    }
    // Risorse is matched to remoti by position, so it is used only when both have the same length.
    // This keeps the index below within range, also for the Google and Microsoft readings, which
    // do not fill lettura.
    const bool perMembro = lettura.Risorse.size() == remoti.size();
    std::map<std::string, std::vector<VelContattoRubrica>> membri;
    std::vector<VelContattoRubrica> contatti;
    for (size_t i = 0; i < remoti.size(); ++i) {
      auto& c = remoti[i];
      if (c.Email.empty()) continue;
      VelContattoRubrica k;
      k.Nome = std::move(c.Nome);
      k.Email = std::move(c.Email);
      k.Telefoni = std::move(c.Telefoni);
      k.Organizzazione = std::move(c.Organizzazione);
      k.Soprannome = std::move(c.Soprannome);
      // Origine carries the book's shown name; Rubrica carries its id, which replacing and
      // removing the contacts of a book go by.
      k.Origine = rubrica.Nome;
      k.Rubrica = rubrica.Id;
      // The copy for the member has to be made before k is moved into the full list on the next
      // line.
      if (perMembro) membri[lettura.Risorse[i]].push_back(k);
      contatti.push_back(std::move(k));
    }
    if (rubrica.Tipo == VelTipoRubrica::CardDav) {
      // A member listed but not given (a 404 in the answer, a card with nothing readable) keeps
      // the contacts it gave last time, instead of leaving the book until the server gives it
      // again; a member no longer listed takes its contacts with it.
      std::lock_guard l(membriM_);
      // For a book read for the first time this creates an empty entry, so nothing can be kept.
      const auto prima = MembriSenzaLock()[rubrica.Id];
      int32_t tenuti = 0;
      for (const auto& href : lettura.NonDate) {
        const auto it = prima.find(href);
        // Nothing is kept for a member that gave no contacts last time, or for one that did give
        // some in this reading.
        if (it == prima.end() || membri.count(href)) continue;
        for (const auto& k : it->second) {
          // Not when its address came back from another member meanwhile.
          const bool ripreso = std::any_of(contatti.begin(), contatti.end(), [&](const VelContattoRubrica& x) {
            // One shared address is enough. If the old contact had addresses a and b and a card
            // read now has b, the old contact is dropped, since the person would otherwise appear
            // twice. The comparison is exact, letter case included.
            return std::any_of(x.Email.begin(), x.Email.end(), [&](const std::string& e) {
              return std::find(k.Email.begin(), k.Email.end(), e) != k.Email.end();
            });
          });
          if (ripreso) continue;
          contatti.push_back(k);
          ++tenuti;
        }
        // The member keeps its whole earlier list, including contacts just skipped as taken back,
        // so a later reading can decide again from the full set.
        membri[href] = it->second;
      }
      // The book's entry is replaced as a whole, and this is how members no longer listed
      // disappear.
      MembriSenzaLock()[rubrica.Id] = std::move(membri);
      ScriviMembriSenzaLock();
      if (tenuti > 0)
        VelLog::Info("rubrica CardDav: " + std::to_string(tenuti) + " contatti tenuti da risorse non date dal server");
    }
    // Counted before the move on the next line empties the vector. The number includes the
    // contacts kept from earlier readings.
    const auto numero = static_cast<int32_t>(contatti.size());
    vicini_.SostituisciContattiDi(rubrica.Id, std::move(contatti));
    rubrica.Contatti = numero;
    rubrica.Problema.reset();
    aggiorna();
    WLog::Log(std::string("rubrica ") + NomeTipo(rubrica.Tipo) + " letta: " + std::to_string(numero) +
              " contatti con indirizzo");
    return std::nullopt;
  } catch (const WErrore& e) {
    // An unexpected error leaves without touching the list's record; only the expected kinds
    // become a problem text.
    if (!ErroreRubrica(e)) throw;
    if (dynamic_cast<const WOAuth2Exception*>(&e)) {
      // A failed sign-in renewal has a text of its own, since the user must grant access again. In
      // both branches the contacts and count of the last good reading stay in place.
      rubrica.Problema = Testi::PermessoRubricaScaduto();
    } else {
      std::string nome = NomeTipo(rubrica.Tipo);
      if (rubrica.Tipo == VelTipoRubrica::CardDav) nome = Host(rubrica.Url).value_or("CardDav");
      rubrica.Problema = SpiegaRubrica(&e, nome);
    }
    aggiorna();
    VelLog::Info(std::string("rubrica ") + NomeTipo(rubrica.Tipo) + ": " + e.NomeTipo());
    return rubrica.Problema;
  }
}

// Reads the book first and adds it to the list only if that worked; a failed book leaves no
// contacts and no record.
std::optional<std::string> VelPostaRubricheCollegate::AggiungiRubricaAsync(VelRubricaCollegata rubrica, std::stop_token st) {
  {
    std::lock_guard l(rubricheM_);
    // During the first reading the contacts already exist while the book is not yet in the list.
    // This mark stops TogliContattiOrfani from taking them for leftovers.
    inAggiunta_.insert(rubrica.Id);
  }
  struct Fine {
    VelPostaRubricheCollegate& r;
    std::string id;
    // Runs on every way out, exceptions included. fine is declared before the lock taken further
    // down, so that lock is released first and the destructor can take rubricheM_ itself. Erasing
    // through find removes one mark only.
    ~Fine() {
      std::lock_guard l(r.rubricheM_);
      r.inAggiunta_.erase(r.inAggiunta_.find(id));
    }
  } fine{*this, rubrica.Id};
  if (auto testo = SincronizzaRubricaAsync(rubrica, st)) {
    vicini_.SostituisciContattiDi(rubrica.Id, {});
    return testo;
  }
  std::lock_guard l(rubricheM_);
  CaricaRubriche().push_back(std::move(rubrica));
  ScriviRubricheSenzaLock();
  return std::nullopt;
}

// Removes contacts whose book is neither linked nor being added, and returns how many went.
// rubricheM_ is held up to the end, across the call to the neighbours, so no book can enter or
// leave the list between collecting the ids and removing the contacts.
int32_t VelPostaRubricheCollegate::TogliContattiOrfani() {
  std::lock_guard l(rubricheM_);
  try {
    // The file is parsed again only as a test, and the result is thrown away. If it cannot be read
    // whole, the loaded list may lack books, and their contacts would be removed as leftovers.
    if (auto testo = VelFileJson::LeggiTesto(FileRubriche())) {
      std::vector<VelRubricaCollegata> letti;
      (void)VelJson::LeggiIn(*testo, letti);
    }
  } catch (...) {
    return 0;  // a list not read whole cannot tell which books are gone
  }
  std::set<std::string> note(inAggiunta_.begin(), inAggiunta_.end());
  for (const auto& r : CaricaRubriche()) note.insert(r.Id);
  const int32_t tolti = vicini_.TieniContattiDelleRubriche(note);
  if (tolti > 0) VelLog::Info("rubriche: " + std::to_string(tolti) + " contatti di rubriche non più collegate tolti");
  return tolti;
}

// Finds the books the server offers this user and links each as a separate record with the same
// secret. Returns a text for the user, or nothing when all were linked.
std::optional<std::string> VelPostaRubricheCollegate::CollegaCardDavAsync(const std::string& indirizzo, const std::string& utente,
                                                         const std::string& password, std::stop_token st) {
  using namespace velrubrichecollegate_detail;
  std::string url(WRifila(indirizzo));
  // An address typed without a scheme gets https; one that names its scheme keeps it, and Host
  // then accepts http and https only.
  if (url.find("://") == std::string::npos) url = "https://" + url;
  const auto host = Host(url);
  if (!host) return Testi::FeedIndirizzoNonValido();
  const std::string chiave = NuovaChiave();
  // Saved before the first request, because the authorization callback reads the credentials back
  // from the secret store by this key.
  n_.Segreti.Salva(chiave, SegretoCardDav(utente, password));
  try {
    std::vector<WCardDavRubrica> trovate;
    {
      const auto http = NuovoHttpRubriche();
      WRubricheRemote lettore(*http);
      lettore.Autorizzazione = [this, chiave](std::stop_token s) { return IntestazioneRubrica(chiave, s); };
      trovate = lettore.RubricheAsync(url, st);
    }
    if (trovate.empty()) {
      n_.Segreti.Elimina(chiave);
      return WTranslate::T("NessunaRubricaTrovata", "Sul server non c'è nessuna rubrica per questo utente.");
    }
    for (const auto& t : trovate) {
      VelRubricaCollegata r;
      r.Tipo = VelTipoRubrica::CardDav;
      r.Url = t.Href;
      r.Nome = t.Nome + " · " + *host;
      r.ChiaveSegreto = chiave;
      if (auto testo = AggiungiRubricaAsync(std::move(r), st)) return testo;
    }
    return std::nullopt;
  } catch (const WErrore& e) {
    if (!ErroreRubrica(e)) throw;
    n_.Segreti.Elimina(chiave);
    return SpiegaRubrica(&e, *host);
  }
}

// Signs in through the browser and links the account's contacts as one book. Only OAuth errors
// become a text in the sign-in step; other exceptions pass to the caller.
std::optional<std::string> VelPostaRubricheCollegate::CollegaRubricaOAuthAsync(bool google, const std::string& indirizzo,
                                                              std::stop_token st) {
  using namespace velrubrichecollegate_detail;
  const auto fornitore = FornitoreContatti(google);
  if (!fornitore)
    return google ? WTranslate::T("GoogleCalendarioNonAttivo", "\"Accedi con Google\" non è attivo in questa versione di Velastro.")
                  : WTranslate::T("MicrosoftCalendarioNonAttivo",
                                  "\"Accedi con Microsoft\" non è attivo in questa versione di Velastro.");
  const std::string account(WRifila(indirizzo));
  WOAuth2Token token;
  try {
    const auto http = NuovoHttpRubriche();
    WOAuth2 oauth(*fornitore, http.get());
    oauth.Orologio = &n_.Orologio;
    oauth.TestoPagina = WTranslate::T("PaginaRubricaCollegata",
                                      "Rubrica collegata. Puoi chiudere questa finestra e tornare ad Velastro.");
    // The opener is taken before the member is replaced: a wrapper that called oauth.ApriBrowser
    // itself would call itself without end.
    auto apri = n_.ApriBrowser ? n_.ApriBrowser : oauth.ApriBrowser;
    oauth.ApriBrowser = [this, apri](const std::string& pagina) {
      n_.PaginaAccesso.Solleva(pagina);
      return apri(pagina);
    };
    token = oauth.AutorizzaAsync(account.empty() ? std::nullopt : std::optional<std::string>(account), st);
  } catch (const WOAuth2Exception& e) {
    return vicini_.SpiegaAccesso(e.Messaggio());
  }
  // The access token runs out soon, and later readings can renew it only from a refresh token, so
  // the link is refused without one.
  if (!token.Rinnovo || token.Rinnovo->empty())
    return google ? WTranslate::T("GoogleNonPermanente", "Google non ha concesso l'accesso permanente: riprova.")
                  : WTranslate::T("MicrosoftNonPermanente", "Microsoft non ha concesso l'accesso permanente: riprova.");
  VelRubricaCollegata r;
  r.Tipo = google ? VelTipoRubrica::Google : VelTipoRubrica::Microsoft;
  r.Url = account;
  r.Nome = std::string(google ? "Google" : "Microsoft") + (account.empty() ? "" : " · " + account);
  r.ChiaveSegreto = "rubrica-" + r.Id;
  // The type word and line feed are what IntestazioneRubrica looks for to choose the provider for
  // renewals.
  n_.Segreti.Salva(r.ChiaveSegreto, std::string(google ? "google" : "graph") + "\n" + *token.Rinnovo);
  {
    std::lock_guard l(tokenRubricheM_);
    // With the fresh token in the cache, the first reading can use it at once without a renewal.
    tokenRubriche_[r.ChiaveSegreto] = {token.Accesso, ScadenzaToken(token, n_.Orologio.UtcTicks())};
  }
  return AggiungiRubricaAsync(std::move(r), st);
}

// Reads the linked books that are due, or all of them when forced, and returns the total of their
// contacts. A forced round waits for a running one; an unforced round returns 0 at once, which
// therefore does not mean the books are empty.
int32_t VelPostaRubricheCollegate::SincronizzaRubricheAsync(bool forza, std::stop_token st) {
  std::unique_lock cancello(cancelloRubriche_, std::defer_lock);
  if (forza) cancello.lock();
  else if (!cancello.try_lock()) return 0;
  if (!orfaniTolti_) {
    // Set before the attempt, so the cleanup is tried once in the life of this object even if it
    // fails. The gate held here protects the flag.
    orfaniTolti_ = true;
    try {
      (void)TogliContattiOrfani();
    } catch (const WErrore& e) {
      VelLog::Info(std::string("rubriche: contatti di rubriche non più collegate non tolti (") + e.NomeTipo() + ")");
    }
  }
  // A copy, so that rubricheM_ is free during the network readings; each reading carries its
  // result back to the list by id.
  std::vector<VelRubricaCollegata> elenco = RubricheCollegate();
  int32_t totale = 0;
  const int64_t adesso = n_.Orologio.UtcTicks();
  constexpr int64_t intervallo = std::chrono::duration_cast<std::chrono::seconds>(IntervalloRubriche).count() *
                                 TicksPerSecondo;
  for (auto& r : elenco) {
    const bool recente = r.UltimaSincronizzazione && adesso - r.UltimaSincronizzazione->UtcTicks() < intervallo;
    if (forza || !recente) (void)SincronizzaRubricaAsync(r, st);
    // Books skipped as recent or that failed add the count of their last good reading.
    totale += r.Contatti;
  }
  std::lock_guard l(rubricheM_);
  // One write for the whole round stores times, counts and problems, also for books that failed.
  ScriviRubricheSenzaLock();
  return totale;
}

// Removes the book from the list, then its secret, members and contacts. Each lock is released
// before the next is taken. An unknown id changes nothing.
void VelPostaRubricheCollegate::ScollegaRubrica(const std::string& id) {
  std::string chiave;
  bool elimina = false;
  {
    std::lock_guard l(rubricheM_);
    auto& lista = CaricaRubriche();
    const auto it = std::find_if(lista.begin(), lista.end(), [&](const VelRubricaCollegata& r) { return r.Id == id; });
    if (it == lista.end()) return;
    // Copied out because the erase invalidates the iterator, and the key is still needed
    // afterwards.
    chiave = it->ChiaveSegreto;
    lista.erase(it);
    // Books linked with one CardDAV sign-in share a key. With two of them, unlinking the first
    // keeps the secret and unlinking the second deletes it.
    elimina = std::none_of(lista.begin(), lista.end(), [&](const VelRubricaCollegata& r) { return r.ChiaveSegreto == chiave; });
    ScriviRubricheSenzaLock();
  }
  if (elimina) {
    n_.Segreti.Elimina(chiave);
    std::lock_guard l(tokenRubricheM_);
    tokenRubriche_.erase(chiave);
  }
  {
    std::lock_guard l(membriM_);
    // The members file is rewritten only if the book had an entry; Google and Microsoft books have
    // none.
    if (MembriSenzaLock().erase(id) > 0) ScriviMembriSenzaLock();
  }
  vicini_.SostituisciContattiDi(id, {});
}
