// Engine family: newsgroups (the contract is in the header).

#include <algorithm>
#include <unordered_set>

#include "engine/posta/VelPostaNews.h"

#include "engine/posta/IVelViciniNews.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WTempo.h"
#include "foundation/base/WUtf16.h"
#include "groupware/news/WNntpClient.h"
#include "groupware/news/WNntpScarico.h"
#include "mail/model/WMailComposer.h"
#include "mail/model/WMailMessage.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMimeHeaders.h"
#include "mail/store/WMailStore.h"

namespace velpostanews_detail {

// Keeps the list of news servers and their subscriptions, and moves articles between those servers
// and folders under "News/". The list is loaded on first use and saved whole after a change; code
// that needs the network takes a copy under newsM_, releases the lock and works on the copy. A
// refresh passes the gate, connects to a server, downloads group by group through
// ScaricaGruppoAsync, and lets UnisciNews bring the marks and problems back into the live list.
// Group names are checked before they become folders, because names also arrive from servers and
// from the file. Replies and postings start from the same subscriptions: the first group of a
// draft selects the server that sends it.
constexpr const char* kRadice = "News";
// Articles written to the archive with one sync of the folder.
constexpr size_t kLotto = 100;

// The failures that mean the server could not be reached or refused us.
bool DiRete(const WErrore& e) {
  if (dynamic_cast<const WNntpException*>(&e) || dynamic_cast<const WErroreCertificato*>(&e)) return true;
  switch (e.Tipo()) {
    case WTipoErrore::IO:
    case WTipoErrore::Rete:
    case WTipoErrore::TempoScaduto:
      return true;
    // A cancelled operation (Annullato) lands here unless it is one of the two classes above, so
    // AggiornaNewsAsync rethrows it instead of recording it as a problem of the groups.
    default:
      return false;
  }
}

std::string Irraggiungibile(const std::string& host, const WErrore& e) {
  return Testi::F(Testi::NewsServerNonRaggiungibile(), host, e.Messaggio());
}

std::string SenzaSpazi(std::string_view s) {
  std::string r;
  for (char c : s)
    if (c != ' ') r.push_back(c);
  return r;
}

WImapSicurezza Sicurezza(VelSicurezzaNews s) {
  switch (s) {
    case VelSicurezzaNews::Tls:
      return WImapSicurezza::Tls;
    case VelSicurezzaNews::StartTls:
      return WImapSicurezza::StartTls;
    default:
      return WImapSicurezza::Nessuna;
  }
}

// The first group named in a Newsgroups text.
std::string PrimoGruppo(std::string_view testo) {
  size_t i = 0;
  // Empty pieces are skipped: for " ,it.comp.c++, it.test" the first piece trims to nothing, i
  // moves to 2 and "it.comp.c++" is returned. The bound includes size() because a trailing comma
  // leaves i there; the next step then passes it and ends the loop.
  while (i <= testo.size()) {
    size_t j = testo.find(',', i);
    if (j == std::string_view::npos) j = testo.size();
    std::string_view pezzo = WAscii::Rifila(testo.substr(i, j - i));
    if (!pezzo.empty()) return std::string(pezzo);
    i = j + 1;
  }
  return {};
}

// Releases a gate on every way out.
struct Rilascio {
  VelCancello& c;
  ~Rilascio() { c.Rilascia(); }
};

// What stands in the group's folder for an article above the size limit: its own identifying
// headers (so that it reads as that article, and a later refresh knows it by its Message-ID) and a
// plain text that says why its content is missing.
std::vector<uint8_t> AlPostoDi(const WNntpArticoloTroppoGrande& articolo, int64_t numero, size_t limite) {
  static constexpr std::string_view kTenuti[] = {"from", "subject", "date", "message-id", "newsgroups",
                                                 "references", "followup-to", "organization"};
  std::string testa;
  // Whether the last header begun was kept. Folded lines, which start with a space or a tab, carry
  // no name of their own and follow this flag, so a long References value stays whole and the tail
  // of a dropped header goes with it.
  bool tenuta = false;
  std::string_view resto = articolo.Intestazioni();
  while (!resto.empty()) {
    const size_t fine = resto.find("\r\n");
    const std::string_view riga = resto.substr(0, fine);
    resto = fine == std::string_view::npos ? std::string_view() : resto.substr(fine + 2);
    if (!riga.empty() && (riga[0] == ' ' || riga[0] == '\t')) {
      if (tenuta) testa.append(riga).append("\r\n");
      continue;
    }
    // A line without a colon gives its whole text as the name; the test for the colon below then
    // drops it, even if that text happens to be a kept name.
    const std::string nome = WAscii::Minuscolo(WAscii::Rifila(riga.substr(0, riga.find(':'))));
    tenuta = riga.find(':') != std::string_view::npos &&
             std::find(std::begin(kTenuti), std::end(kTenuti), nome) != std::end(kTenuti);
    if (tenuta) testa.append(riga).append("\r\n");
  }
  // Megabytes of 2^20 bytes, rounded up so that a size just over the limit does not read as equal
  // to it: 1,500,000 bytes give (1,500,000 + 1,048,575) >> 20 = 2.
  const auto mb = [](int64_t byte) { return Testi::N0((byte + (1 << 20) - 1) >> 20); };
  std::string testo =
      Testi::F(WTranslate::T("NewsArticoloTroppoGrande",
                             "L'articolo {0} ({1} MB) supera il limite di {2} MB e non è stato scaricato."),
               Testi::N0(numero), mb(articolo.Dimensione()));
  // The call above fills only {0} and {1}; the limit is put in by hand. A translation without {2}
  // is left as it is.
  if (const size_t p = testo.find("{2}"); p != std::string::npos)
    testo.replace(p, 3, mb(static_cast<int64_t>(limite)));
  // The kept headers each end with CRLF, so these can follow directly. The original MIME headers
  // are not among the kept ones, so they cannot contradict the plain UTF-8 text that replaces the
  // content.
  const std::string t = testa + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "Content-Transfer-Encoding: 8bit\r\n\r\n" + testo + "\r\n";
  return std::vector<uint8_t>(t.begin(), t.end());
}

}  // namespace velpostanews_detail

