// Newsgroups in the engine without a server: the groups a reply goes to, the reply draft, the
// checks before posting, the server that posts, a damaged "news.json", hostile group names, and
// subscriptions that go with their folders.
#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WFileAtomico.h"
#include "groupware/news/WNntpClient.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/ServerFinto.h"
#include "mail/archive/WMailTable.h"

namespace velpostanews_test {

using velpostaprova::Profilo;

// Two servers: the first without groups, the second subscribed to local.prova and local.altro.
constexpr const char* kNews = R"([
  {"Id": "aaaaaaaaaaaa", "Host": "primo.esempio.test", "Porta": 119, "Sicurezza": "Nessuna", "Utente": "",
   "Nome": "Anna", "Email": "anna@esempio.test", "Gruppi": [], "UltimoControllo": null},
  {"Id": "bbbbbbbbbbbb", "Host": "secondo.esempio.test", "Porta": 119, "Sicurezza": "Nessuna", "Utente": "",
   "Nome": "Anna", "Email": "", "Gruppi": [{"Nome": "local.prova", "Ultimo": 7, "Problema": null},
   {"Nome": "local.altro", "Ultimo": 0, "Problema": null}], "UltimoControllo": null}
])";

std::unique_ptr<VelPosta> ApriConNews(Profilo& p, const std::string& news) {
  std::filesystem::create_directories(p.Archivio() / ".wmail");
  WFileAtomico::ScriviTesto(p.Archivio() / ".wmail" / "news.json", news);
  return p.Apri();
}

std::string Articolo(const std::string& intestazioni) {
  return "From: Bruno <bruno@esempio.test>\r\nSubject: Domanda\r\nMessage-ID: <a1@esempio.test>\r\n"
         "Date: Mon, 1 Jun 2026 10:00:00 +0200\r\n" +
         intestazioni + "\r\nTesto dell'articolo\r\n";
}

TEST(VelPostaNewsRisposte, GroupsAReplyGoesTo) {
  Profilo p;
  auto posta = ApriConNews(p, kNews);
  struct Caso {
    const char* cartella;
    std::string intestazioni;
    std::optional<std::string> attesi;
  };
  const std::vector<Caso> casi{
      {"local.prova", "Followup-To: poster\r\nNewsgroups: local.prova, local.altro\r\n", "local.prova,local.altro"},
      {"local.prova", "Followup-To:  local.altro , local.prova \r\nNewsgroups: local.prova\r\n",
       "local.altro,local.prova"},
      {"local.prova", "Followup-To: POSTER\r\n", "local.prova"},  // the group that owns the folder
      {"local.prova", "", "local.prova"},
      {"local.sconosciuto", "Followup-To: poster\r\n", std::nullopt},
  };
  for (const auto& c : casi) {
    auto r = posta->Archivio().Salva("News", {c.cartella}, Articolo(c.intestazioni), 0, WMailFlags::Nessuno, true);
    EXPECT_EQ(posta->GruppiDi(r.Id), c.attesi) << c.intestazioni;
  }
  // Outside "News" a message has no groups, whatever its headers say.
  auto fuori = posta->Archivio().Salva("Locale", {"Posta"}, Articolo("Newsgroups: local.prova\r\n"), 0,
                                       WMailFlags::Nessuno, true);
  EXPECT_EQ(posta->GruppiDi(fuori.Id), std::nullopt);
  EXPECT_EQ(posta->GruppiDi(99999), std::nullopt);
}

TEST(VelPostaNewsRisposte, ReplyDraftGoesToTheGroupsOnly) {
  Profilo p;
  auto posta = ApriConNews(p, kNews);
  auto r = posta->Archivio().Salva("News", {"local.prova"},
                                   Articolo("Followup-To: poster\r\nNewsgroups: local.prova,local.altro\r\n"), 0,
                                   WMailFlags::Nessuno, true);
  VelBozza b = posta->RispondiAlGruppo(r.Id);
  EXPECT_EQ(b.Newsgroups, "local.prova,local.altro");
  EXPECT_EQ(b.A, "");
  EXPECT_EQ(b.Cc, "");
  EXPECT_EQ(b.AccountId, "");
  EXPECT_EQ(b.Oggetto, "Re: Domanda");
  EXPECT_EQ(b.InRispostaA, std::optional<std::string>("a1@esempio.test"));
  EXPECT_EQ(b.Risposta, std::optional<int32_t>(r.Id));
}

