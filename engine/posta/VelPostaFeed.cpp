// Engine family: feeds (the contract is in the header).

#include <algorithm>
#include <unordered_set>

#include "engine/posta/VelLetturaTesto.h"
#include "engine/posta/VelPostaFeed.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelInfo.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WTempo.h"
#include "groupware/feed/WFeed.h"
#include "groupware/feed/WFeedScarico.h"
#include "mail/store/WMailStore.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"

namespace velpostafeed_detail {

// The top folder of the feeds. CartellaFeed builds paths from it and FeedDi recognises them by it,
// so another value would leave the folders already stored without a matching feed.
constexpr const char* kRadice = "RSS";
// Items written to the archive with one sync of the folder.
constexpr size_t kLotto = 200;

// The failures of a download that mean the address could not be reached.
bool Irraggiungibile(const WErrore& e) {
  // Both download paths use this answer: a listed kind becomes a problem text for the user, while
  // a kind that falls to the default is thrown again by the caller.
  switch (e.Tipo()) {
    case WTipoErrore::Http:
    case WTipoErrore::IO:
    case WTipoErrore::Rete:
    case WTipoErrore::TempoScaduto:
    case WTipoErrore::Annullato:
      return true;
    default:
      return false;
  }
}

// Gives the host for messages and log lines. An address that cannot be parsed is returned whole,
// so the text still names something.
std::string Host(const std::string& url) {
  if (auto o = WUrl::OrigineDi(url)) return o->Host;
  return url;
}

// Releases the gate on each way out of the scope, exceptions included. Create it only after
// Prova() has succeeded, or it would release a gate held by another call.
struct Rilascio {
  VelCancello& c;
  ~Rilascio() { c.Rilascia(); }
};

}  // namespace velpostafeed_detail

namespace vpf = velpostafeed_detail;

std::filesystem::path VelPostaFeed::FileFeed() const { return archivio_.Radice() / ".wmail" / "notizie.json"; }

// Loads the list from disk at the first use and then serves the copy in memory. It takes no lock
// and returns a reference to shared state, so the caller must hold feedM_ for as long as it uses
// the result.
std::vector<VelFeed>& VelPostaFeed::Feed() {
  if (!feed_) feed_ = VelListeMotore::CaricaFeed(FileFeed());
  return *feed_;
}

// Writes the whole list, not one record. The caller holds feedM_, so the file matches the list as
// it stands at that moment.
void VelPostaFeed::SalvaFeed() { VelListeMotore::Salva(FileFeed(), Feed()); }

// Returns a copy, which lets callers walk the feeds, and even download them, without holding the
// lock.
std::vector<VelFeed> VelPostaFeed::FeedSeguiti() {
  std::lock_guard l(feedM_);
  return Feed();
}

std::string VelPostaFeed::CartellaFeed(const std::string& nome) { return archivio_.Cartella(vpf::kRadice, {nome}); }

std::optional<VelFeed> VelPostaFeed::FeedDi(const std::string& cartella) {
  // The slash is part of the test: "RSS/Notizie" goes on to the search, while "RSS" alone and
  // "RSSaltro" stop here before the list is even read.
  if (!WAscii::IniziaCon(cartella, std::string(vpf::kRadice) + "/")) return std::nullopt;
  const auto lista = FeedSeguiti();
  // The folder is computed again from each name and compared, instead of cutting the name out of
  // the path, because the archive decides how a name becomes a folder.
  for (const auto& f : lista)
    if (!f.Nome.empty() && CartellaFeed(f.Nome) == cartella) return f;
  return std::nullopt;
}

VelPostaFeed::VelPostaFeed(WMailStore& archivio, const WOrologio& orologio, WEvento<>& postaCambiata,
                           std::shared_ptr<WHttp> http)
    : archivio_(archivio), orologio_(orologio), postaCambiata_(postaCambiata), http_(std::move(http)) {}

// A client given to the constructor wins. Otherwise each call builds a new one, which is why
// AggiornaNotizieAsync asks once and uses the result for the whole round.
std::shared_ptr<WHttp> VelPostaFeed::HttpFeed() const {
  if (http_) return http_;
  WHttp::Opzioni o;
  o.UserAgent = "Velastro/" + VelInfo::Versione();
  o.TempoRichiesta = WFeedScarico::kTempoLimite;
  return std::make_shared<WHttp>(std::move(o));
}