namespace vpn = velpostanews_detail;

VelPostaNews::VelPostaNews(WMailStore& archivio, IVelSegreti& segreti, const WOrologio& orologio,
                           const std::atomic<bool>& registroProtocolli, WEvento<>& postaCambiata,
                           IVelViciniNews& vicini)
    : archivio_(archivio),
      segreti_(segreti),
      orologio_(orologio),
      registroProtocolli_(registroProtocolli),
      postaCambiata_(postaCambiata),
      vicini_(vicini) {}

std::filesystem::path VelPostaNews::FileNews() const { return archivio_.Radice() / ".wmail" / "news.json"; }

// Loads the list the first time and then returns the one in memory, so later changes to the file
// by others are not noticed. The reference points into shared state and must not be used after
// newsM_ is released.
std::vector<VelServerNews>& VelPostaNews::ServerNews() {
  if (!news_) news_ = VelListeMotore::CaricaNews(FileNews());
  return *news_;
}

void VelPostaNews::SalvaNews() { VelListeMotore::Salva(FileNews(), ServerNews()); }

std::vector<VelServerNews> VelPostaNews::ServerDiNews() {
  std::lock_guard l(newsM_);
  return ServerNews();
}

std::string VelPostaNews::CartellaGruppo(const std::string& gruppo) {
  // A name the server made up must not name "..", a path or a device: only valid group names
  // become folders.
  if (!WNntpClient::NomeGruppoValido(gruppo)) throw WArgomentoNonValido("nome di gruppo non valido");
  return archivio_.Cartella(vpn::kRadice, {gruppo});
}