TEST(VelPostaNewsInvio, ChecksBeforePosting) {
  {
    Profilo p;
    auto posta = p.Apri();
    VelBozza b;
    b.Newsgroups = "local.prova";
    b.Oggetto = "Ciao";
    EXPECT_EQ(posta->ControllaNews(b),
              std::optional<std::string>("Per scrivere nei gruppi serve un server: Strumenti → Newsgroup."));
    // The send path hands news drafts to the newsgroup code, which refuses them the same way.
    const VelRisultatoInvio r = posta->InviaAsync(b, {});
    EXPECT_EQ(r.Esito, VelEsitoInvio::Errore);
    EXPECT_EQ(r.Messaggio, "Per scrivere nei gruppi serve un server: Strumenti → Newsgroup.");
  }
  Profilo p;
  auto posta = ApriConNews(p, kNews);
  struct Caso {
    std::string gruppi, oggetto;
    std::optional<std::string> atteso;
  };
  const std::vector<Caso> casi{
      // local.altro is served by the second server, which has no address to sign with.
      {"local.altro, local.prova", "Ciao",
       "Scrivi nome e indirizzo con cui firmare gli articoli: Strumenti → Newsgroup."},
      {"alt.altrove", "  ", "Negli articoli l'oggetto è obbligatorio."},
      {"alt.altrove", "Ciao", std::nullopt},
  };
  for (const auto& c : casi) {
    VelBozza b;
    b.Newsgroups = c.gruppi;
    b.Oggetto = c.oggetto;
    EXPECT_EQ(posta->ControllaNews(b), c.atteso) << c.gruppi;
  }
  EXPECT_EQ(posta->ServerPer(" , local.altro,local.prova")->Id, "bbbbbbbbbbbb");
  EXPECT_EQ(posta->ServerPer("alt.altrove")->Id, "aaaaaaaaaaaa");
}

TEST(VelPostaNewsFile, DamagedListStartsEmptyAndIsReplacedOnSave) {
  Profilo p;
  velprova::RegistroCatturato log;
  auto posta = ApriConNews(p, "[{\"Id\": \"x\", \"Gruppi\": [");
  EXPECT_TRUE(posta->ServerDiNews().empty());
  EXPECT_TRUE(log.Attendi("news.json illeggibile: si riparte vuoti ("));
  // The damaged file stays until a change replaces it.
  EXPECT_EQ(*WFileAtomico::LeggiByte(posta->FileNews()), "[{\"Id\": \"x\", \"Gruppi\": [");
  posta->DimenticaGruppi();
  EXPECT_EQ(*WFileAtomico::LeggiByte(posta->FileNews()), "[]");
}

TEST(VelPostaNewsNomi, HostileGroupNamesNeverBecomePaths) {
  Profilo p;
  auto posta = ApriConNews(p, kNews);
  for (const char* nome : {"..", "../../fuori", "a/b", "local..prova", "", ".nascosto", "con\nriga", "a\\b"}) {
    EXPECT_THROW(posta->IscrivitiAsync("bbbbbbbbbbbb", nome, {}), WArgomentoNonValido) << nome;
    EXPECT_THROW((void)posta->CartellaGruppo(nome), WArgomentoNonValido) << nome;
  }
  EXPECT_FALSE(std::filesystem::exists(p.Archivio().parent_path() / "fuori"));
  EXPECT_FALSE(std::filesystem::exists(p.Archivio() / "News"));
  EXPECT_EQ(posta->ServerDiNews().at(1).Gruppi.size(), 2u);
  EXPECT_THROW(posta->IscrivitiAsync("nessuno", "local.prova", {}), WNonTrovato);
  // A group whose name came from a damaged file is never asked for and never made a folder.
  Profilo q;
  auto altra = ApriConNews(q, R"([{"Id": "cccccccccccc", "Host": "127.0.0.1", "Porta": 1, "Sicurezza": "Nessuna",
    "Gruppi": [{"Nome": "../../fuori", "Ultimo": 0, "Problema": null}]}])");
  WNntpClient scollegato;
  VelGruppoNews g;
  g.Nome = "../../fuori";
  EXPECT_EQ(altra->ScaricaGruppoAsync(scollegato, g, {}), 0);
  EXPECT_EQ(g.Problema, std::optional<std::string>("Il gruppo ../../fuori non esiste più sul server."));
  EXPECT_FALSE(std::filesystem::exists(q.Archivio().parent_path() / "fuori"));
}