bool VelPostaFeed::SembraXml(std::string_view dati) { return WFeedScarico::SembraXml(dati); }

// The names are copied under the lock and judged after it is released, so the answer is free at
// that moment but not reserved. AggiungiFeedAsync chooses its name under its own lock for this
// reason.
std::string VelPostaFeed::NomeLibero(const std::string& nome) {
  std::vector<std::string> nomi;
  {
    std::lock_guard l(feedM_);
    for (const auto& f : Feed()) nomi.push_back(f.Nome);
  }
  // Names equal ignoring case beyond ASCII count as taken too.
  std::string n = WFeedScarico::NomeLibero(nome, nomi);
  auto preso = [&](const std::string& x) {
    const std::string p = vellettura_testo::Piegato(x);
    return std::any_of(nomi.begin(), nomi.end(),
                       [&](const std::string& e) { return vellettura_testo::Piegato(e) == p; });
  };
  if (!preso(n)) return n;
  // With an empty list of taken names the result is the bare name, without a number. If "CITTÀ" is
  // asked for while "Città" is taken, the loop tries "CITTÀ 2", then "CITTÀ 3", until one is free.
  const std::string base = WFeedScarico::NomeLibero(nome, {});
  for (int k = 2;; ++k) {
    n = base + " " + std::to_string(k);
    if (!preso(n)) return n;
  }
}

// Brings the outcome of a check, made on a copy without the lock, back into the shared list. Name
// and address are left as they are. A feed removed in the meantime has no match, so it is neither
// added back nor saved.
void VelPostaFeed::UnisciFeed(const VelFeed& copia) {
  std::lock_guard l(feedM_);
  for (auto& f : Feed()) {
    if (vellettura_testo::Piegato(f.Nome) != vellettura_testo::Piegato(copia.Nome)) continue;
    f.UltimoControllo = copia.UltimoControllo;
    f.ETag = copia.ETag;
    f.UltimaModifica = copia.UltimaModifica;
    f.Visti = copia.Visti;
    f.Problema = copia.Problema;
    SalvaFeed();
    return;
  }
}

int32_t VelPostaFeed::SalvaArticoli(VelFeed& feed, const WFeed& letto) {
  {
    // The feed may have been removed while its items were being downloaded. Without this test the
    // save below would create its folder again.
    std::lock_guard l(feedM_);
    const std::string p = vellettura_testo::Piegato(feed.Nome);
    const auto& lista = Feed();
    if (std::none_of(lista.begin(), lista.end(),
                     [&](const VelFeed& f) { return vellettura_testo::Piegato(f.Nome) == p; }))
      return 0;  // no longer followed
  }
  const auto nuove = WFeedScarico::Nuove(letto, feed.Visti);
  int32_t salvati = 0;
  if (!nuove.empty()) {
    const std::string cartella = CartellaFeed(feed.Nome);
    // An item whose identity fell out of the 2,000 kept ones is still in the folder: its
    // Message-ID, made from the identity, says so, and it is not stored a second time.
    std::unordered_set<std::string> presenti;
    // Built once, before the loop, and only when there is something new, because it goes through
    // the archive's records.
    for (const auto& r : archivio_.Tabella().Dove([&](const WMailRecord& r) { return r.Cartella == cartella; }))
      presenti.insert(r.MessageId);
    std::vector<std::string> eml;
    auto scrivi = [&] {
      std::vector<WMailDaSalvare> lotto(eml.size());
      for (size_t i = 0; i < eml.size(); ++i) lotto[i].Byte = eml[i];
      archivio_.SalvaLotto(vpf::kRadice, {feed.Nome}, lotto, true);
      // Counted after SalvaLotto has returned, so a batch that throws is not reported as saved.
      // The buffer is emptied last, when its messages have been handed over.
      salvati += static_cast<int32_t>(eml.size());
      eml.clear();
    };
    for (const WFeedVoce* v : nuove) {
      // One insert does two tests: it fails for a message already in the folder and for an item
      // that appears twice in this same download.
      if (!presenti.insert(WFeed::MessageIdDi(v->Id)).second) continue;
      eml.push_back(WFeed::Eml(letto, *v, feed.Nome));
      // With 450 new items this writes 200 and 200, and the final call below writes the remaining
      // 50. With exactly 400 the buffer is empty at the end and that call is skipped.
      if (eml.size() == vpf::kLotto) scrivi();
    }
    if (!eml.empty()) scrivi();
  }
  // Must come after the batches. If storing throws, the new ETag and the seen items are not
  // recorded, so the next check fetches the feed again, and the Message-ID test skips what was
  // already stored.
  UnisciFeed(feed);
  return salvati;
}