// Asks CartellaGruppo for the folder of each valid subscription and compares the results, instead
// of cutting "News/" off the path, so the archive's own form of a folder name decides. The names
// are copied first because CartellaGruppo uses the archive, which must not happen under newsM_.
// With the same group on two servers, the earlier server in the list wins.
std::optional<std::pair<std::string, std::string>> VelPostaNews::GruppoDi(const std::string& cartella) {
  if (!WAscii::IniziaCon(cartella, std::string(vpn::kRadice) + "/")) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> gruppi;
  {
    std::lock_guard l(newsM_);
    for (const auto& s : ServerNews())
      for (const auto& g : s.Gruppi) gruppi.emplace_back(s.Id, g.Nome);
  }
  for (auto& [id, nome] : gruppi) {
    if (!WNntpClient::NomeGruppoValido(nome)) continue;
    if (CartellaGruppo(nome) == cartella) return std::make_pair(id, nome);
  }
  return std::nullopt;
}

WRegistro VelPostaNews::RegistroNews(const VelServerNews& server) const {
  if (!registroProtocolli_.load()) return nullptr;
  // The host is captured by value: the logger stays with the client and may outlive the server
  // record it was made from.
  return [host = server.Host](const std::string& riga) { WLog::Log("NNTP " + host + " " + riga); };
}

std::unique_ptr<WNntpClient> VelPostaNews::ConnettiNews(const VelServerNews& server, const std::string& password,
                                                    std::stop_token st) {
  auto client = std::make_unique<WNntpClient>();
  client->TempoLimite = std::chrono::seconds(60);
  // Set before connecting, so that the log can hold the exchange from its start. The setting is
  // read here once; switching the log on or off affects later connections.
  client->Registro = RegistroNews(server);
  client->ConnettiAsync(server.Host, server.Porta, vpn::Sicurezza(server.Sicurezza), st);
  if (!server.Utente.empty()) client->AccediAsync(server.Utente, password, st);
  return client;  // a failure above disposes the client with the unique_ptr
}

std::unique_ptr<WNntpClient> VelPostaNews::ConnettiNewsAsync(const VelServerNews& server, std::stop_token st) {
  // The secret store is read only for a server with a user; a missing secret becomes an empty
  // password, and the server decides whether to accept it.
  std::string password;
  if (!server.Utente.empty()) password = segreti_.Leggi(server.ChiaveSegreto()).value_or("");
  return ConnettiNews(server, password, st);
}

// Runs the test without newsM_, then stores under it. Network failures, refusals and cancellation
// come back as text; other errors are thrown. In all these cases the stored list and the secret
// store stay unchanged.
std::optional<std::string> VelPostaNews::SalvaServerNewsAsync(VelServerNews server,
                                                          const std::optional<std::string>& password,
                                                          std::stop_token st) {
  // The password is tried first and stored only once the server accepted it: a failed test leaves
  // no secret behind under a key no server refers to (and keeps a stored server's old password).
  try {
    const std::string pw = password ? *password : segreti_.Leggi(server.ChiaveSegreto()).value_or("");
    auto client = ConnettiNews(server, pw, st);
    client->QuitAsync(st);
  } catch (const WErrore& e) {
    if (!vpn::DiRete(e) && e.Tipo() != WTipoErrore::Annullato) throw;
    return vpn::Irraggiungibile(server.Host, e);
  }
  if (password) segreti_.Salva(server.ChiaveSegreto(), *password);
  std::lock_guard l(newsM_);
  auto& lista = ServerNews();
  auto it = std::find_if(lista.begin(), lista.end(), [&](const VelServerNews& s) { return s.Id == server.Id; });
  if (it != lista.end()) {
    // The subscriptions come from the live record, not from the caller, whose copy may be older
    // than a refresh or an unsubscription that finished during the test.
    server.Gruppi = it->Gruppi;
    *it = std::move(server);
  } else {
    // New servers go to the end, so the first one, which ServerPer falls back on, stays the same.
    lista.push_back(std::move(server));
  }
  SalvaNews();
  return std::nullopt;
}