TEST(VelPostaNewsIscrizioni, UnsubscribingAndRemovingTheArchive) {
  Profilo p;
  auto posta = ApriConNews(p, kNews);
  for (int i = 0; i < 2; ++i)
    posta->Archivio().Salva("News", {"local.prova"}, Articolo(""), 0, WMailFlags::Nessuno, true);
  auto prova = posta->CartellaGruppo("local.prova");
  EXPECT_EQ(posta->GruppoDi(prova),
            (std::optional<std::pair<std::string, std::string>>{{"bbbbbbbbbbbb", "local.prova"}}));
  EXPECT_EQ(posta->Disiscriviti("local.prova"), 2);
  EXPECT_FALSE(std::filesystem::exists(posta->Archivio().PercorsoAssoluto(prova)));
  const auto dopo = posta->ServerDiNews();
  ASSERT_EQ(dopo.at(1).Gruppi.size(), 1u);
  EXPECT_EQ(dopo.at(1).Gruppi[0].Nome, "local.altro");
  // Removing the whole "News" archive forgets every subscription but keeps the servers.
  (void)posta->CartellaGruppo("local.altro");
  EXPECT_EQ(posta->RimuoviArchivioLocaleAsync("News", {}), 0);
  const auto vuote = posta->ServerDiNews();
  ASSERT_EQ(vuote.size(), 2u);
  EXPECT_TRUE(vuote[1].Gruppi.empty());
  EXPECT_EQ(VelListeMotore::CaricaNews(posta->FileNews()), vuote);
}

TEST(VelPostaNewsServer, RemovingAServerTakesItsPasswordAndFolders) {
  Profilo p;
  p.segreti.Salva("news-bbbbbbbbbbbb", "segreta");
  p.segreti.Salva("news-aaaaaaaaaaaa", "altra");
  auto posta = ApriConNews(p, kNews);
  posta->Archivio().Salva("News", {"local.altro"}, Articolo(""), 0, WMailFlags::Nessuno, true);
  const auto altro = posta->CartellaGruppo("local.altro");
  posta->TogliServerNews("bbbbbbbbbbbb");
  posta->TogliServerNews("assente");
  EXPECT_FALSE(p.segreti.Leggi("news-bbbbbbbbbbbb"));
  EXPECT_TRUE(p.segreti.Leggi("news-aaaaaaaaaaaa"));
  EXPECT_FALSE(std::filesystem::exists(posta->Archivio().PercorsoAssoluto(altro)));
  ASSERT_EQ(posta->ServerDiNews().size(), 1u);
  EXPECT_EQ(posta->ServerDiNews()[0].Id, "aaaaaaaaaaaa");
}

// A disk that fails in the middle of a download: the articles written stay, the mark stays below
// the first one missing, and the next refresh stores the rest without repeating any.
TEST(VelPostaNewsScarico, WriteFailureKeepsTheMarkBelowWhatIsMissing) {
  velpeer::ServerFinto server([](velpeer::Canale& c) {
    c.Invia("200 ok\r\n");
    (void)c.LeggiRiga();
    c.Invia("211 5 1 5 local.prova\r\n");
    while (auto r = c.LeggiRiga()) {
      if (r->rfind("ARTICLE ", 0) != 0) return;
      const std::string n = r->substr(8);
      c.Invia("220 " + n + " ok\r\nMessage-ID: <" + n + "@esempio.test>\r\nSubject: Articolo " + n +
              "\r\n\r\ncorpo\r\n.\r\n");
    }
  });
  Profilo p;
  auto posta = p.Apri();
  int scritti = 0;
  posta->Archivio().DopoScrittura = [&](const std::filesystem::path&) {
    if (++scritti == 3) throw WErroreIO("disco pieno");
  };
  VelGruppoNews g;
  g.Nome = "local.prova";
  {
    WNntpClient c;
    c.ConnettiAsync("127.0.0.1", server.Porta(), WImapSicurezza::Nessuna, {});
    EXPECT_THROW(posta->ScaricaGruppoAsync(c, g, {}), WErroreIO);
  }
  const std::string cartella = posta->CartellaGruppo("local.prova");
  auto quanti = [&] {
    return posta->Archivio().Tabella().Dove([&](const WMailRecord& r) { return r.Cartella == cartella; }).size();
  };
  // The hook fails once the third file is complete: three are kept, and the mark stays below the
  // batch that failed.
  EXPECT_EQ(quanti(), 3u);
  EXPECT_EQ(g.Ultimo, 0);
  posta->Archivio().DopoScrittura = nullptr;
  WNntpClient c;
  c.ConnettiAsync("127.0.0.1", server.Porta(), WImapSicurezza::Nessuna, {});
  EXPECT_EQ(posta->ScaricaGruppoAsync(c, g, {}), 2);
  EXPECT_EQ(g.Ultimo, 5);
  EXPECT_EQ(quanti(), 5u);
  EXPECT_EQ(g.Problema, std::nullopt);
}