VelEsitoFeed VelPostaFeed::AggiungiFeedAsync(const std::string& indirizzo, std::stop_token st) {
  auto problema = [](std::string testo) { return VelEsitoFeed{std::nullopt, std::move(testo), 0}; };
  std::string url;
  // A Mastodon address is tried first, since it is not a web address and would be spoilt by the
  // https prefix added below.
  if (auto m = WFeed::IndirizzoMastodon(indirizzo)) {
    url = *m;
  } else {
    url = std::string(WRifila(indirizzo));
  }
  // Lets the user type an address without its scheme. One that already has a scheme is left alone,
  // and the next line rejects what still has no valid origin.
  if (url.find("://") == std::string::npos) url = "https://" + url;
  if (!WUrl::OrigineDi(url)) return problema(Testi::FeedIndirizzoNonValido());
  WFeed letto;
  {
    auto http = HttpFeed();
    try {
      WFeedRisposta r = WFeedScarico::Scarica(*http, url, std::nullopt, std::nullopt, st);
      if (!SembraXml(r.Corpo)) {
        const auto link = WFeed::NellaPagina(r.Corpo, url);
        if (link.empty())
          return problema(WTranslate::T("FeedNonTrovato",
                                        "La pagina non dichiara nessun feed RSS o Atom: cerca sul sito l'indirizzo "
                                        "del feed e incollalo qui."));
        // The first feed the page declares is taken. The search for links happens once: the second
        // answer goes straight to the parser, even if it is a page again.
        url = link.front();
        r = WFeedScarico::Scarica(*http, url, std::nullopt, std::nullopt, st);
      }
      letto = WFeed::Analizza(r.Corpo);
    } catch (const WFeedException&) {
      return problema(Testi::FeedNonValido());
    } catch (const WErrore& e) {
      if (!vpf::Irraggiungibile(e)) throw;
      return problema(Testi::F(Testi::FeedIrraggiungibile(), vpf::Host(url)));
    }
  }
  VelFeed nuovo;
  {
    // The lock is taken only after the downloads, so a slow server does not block other users of
    // the list.
    std::lock_guard l(feedM_);
    auto& lista = Feed();
    // Compares the final address, after a page has been replaced by the feed it declares. Adding
    // the same feed once by page and once by direct address is therefore recognised.
    const std::string p = vellettura_testo::Piegato(url);
    for (const auto& f : lista)
      if (vellettura_testo::Piegato(f.Url) == p)
        return problema(
            Testi::F(WTranslate::T("FeedGiaSeguito", "Questo feed è già seguito, nella cartella «{0}»."), f.Nome));
    std::string titolo(WRifila(WFeed::DecodificaHtml(letto.Titolo)));
    if (titolo.empty()) titolo = vpf::Host(url);
    // The free name is chosen and taken under one holding of the lock.
    std::vector<std::string> nomi;
    for (const auto& f : lista) nomi.push_back(f.Nome);
    std::string nome = WFeedScarico::NomeLibero(titolo, nomi);
    for (int k = 2; std::any_of(
             nomi.begin(), nomi.end(),
             [&](const std::string& e) { return vellettura_testo::Piegato(e) == vellettura_testo::Piegato(nome); });
         ++k)
      nome = WFeedScarico::NomeLibero(titolo, {}) + " " + std::to_string(k);
    nuovo.Nome = nome;
    nuovo.Url = url;
    nuovo.UltimoControllo = WDataOraOffset::LocaleDaUtc(orologio_.UtcTicks());
    // The feed must be in the list before its items are stored, because SalvaArticoli returns 0
    // for a feed that is not followed.
    lista.push_back(nuovo);
    SalvaFeed();
  }
  // Called after the locked block has ended, because SalvaArticoli and UnisciFeed take feedM_
  // themselves.
  const int32_t articoli = SalvaArticoli(nuovo, letto);
  WLog::Log("feed aggiunto: " + vpf::Host(url) + " (" + std::to_string(articoli) + " articoli)");
  // Raised even when no item was stored: the followed feeds have changed all the same.
  postaCambiata_.Solleva();
  return {nuovo.Nome, std::nullopt, articoli};
}