// Works in two steps: under the lock it removes the record and its secret and notes which groups
// the other servers still have; after the lock it deletes the folders and raises the event. An
// unknown Id changes nothing and raises nothing.
void VelPostaNews::TogliServerNews(const std::string& id) {
  std::vector<VelGruppoNews> gruppi;
  std::vector<std::string> restanti;
  {
    std::lock_guard l(newsM_);
    auto& lista = ServerNews();
    auto it = std::find_if(lista.begin(), lista.end(), [&](const VelServerNews& s) { return s.Id == id; });
    if (it == lista.end()) return;
    gruppi = it->Gruppi;
    // Taken before the erase, which makes the iterator invalid.
    const std::string chiave = it->ChiaveSegreto();
    lista.erase(it);
    SalvaNews();
    segreti_.Elimina(chiave);
    for (const auto& s : lista)
      for (const auto& g : s.Gruppi) restanti.push_back(g.Nome);
  }
  for (const auto& g : gruppi) {
    // A group another server still serves keeps its folder.
    if (std::find(restanti.begin(), restanti.end(), g.Nome) != restanti.end()) continue;
    if (!WNntpClient::NomeGruppoValido(g.Nome)) continue;
    archivio_.EliminaCartella(CartellaGruppo(g.Nome));
  }
  postaCambiata_.Solleva();
}

int VelPostaNews::PerNome(const WNntpGruppo& a, const WNntpGruppo& b) { return WUtf16::Confronta(a.Nome, b.Nome); }

std::vector<WNntpGruppo> VelPostaNews::CercaGruppiAsync(const std::string& serverId, const std::string& filtro,
                                                    std::stop_token st) {
  VelServerNews server;
  {
    std::lock_guard l(newsM_);
    auto& lista = ServerNews();
    auto it = std::find_if(lista.begin(), lista.end(), [&](const VelServerNews& s) { return s.Id == serverId; });
    if (it == lista.end()) throw WNonTrovato(serverId);
    server = *it;
  }
  auto client = ConnettiNewsAsync(server, st);
  std::string modello(WAscii::Rifila(filtro));
  // A plain word becomes a search inside the name: "linux" is sent as "*linux*", while "it.*" goes
  // out as written. An empty filter stays empty and is not turned into "**".
  if (!modello.empty() && modello.find_first_of("*?") == std::string::npos) modello = "*" + modello + "*";
  auto gruppi = client->GruppiAsync(modello, st);
  client->QuitAsync(st);
  std::stable_sort(gruppi.begin(), gruppi.end(),
                   [](const WNntpGruppo& a, const WNntpGruppo& b) { return PerNome(a, b) < 0; });
  return gruppi;
}

int32_t VelPostaNews::IscrivitiAsync(const std::string& serverId, const std::string& gruppo, std::stop_token st) {
  if (!WNntpClient::NomeGruppoValido(gruppo)) throw WArgomentoNonValido("nome di gruppo non valido");
  {
    std::lock_guard l(newsM_);
    auto& lista = ServerNews();
    auto it = std::find_if(lista.begin(), lista.end(), [&](const VelServerNews& s) { return s.Id == serverId; });
    if (it == lista.end()) throw WNonTrovato(serverId);
    for (const auto& g : it->Gruppi)
      if (g.Nome == gruppo) return 0;
    VelGruppoNews nuovo;
    nuovo.Nome = gruppo;
    it->Gruppi.push_back(std::move(nuovo));
    // Forgets the last check, so that an unforced refresh will not skip this server because of a
    // check made before the group was added.
    it->UltimoControllo.reset();
    SalvaNews();
  }
  (void)CartellaGruppo(gruppo);
  // The subscription is already saved and its folder created, so both remain if the refresh
  // throws. The forced refresh goes over all servers with groups, and the number returned is the
  // total of them all.
  return AggiornaNewsAsync(true, st);
}

int32_t VelPostaNews::Disiscriviti(const std::string& gruppo) {
  {
    std::lock_guard l(newsM_);
    // The name is not validated here, so a subscription with an invalid name can still be removed;
    // the check below only guards the folder.
    for (auto& s : ServerNews()) std::erase_if(s.Gruppi, [&](const VelGruppoNews& g) { return g.Nome == gruppo; });
    SalvaNews();
  }
  int32_t tolte = 0;
  if (WNntpClient::NomeGruppoValido(gruppo)) tolte = archivio_.EliminaCartella(CartellaGruppo(gruppo));
  postaCambiata_.Solleva();
  return tolte;
}