// An article above the 64 MiB limit in the middle of a group: read past and counted as seen, kept
// in the folder as that article (its subject and Message-ID) with the reason its content is
// missing, and the articles after it arrive in the same refresh; later refreshes go on normally.
TEST(VelPostaNewsScarico, ArticoloOltreIlLimiteSaltatoComeVisto) {
  const size_t limite = WNntpClient().ArticoloMassimo;
  std::string grande;
  {
    const std::string riga = std::string(998, 'x') + "\r\n";
    grande.reserve(limite + 4 * riga.size());
    while (grande.size() <= limite + riga.size()) grande += riga;
  }
  int ultimo = 3;
  velpeer::ServerFinto server([&](velpeer::Canale& c) {
    c.Invia("200 ok\r\n");
    while (auto r = c.LeggiRiga()) {
      if (r->rfind("GROUP ", 0) == 0) {
        c.Invia("211 " + std::to_string(ultimo) + " 1 " + std::to_string(ultimo) + " local.prova\r\n");
        continue;
      }
      if (r->rfind("ARTICLE ", 0) != 0) return;
      const std::string n = r->substr(8);
      c.Invia("220 " + n + " ok\r\nMessage-ID: <" + n + "@esempio.test>\r\nSubject: Articolo " + n +
              "\r\nFrom: a@esempio.test\r\nX-Altro: via\r\n\r\n" + (n == "2" ? grande : std::string("corpo\r\n")) +
              ".\r\n");
    }
  });
  Profilo p;
  auto posta = p.Apri();
  VelGruppoNews g;
  g.Nome = "local.prova";
  const std::string cartella = posta->CartellaGruppo("local.prova");
  auto record = [&] {
    auto r = posta->Archivio().Tabella().Dove([&](const WMailRecord& x) { return x.Cartella == cartella; });
    std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
    return r;
  };
  {
    WNntpClient c;
    c.ConnettiAsync("127.0.0.1", server.Porta(), WImapSicurezza::Nessuna, {});
    EXPECT_EQ(posta->ScaricaGruppoAsync(c, g, {}), 3);
  }
  EXPECT_EQ(g.Ultimo, 3);
  EXPECT_EQ(g.Problema, std::nullopt);
  auto r = record();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].Oggetto, "Articolo 2");
  EXPECT_EQ(r[1].MessageId, "2@esempio.test");
  const std::string testo = posta->Archivio().Leggi(r[1].Id);
  EXPECT_LT(testo.size(), 4096u);
  EXPECT_EQ(testo.find("X-Altro"), std::string::npos);
  EXPECT_NE(testo.find("From: a@esempio.test\r\n"), std::string::npos);
  EXPECT_NE(testo.find("\r\n\r\nL'articolo 2 (65 MB) supera il limite di 64 MB e non è stato scaricato.\r\n"),
            std::string::npos)
      << testo;
  EXPECT_EQ(r[2].Oggetto, "Articolo 3");
  // The next refreshes ask only for what is new.
  ultimo = 4;
  for (int giro = 0; giro < 2; ++giro) {
    WNntpClient c;
    c.ConnettiAsync("127.0.0.1", server.Porta(), WImapSicurezza::Nessuna, {});
    EXPECT_EQ(posta->ScaricaGruppoAsync(c, g, {}), giro == 0 ? 1 : 0);
    EXPECT_EQ(g.Problema, std::nullopt);
  }
  EXPECT_EQ(g.Ultimo, 4);
  EXPECT_EQ(record().size(), 4u);
}

}  // namespace velpostanews_test