int32_t VelPostaFeed::ControllaFeedAsync(WHttp& client, VelFeed& feed, std::stop_token st) {
  // Set before the download, so an attempt that ends in a problem text counts as a check too and a
  // failing feed is not asked again before the interval has passed.
  feed.UltimoControllo = WDataOraOffset::LocaleDaUtc(orologio_.UtcTicks());
  try {
    WFeedRisposta r = WFeedScarico::Scarica(client, feed.Url, feed.ETag, feed.UltimaModifica, st);
    if (r.NonCambiato) {
      // An unchanged answer still proves that the feed can be reached, so an older problem text is
      // removed and saved as removed.
      feed.Problema.reset();
      UnisciFeed(feed);
      return 0;
    }
    feed.ETag = r.ETag;
    feed.UltimaModifica = r.UltimaModifica;
    feed.Problema.reset();
    const WFeed letto = WFeed::Analizza(r.Corpo);
    // Frees the downloaded body before the items are stored, since the parsed feed is all that is
    // needed from here on.
    r = {};
    return SalvaArticoli(feed, letto);
  } catch (const WFeedException&) {
    feed.Problema = Testi::FeedNonValido();
  } catch (const WErrore& e) {
    if (!vpf::Irraggiungibile(e)) throw;
    feed.Problema = Testi::F(Testi::FeedIrraggiungibile(), vpf::Host(feed.Url));
  }
  WLog::Log("feed " + feed.Nome + ": " + *feed.Problema);
  UnisciFeed(feed);
  return 0;
}

int32_t VelPostaFeed::AggiornaNotizieAsync(bool forza, std::stop_token st) {
  // One round at a time: a call that arrives while another is running returns 0 at once and does
  // not wait.
  if (!cancelloFeed_.Prova()) return 0;
  vpf::Rilascio rilascio{cancelloFeed_};
  std::vector<VelFeed> copia = FeedSeguiti();
  if (copia.empty()) return 0;
  auto http = HttpFeed();
  // The interval in units of 100 nanoseconds, to be compared with UtcTicks. Half an hour, for
  // example, is 1,800 seconds and becomes 18,000,000,000.
  const int64_t intervallo =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(IntervalloFeed).count();
  int32_t totale = 0;
  try {
    for (auto& feed : copia) {
      if (st.stop_requested()) throw WAnnullato("aggiornamento dei feed annullato");
      if (feed.Nome.empty()) continue;  // a record of a damaged file: no folder to fill
      // A feed without a recorded check is always due, and so is one whose age equals the interval
      // exactly, because the comparison is strict. With forza the age is not looked at.
      if (!forza && feed.UltimoControllo && orologio_.UtcTicks() - feed.UltimoControllo->UtcTicks() < intervallo)
        continue;
      totale += ControllaFeedAsync(*http, feed, st);
    }
  } catch (...) {
    // Feeds handled before the failure have already stored their items, so listeners are told
    // about them before the exception goes on.
    if (totale > 0) postaCambiata_.Solleva();
    throw;
  }
  if (totale > 0) postaCambiata_.Solleva();
  return totale;
}

int32_t VelPostaFeed::TogliFeed(const std::string& nome) {
  const std::string p = vellettura_testo::Piegato(nome);
  // Keeps the names as stored, because the folder comes from the exact spelling while the match
  // ignores case. They are collected before the records are erased.
  std::vector<std::string> tolti;
  {
    std::lock_guard l(feedM_);
    auto& lista = Feed();
    for (const auto& f : lista)
      if (vellettura_testo::Piegato(f.Nome) == p) tolti.push_back(f.Nome);
    std::erase_if(lista, [&](const VelFeed& f) { return vellettura_testo::Piegato(f.Nome) == p; });
    SalvaFeed();
  }
  int32_t tolte = 0;
  // The folders go after the list has been saved, so a check that begins storing from now on finds
  // the feed gone and does not fill the folder again.
  for (const auto& n : tolti) tolte += archivio_.EliminaCartella(CartellaFeed(n));
  postaCambiata_.Solleva();
  return tolte;
}

// Empties the list in memory and on disk. The folders with their messages stay, and no change
// event is raised, so a caller that needs either must see to it.
void VelPostaFeed::DimenticaFeed() {
  std::lock_guard l(feedM_);
  Feed().clear();
  SalvaFeed();
}