// Copies fields into records that still exist, matching the server by Id and the group by name.
// Groups in the copy that are gone from the live list are not added back, and groups added
// meanwhile are left alone.
void VelPostaNews::UnisciNews(const VelServerNews& copia) {
  std::lock_guard l(newsM_);
  auto& lista = ServerNews();
  auto it = std::find_if(lista.begin(), lista.end(), [&](const VelServerNews& s) { return s.Id == copia.Id; });
  if (it == lista.end()) return;  // removed meanwhile
  it->UltimoControllo = copia.UltimoControllo;
  for (const auto& g : copia.Gruppi) {
    for (auto& vivo : it->Gruppi) {
      if (vivo.Nome != g.Nome) continue;
      // The refresh's own mark: it only grows, but for a group the server numbered anew, whose
      // mark follows the new numbers down.
      vivo.Ultimo = g.Ultimo;
      vivo.Problema = g.Problema;
    }
  }
  SalvaNews();
}

int32_t VelPostaNews::AggiornaNewsAsync(bool forza, std::stop_token st) {
  // A forced refresh waits for the running one, an unforced one gives up at once. The releasing
  // object comes after both paths, so the early return does not open a gate held by someone else.
  if (forza) {
    cancelloNews_.Attendi(st);
  } else if (!cancelloNews_.Prova()) {
    return 0;
  }
  vpn::Rilascio rilascio{cancelloNews_};
  std::vector<VelServerNews> copia;
  {
    std::lock_guard l(newsM_);
    copia = ServerNews();
  }
  int32_t totale = 0;
  bool forseNuovi = false;
  // The interval in ticks of 100 ns, the unit of UtcTicks: 15 minutes are 900 s, or 9,000,000,000
  // ticks. After a check at 10:00, an unforced refresh at 10:14 skips the server and one at 10:15
  // does not.
  const int64_t intervallo =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(IntervalloNews).count();
  for (auto& server : copia) {
    if (server.Gruppi.empty()) continue;
    const int64_t adesso = orologio_.UtcTicks();
    if (!forza && server.UltimoControllo && adesso - server.UltimoControllo->UtcTicks() < intervallo) continue;
    // Noted before connecting, so a server that cannot be reached also waits out the interval
    // before the next unforced attempt.
    server.UltimoControllo = WDataOraOffset::LocaleDaUtc(adesso);
    try {
      auto client = ConnettiNewsAsync(server, st);
      for (auto& g : server.Gruppi) {
        totale += ScaricaGruppoAsync(*client, g, st);
        UnisciNews(server);  // a refresh cut short keeps the marks of the groups done
      }
      client->QuitAsync(st);
    } catch (const WErrore& e) {
      // A failure that is not of the network ends the whole refresh, the remaining servers
      // included. The marks are merged first because ScaricaGruppoAsync has already moved them for
      // articles on disk, and the event is raised for what was counted.
      if (!vpn::DiRete(e)) {
        UnisciNews(server);
        if (totale > 0) postaCambiata_.Solleva();
        throw;
      }
      // The failure belongs to the server, so it is shown on all its groups, also those finished
      // in this pass. Their marks are not touched, and the loop goes on to the next server.
      for (auto& g : server.Gruppi) g.Problema = vpn::Irraggiungibile(server.Host, e);
      forseNuovi = true;  // a group cut short may have stored articles before the failure
      WLog::Log("news " + server.Host + ": " + e.NomeTipo());
    } catch (...) {
      UnisciNews(server);
      if (totale > 0) postaCambiata_.Solleva();
      throw;
    }
    UnisciNews(server);
  }
  if (totale > 0 || forseNuovi) postaCambiata_.Solleva();
  return totale;
}

// Hands the download a callback that gathers articles into batches and writes them to the folder,
// then sets the mark from what reached the disk. Returns the number written, placeholders for
// oversized articles included and duplicates excluded. The mark is updated on failures too, so the
// caller should merge `gruppo` even when this throws.
int32_t VelPostaNews::ScaricaGruppoAsync(WNntpClient& client, VelGruppoNews& gruppo, std::stop_token st) {
  if (!WNntpClient::NomeGruppoValido(gruppo.Nome)) {
    // A name from a damaged or hand-edited file: never sent, never a folder.
    gruppo.Problema = Testi::F(Testi::NewsGruppoInesistente(), gruppo.Nome);
    return 0;
  }
  const std::vector<std::string> livelli{gruppo.Nome};
  const int64_t primaDi = gruppo.Ultimo;
  // How far the download has got, kept apart from gruppo.Ultimo because it can run ahead of the
  // articles still waiting in the batch.
  int64_t visto = primaDi;
  int contati = 0;
  // The Message-IDs already in the folder, read when the first article comes: a refresh cut short
  // before its mark was saved asks again for articles it stored, and they are not stored twice.
  std::optional<std::unordered_set<std::string>> presenti;
  // Articles are written in batches with one sync of the folder each; the mark never passes an
  // article that is not on disk.
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> lotto;
  std::optional<int64_t> mancaDa;  // the first article of a batch whose write failed
  auto scrivi = [&] {
    if (lotto.empty()) return;
    // The views in `da` point into these bytes, so the batch must live until SalvaLotto returns.
    // Moving it out also leaves `lotto` empty if the write throws, and the same articles are not
    // tried a second time.
    auto batch = std::move(lotto);
    lotto.clear();
    std::vector<WMailDaSalvare> da(batch.size());
    for (size_t i = 0; i < batch.size(); ++i)
      da[i].Byte = std::string_view(reinterpret_cast<const char*>(batch[i].second.data()), batch[i].second.size());
    try {
      archivio_.SalvaLotto(vpn::kRadice, livelli, da, true);
    } catch (...) {
      mancaDa = batch.front().first;
      throw;
    }
    // Counted only after the write has succeeded.
    contati += static_cast<int>(batch.size());
  };
  // Brings the mark to the last number known to be stored. With an old mark of 100, a download at
  // 250 and a failed batch starting at 201, the mark becomes 200 and the next refresh asks again
  // from 201. If the old mark was 5000 and the download ended at 40, the group was renumbered and
  // the mark goes down to 40.
  auto segna = [&] {
    // Below the first article not on disk.
    int64_t fino = visto;
    if (mancaDa)
      fino = *mancaDa - 1;
    else if (!lotto.empty())
      fino = lotto.front().first - 1;
    // A mark that went down: the server numbered the group anew, and the mark follows it.
    gruppo.Ultimo = visto < primaDi ? fino : std::max(gruppo.Ultimo, fino);
  };
  // What came before a failure is written, unless writing is what failed.
  auto salvaResto = [&] {
    if (mancaDa) return;
    // A second error here is swallowed so that the first one reaches the caller; scrivi has
    // already recorded the failed batch in mancaDa, which holds the mark back.
    try {
      scrivi();
    } catch (...) {
    }
  };
  auto salva = [&](int64_t numero, std::vector<uint8_t>&& articolo) {
    const std::string_view byte(reinterpret_cast<const char*>(articolo.data()), articolo.size());
    if (!presenti) {
      presenti.emplace();
      const std::string cartella = CartellaGruppo(gruppo.Nome);
      for (const auto& r : archivio_.Tabella().Dove([&](const WMailRecord& x) { return x.Cartella == cartella; }))
        if (!r.MessageId.empty()) presenti->insert(r.MessageId);
    }
    const auto id = WMailMessage::AnalizzaIntestazioni(byte).MessageId;
    // The insert both tests and records, so it also catches an article repeated within this
    // download. Articles without a Message-ID cannot be compared and are always stored.
    if (id && !presenti->insert(*id).second) return;
    lotto.emplace_back(numero, std::move(articolo));
    // With 250 new articles, two batches are written here, at 100 and 200, and the last 50 by the
    // scrivi call after the download.
    if (lotto.size() == vpn::kLotto) scrivi();
  };
  try {
    (void)WNntpScarico::ScaricaGruppo(
        client, gruppo.Nome, visto, salva, st, [&](int64_t numero, const WNntpArticoloTroppoGrande& articolo) {
          // Seen, and shown in the folder as that article with its problem; the group goes on.
          WLog::Log("news " + gruppo.Nome + ": " + articolo.Messaggio() + ", saltato");
          salva(numero, vpn::AlPostoDi(articolo, numero, client.ArticoloMassimo));
        });
    scrivi();
  } catch (const WNntpException& e) {
    salvaResto();
    segna();
    // 411 is the NNTP reply for a group that does not exist. It concerns this group alone, so it
    // becomes its problem and the refresh goes on; other replies are rethrown and end the work on
    // this server.
    if (e.Codice() != 411) throw;
    gruppo.Problema = Testi::F(Testi::NewsGruppoInesistente(), gruppo.Nome);
    return contati;
  } catch (...) {
    salvaResto();
    segna();
    throw;
  }
  segna();
  gruppo.Problema.reset();
  return contati;
}

std::optional<std::string> VelPostaNews::GruppiDi(const WMimeHeaders& intestazioni, const std::string& cartella) {
  if (cartella.size() < 5 || !WAscii::Uguali(std::string_view(cartella).substr(0, 5), "News/")) return std::nullopt;
  // The article's own headers come first, since a followup may be directed elsewhere; the group
  // that owns the folder is used only when they give nothing.
  if (auto g = WNntpScarico::GruppiRisposta(intestazioni.Valore("Followup-To"), intestazioni.Valore("Newsgroups")))
    return g;
  if (auto p = GruppoDi(cartella)) return p->second;
  return std::nullopt;
}

std::optional<std::string> VelPostaNews::GruppiDi(int32_t id) {
  auto record = archivio_.Tabella().Trova(id);
  if (!record) return std::nullopt;
  const std::string& cartella = record->Cartella;
  if (cartella.size() < 5 || !WAscii::Uguali(std::string_view(cartella).substr(0, 5), "News/")) return std::nullopt;
  try {
    // Reads at most 256 KiB, enough for the headers without loading the attachments.
    const std::string blocco = archivio_.LeggiIntestazioni(id, 256 * 1024);
    return GruppiDi(WMimeHeaders::Analizza(blocco), cartella);
  } catch (const WErrore& e) {
    // An unreadable or missing message still gets an answer from its folder; other errors go up.
    if (e.Tipo() != WTipoErrore::IO && e.Tipo() != WTipoErrore::NonTrovato) throw;
  }
  if (auto p = GruppoDi(cartella)) return p->second;
  return std::nullopt;
}

void VelPostaNews::DimenticaGruppi() {
  std::lock_guard l(newsM_);
  for (auto& s : ServerNews()) s.Gruppi.clear();
  SalvaNews();
}

// Takes the ordinary mail reply and turns it into an article: recipients and account are cleared,
// the groups take their place, and the signature is removed from the text. Newsgroups is left
// empty when the message has no groups.
VelBozza VelPostaNews::RispondiAlGruppo(int32_t id) {
  VelBozza b = vicini_.Risposta(id);
  b.A.clear();
  b.Cc.clear();
  b.Newsgroups = GruppiDi(id).value_or("");
  b.AccountId.clear();
  // Articles carry no mail signature: only the server's name and address sign them.
  std::optional<std::string> cartella;
  if (auto r = archivio_.Tabella().Trova(id)) cartella = r->Cartella;
  const std::string firma = vicini_.BloccoFirmaPer(cartella);
  // This test is needed: an empty text is found at every position, so the loop below would erase
  // nothing and never end.
  if (!firma.empty()) {
    for (size_t p = b.Testo.find(firma); p != std::string::npos; p = b.Testo.find(firma, p))
      b.Testo.erase(p, firma.size());
  }
  b.Firma = false;
  return b;
}

// The match on the group name is exact. A draft to "it.test, it.comp" goes through the first
// server in the list that has "it.test"; the groups after the first do not count. Only an empty
// list gives nothing.
std::optional<VelServerNews> VelPostaNews::ServerPer(const std::string& newsgroups) {
  const std::string primo = vpn::PrimoGruppo(newsgroups);
  std::lock_guard l(newsM_);
  const auto& lista = ServerNews();
  for (const auto& s : lista)
    for (const auto& g : s.Gruppi)
      if (g.Nome == primo) return s;
  if (lista.empty()) return std::nullopt;
  return lista.front();
}

// Returns the first obstacle found, or nothing when the draft can be posted: no server, then no
// sender address, then a subject that is empty or only spaces.
std::optional<std::string> VelPostaNews::ControllaNews(const VelBozza& bozza) {
  auto server = ServerPer(bozza.Newsgroups);
  if (!server)
    return WTranslate::T("NewsNessunServer", "Per scrivere nei gruppi serve un server: Strumenti → Newsgroup.");
  if (server->Email.empty())
    return WTranslate::T("NewsSenzaIndirizzo",
                         "Scrivi nome e indirizzo con cui firmare gli articoli: Strumenti → Newsgroup.");
  if (WAscii::Rifila(bozza.Oggetto).empty())
    return WTranslate::T("NewsSenzaOggetto", "Negli articoli l'oggetto è obbligatorio.");
  return std::nullopt;
}

VelRisultatoInvio VelPostaNews::ScriviNelGruppoAsync(VelBozza& bozza, std::stop_token st) {
  auto errore = [](std::string testo) {
    return VelRisultatoInvio{VelEsitoInvio::Errore, std::move(testo), std::nullopt, std::nullopt};
  };
  if (auto problema = ControllaNews(bozza)) return errore(*problema);
  const VelServerNews server = *ServerPer(bozza.Newsgroups);
  const auto chiocciola = server.Email.find('@');
  const std::string dominio = chiocciola == std::string::npos ? server.Host : server.Email.substr(chiocciola + 1);
  WMailComposer c;
  c.Da = WMailAddress{server.Nome, server.Email};
  c.Oggetto = bozza.Oggetto;
  c.Testo = bozza.Testo;
  c.InRispostaA = bozza.InRispostaA;
  c.Riferimenti = bozza.Riferimenti;
  c.Newsgroups = vpn::SenzaSpazi(bozza.Newsgroups);
  c.MessageId = "<" + WCasuale::Esadecimale(16) + "@" + dominio + ">";
  for (const auto& f : bozza.FileAllegati) {
    WMailAllegatoUscita a;
    a.Nome = std::filesystem::path(f).filename().string();
    a.TipoMedia = vicini_.TipoMedia(f);
    // The attachments are read before connecting, so a missing file stops the posting with nothing
    // sent.
    auto byte = WFileAtomico::LeggiByte(f);
    if (!byte) return errore(Testi::F(WTranslate::T("AllegatoNonTrovato", "Allegato non trovato: {0}"), f));
    a.Dati.assign(byte->begin(), byte->end());
    c.Allegati.push_back(std::move(a));
  }
  const std::string articolo = c.Componi();
  try {
    auto client = ConnettiNewsAsync(server, st);
    if (!client->PuoScrivere()) {
      client->Dispose();
      return errore(Testi::F(WTranslate::T("NewsSoloLettura", "Il server {0} non accetta articoli (solo lettura)."),
                             server.Host));
    }
    client->ScriviAsync(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(articolo.data()), articolo.size()),
                        st);
    client->QuitAsync(st);
  } catch (const WNntpException& e) {
    return errore(Testi::F(Testi::NewsArticoloRifiutato(), e.Messaggio()));
  } catch (const WErrore& e) {
    if (!vpn::DiRete(e)) throw;
    return errore(vpn::Irraggiungibile(server.Host, e));
  }
  WLog::Log("articolo mandato a " + bozza.Newsgroups + " su " + server.Host);
  // Reached only after the posting succeeded; the error paths return earlier and leave the draft
  // to the caller.
  vicini_.Pubblicata(bozza);
  return {VelEsitoInvio::Inviato, WTranslate::T("NewsArticoloMandato", "Articolo mandato al gruppo."), std::nullopt,
          std::nullopt};
}
