// Newsgroups in the engine against INN on loopback: saving a server (sign-in, failed tests, the
// protocol log), the article window over real numbers, missing articles, the 15-minute rhythm,
// posting and replying, read-only servers, vanished groups and unreachable servers.
#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WFileAtomico.h"
#include "groupware/news/WNntpClient.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMimeHeaders.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Inn.h"
#include "tests/support/VelTest.h"

namespace velpostanews_peer_test {

using velpeer::InnProva;
using velpostaprova::Profilo;

// One INN for the whole program: starting it takes a while.
class VelPostaNewsInn : public ::testing::Test {
 protected:
  // local.altro starts with 1250 articles and a hole at 1200. The hole lies inside the newest 200
  // (1051 to 1250), so a first download has to step over it.
  static void SetUpTestSuite() {
    inn_.Avvia(0, [](InnProva& inn) {
      inn.Pubblica("local.altro", 1250);
      inn.TogliArticolo("local.altro", 1200);
    });
  }
  static void TearDownTestSuite() { inn_.Ferma(); }
  void SetUp() override {
    VEL_RICHIEDI_INN(inn_);
  }

  // Host, name and address are fixed; the caller picks the port and the id, and sets Utente only
  // when the test signs in. The name and address return later as the From line and the Message-ID
  // domain of posted articles.
  static VelServerNews Server(int porta, const std::string& id) {
    VelServerNews s;
    s.Id = id;
    s.Host = "127.0.0.1";
    s.Porta = porta;
    s.Sicurezza = VelSicurezzaNews::Nessuna;
    s.Nome = "Anna Rossi";
    s.Email = "anna@esempio.test";
    return s;
  }
  // Counts table records, so an article stored twice counts twice and shows up as a wrong total.
  static int InCartella(VelPosta& posta, const std::string& cartella) {
    return static_cast<int>(
        posta.Archivio().Tabella().Dove([&](const WMailRecord& r) { return r.Cartella == cartella; }).size());
  }
  // Gives one entry per record, duplicates included. Callers search it instead of relying on its
  // order.
  static std::vector<std::string> Oggetti(VelPosta& posta, const std::string& cartella) {
    std::vector<std::string> v;
    for (const auto& r : posta.Archivio().Tabella().Dove([&](const WMailRecord& x) { return x.Cartella == cartella; }))
      v.push_back(r.Oggetto);
    return v;
  }

  static velpeer::InnDelProgramma inn_;
};
// The server is shared by the tests of this suite and articles stay on it from one test to the
// next, so tests read the last number from INN or compare with a count taken earlier.
velpeer::InnDelProgramma VelPostaNewsInn::inn_;

TEST_F(VelPostaNewsInn, SavingAServerTestsItFirstAndLeavesNoPasswordBehind) {
  Profilo p;
  velprova::RegistroCatturato log;
  auto posta = p.Apri();
  // Turned on before the first save, so that the refused sign-in below is covered by the log
  // checks at the end as well.
  posta->RegistroProtocolli = true;
  struct Caso {
    int porta;
    std::string utente;
    std::optional<std::string> password;
  };
  veltest::CartellaTemporanea vuota;
  // Two ways to fail: a server that answers but refuses the password, and a port where nothing
  // listens. Both must end in the same kind of message and leave no server saved.
  const std::vector<Caso> rifiutati{
      {inn_->PortaAccesso(), InnProva::kUtente, "sbagliata-di-prova"},
      {velpeer::PortaLibera(), "", std::nullopt},
  };
  for (const auto& c : rifiutati) {
    VelServerNews s = Server(c.porta, "aaaaaaaaaaaa");
    s.Utente = c.utente;
    const auto testo = posta->SalvaServerNewsAsync(s, c.password, {});
    ASSERT_TRUE(testo) << c.porta;
    // rfind with position 0 is a prefix test. Only the fixed opening is compared, because the
    // words after it depend on the cause.
    EXPECT_EQ(testo->rfind("Il server dei newsgroup 127.0.0.1 non risponde o rifiuta l'accesso: ", 0), 0u) << *testo;
    EXPECT_TRUE(posta->ServerDiNews().empty());
    EXPECT_FALSE(p.segreti.Leggi("news-aaaaaaaaaaaa")) << "a refused password stays stored";
  }
  VelServerNews s = Server(inn_->PortaAccesso(), "aaaaaaaaaaaa");
  s.Utente = InnProva::kUtente;
  ASSERT_EQ(posta->SalvaServerNewsAsync(s, std::string(InnProva::kPassword), {}), std::nullopt);
  EXPECT_EQ(p.segreti.Leggi("news-aaaaaaaaaaaa"), std::optional<std::string>(InnProva::kPassword));
  ASSERT_EQ(posta->IscrivitiAsync("aaaaaaaaaaaa", "local.prova", {}), 0);  // an empty group
  // An edit of the port keeps the subscriptions; a wrong password now keeps the good one stored.
  VelServerNews modificato = Server(inn_->Porta(), "aaaaaaaaaaaa");
  // The edited entry carries no groups, so the subscription found further down can only come from
  // the list already saved. No password is passed either, and the stored one must survive that.
  EXPECT_EQ(posta->SalvaServerNewsAsync(modificato, std::nullopt, {}), std::nullopt);
  // The same entry now goes to the port that wants a sign-in, with a wrong password. Being
  // refused, it must change neither the stored password nor the saved server.
  modificato.Porta = inn_->PortaAccesso();
  modificato.Utente = InnProva::kUtente;
  EXPECT_TRUE(posta->SalvaServerNewsAsync(modificato, std::string("sbagliata"), {}));
  EXPECT_EQ(p.segreti.Leggi("news-aaaaaaaaaaaa"), std::optional<std::string>(InnProva::kPassword));
  const auto lista = posta->ServerDiNews();
  ASSERT_EQ(lista.size(), 1u);
  // The port is the one from the last accepted edit, not the one just refused.
  EXPECT_EQ(lista[0].Porta, inn_->Porta());
  ASSERT_EQ(lista[0].Gruppi.size(), 1u);
  EXPECT_EQ(lista[0].Gruppi[0].Nome, "local.prova");
  // Reads the file back and compares it with the list in memory, so a change applied to only one
  // of them is caught.
  EXPECT_EQ(VelListeMotore::CaricaNews(posta->FileNews()), lista);
  // The protocol log shows the exchange but never a password.
  const auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, "NNTP 127.0.0.1 C: AUTHINFO PASS ***"));
  for (const auto& r : righe) {
    EXPECT_EQ(r.find(InnProva::kPassword), std::string::npos) << r;
    // This also covers "sbagliata-di-prova" from the first refused case, since the shorter word is
    // contained in it.
    EXPECT_EQ(r.find("sbagliata"), std::string::npos) << r;
  }
}

TEST_F(VelPostaNewsInn, SearchingGroups) {
  Profilo p;
  auto posta = p.Apri();
  ASSERT_EQ(posta->SalvaServerNewsAsync(Server(inn_->Porta(), "bbbbbbbbbbbb"), std::nullopt, {}), std::nullopt);
  auto nomi = [&](const std::string& filtro) {
    std::vector<std::string> v;
    for (const auto& g : posta->CercaGruppiAsync("bbbbbbbbbbbb", filtro, {})) v.push_back(g.Nome);
    return v;
  };
  // Blanks around the filter do not count, and a plain word matches inside the name: "altr" finds
  // local.altro.
  EXPECT_EQ(nomi(" altr "), (std::vector<std::string>{"local.altro"}));
  // The question mark stands for one character, so local.?ola finds local.sola.
  EXPECT_EQ(nomi("local.?ola"), (std::vector<std::string>{"local.sola"}));
  const auto tutti = nomi("");
  EXPECT_TRUE(std::is_sorted(tutti.begin(), tutti.end()));
  EXPECT_GE(tutti.size(), 4u);
  EXPECT_THROW(posta->CercaGruppiAsync("assente", "", {}), WNonTrovato);
}

TEST_F(VelPostaNewsInn, ArticleWindowMissingArticlesAndTheRhythm) {
  // The test keeps its own pointer to the clock given to the engine, and so moves time forward
  // without waiting.
  auto orologio = std::make_shared<WOrologioFinto>(WTempo::DaUnixSecondi(1'800'000'000));
  Profilo p;
  VelPosta::Opzioni o;
  o.Orologio = orologio;
  auto posta = p.Apri(std::move(o));
  ASSERT_EQ(posta->SalvaServerNewsAsync(Server(inn_->Porta(), "cccccccccccc"), std::nullopt, {}), std::nullopt);
  const long ultimo = inn_->Ultimo("local.altro");
  ASSERT_GE(ultimo, 1250);
  // The first download takes the newest 200; the missing 1200 advances the mark without a message.
  const int32_t primi = posta->IscrivitiAsync("cccccccccccc", "local.altro", {});
  const std::string cartella = posta->CartellaGruppo("local.altro");
  // The window runs from ultimo - 199 to ultimo. With 1250 it starts at 1051 and contains the
  // removed 1200, which leaves 199 articles; from 1400 on it would start at 1201 and hold all 200.
  const bool manca1200 = ultimo - 199 <= 1200;
  EXPECT_EQ(primi, manca1200 ? 199 : 200);
  EXPECT_EQ(InCartella(*posta, cartella), primi);
  const auto oggetti = Oggetti(*posta, cartella);
  // Checks both edges of the window: with ultimo at 1250, Articolo 1250 must be there and Articolo
  // 1050, the first one below the window, must not.
  EXPECT_NE(std::find(oggetti.begin(), oggetti.end(), "Articolo " + std::to_string(ultimo)), oggetti.end());
  EXPECT_EQ(std::find(oggetti.begin(), oggetti.end(), "Articolo " + std::to_string(ultimo - 200)), oggetti.end());
  EXPECT_EQ(posta->ServerDiNews()[0].Gruppi[0].Ultimo, ultimo);
  EXPECT_EQ(posta->ServerDiNews()[0].Gruppi[0].Problema, std::nullopt);
  // Ten minutes later an unforced refresh does not even connect; past fifteen it does.
  const int prima = inn_->Ultimo("local.altro");
  // The last argument numbers the subjects, not the articles: these run from Articolo 100000 to
  // Articolo 101099, so they cannot be confused with the earlier ones.
  inn_->Pubblica("local.altro", 1100, 100000);
  orologio->Avanza(std::chrono::minutes(10));
  EXPECT_EQ(posta->AggiornaNewsAsync(false, {}), 0);
  EXPECT_EQ(posta->ServerDiNews()[0].Gruppi[0].Ultimo, ultimo);
  // At most the newest 1000 of the 1100 new ones; the 100 between are never fetched.
  orologio->Avanza(std::chrono::minutes(6));
  // Sixteen minutes have now passed on the clock. Of the 1100 new articles the oldest 100 are
  // dropped, so the first one stored is Articolo 100100.
  EXPECT_EQ(posta->AggiornaNewsAsync(false, {}), 1000);
  // The mark reaches the server's last number even though some articles were skipped; otherwise
  // the forced refresh below would go back for them.
  const int64_t nuovoUltimo = prima + 1100;
  EXPECT_EQ(posta->ServerDiNews()[0].Gruppi[0].Ultimo, nuovoUltimo);
  const auto dopo = Oggetti(*posta, cartella);
  EXPECT_NE(std::find(dopo.begin(), dopo.end(), "Articolo " + std::to_string(100000 + 100)), dopo.end());
  EXPECT_EQ(std::find(dopo.begin(), dopo.end(), "Articolo " + std::to_string(100000 + 99)), dopo.end());
  EXPECT_EQ(posta->AggiornaNewsAsync(true, {}), 0);
  EXPECT_EQ(InCartella(*posta, cartella), primi + 1000);
  // Subscribing again changes nothing.
  EXPECT_EQ(posta->IscrivitiAsync("cccccccccccc", "local.altro", {}), 0);
  EXPECT_EQ(posta->ServerDiNews()[0].Gruppi.size(), 1u);
  // A refresh killed before its mark reached the file asks again for what it stored: nothing is
  // stored twice.
  const int totale = InCartella(*posta, cartella);
  const auto file = posta->FileNews();
  // The engine is closed before its file is edited, and the new one starts from the edited list.
  posta.reset();
  auto lista = VelListeMotore::CaricaNews(file);
  lista.at(0).Gruppi.at(0).Ultimo = 0;
  VelListeMotore::Salva(file, lista);
  posta = p.Apri();
  // The result counts articles newly stored, not articles asked for, so it is 0 although the mark
  // started again from 0.
  EXPECT_EQ(posta->AggiornaNewsAsync(true, {}), 0);
  EXPECT_EQ(InCartella(*posta, cartella), totale);
  EXPECT_EQ(posta->ServerDiNews()[0].Gruppi[0].Ultimo, nuovoUltimo);
}

TEST_F(VelPostaNewsInn, PostingReplyingAndReadOnlyServers) {
  Profilo p;
  auto posta = p.Apri();
  ASSERT_EQ(posta->SalvaServerNewsAsync(Server(inn_->Porta(), "dddddddddddd"), std::nullopt, {}), std::nullopt);
  ASSERT_EQ(posta->IscrivitiAsync("dddddddddddd", "local.prova", {}), 0);
  veltest::CartellaTemporanea dir;
  veltest::ScriviFile(dir / "nota.txt", "allegato\n.riga col punto\n");
  VelBozza b;
  b.Newsgroups = "local.prova, local.altro";
  b.Oggetto = "Prima domanda";
  // A line starting with a dot is doubled on the wire in NNTP, because a lone dot ends the
  // article. The attachment has such a line too.
  b.Testo = "Ciao a tutti.\n.una riga che inizia col punto\n";
  b.FileAllegati = {(dir / "nota.txt").string()};
  // Through the engine's send path, which hands news drafts to the newsgroup code.
  const VelRisultatoInvio r = posta->InviaAsync(b, {});
  ASSERT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio;
  EXPECT_EQ(r.Messaggio, "Articolo mandato al gruppo.");
  // INN may not offer a posted article at once, so the refresh is repeated for up to a minute. It
  // is forced because the fifteen-minute rhythm would hold back the repeats.
  ASSERT_TRUE(
      veltest::AttendiCondizione([&] { return posta->AggiornaNewsAsync(true, {}) > 0; }, std::chrono::seconds(60)));
  const std::string cartella = posta->CartellaGruppo("local.prova");
  auto trovati = posta->Archivio().Tabella().Dove([&](const WMailRecord& x) { return x.Cartella == cartella; });
  ASSERT_EQ(trovati.size(), 1u);
  const WMailRecord articolo = trovati[0];
  EXPECT_EQ(articolo.Oggetto, "Prima domanda");
  EXPECT_EQ(articolo.Da, "Anna Rossi <anna@esempio.test>");
  // 32 characters, the at sign and the domain of the sender's address: 32 + 1 + 12 = 45 here.
  EXPECT_EQ(articolo.MessageId.size(), 32u + 1 + std::string("esempio.test").size());
  EXPECT_TRUE(articolo.MessageId.ends_with("@esempio.test"));
  const auto testata = WMimeHeaders::Analizza(posta->Archivio().LeggiIntestazioni(articolo.Id, 65536));
  // The blank after the comma in the draft is gone in the header that was sent.
  EXPECT_EQ(testata.Valore("Newsgroups"), std::optional<std::string_view>("local.prova,local.altro"));
  EXPECT_FALSE(testata.Valore("To"));
  const std::string corpo = posta->Archivio().Leggi(articolo.Id);
  // The dot must come back single: the doubling added for the wire has been undone, and none of it
  // is left in the stored text.
  EXPECT_NE(corpo.find("\r\n.una riga che inizia col punto"), std::string::npos);
  EXPECT_EQ(corpo.find("\r\n..una riga"), std::string::npos);
  // A reply goes to the groups; posting it marks the article answered.
  VelBozza risposta = posta->RispondiAlGruppo(articolo.Id);
  EXPECT_EQ(risposta.Newsgroups, "local.prova,local.altro");
  risposta.Testo = "Risposta.\n" + risposta.Testo;
  ASSERT_EQ(posta->ScriviNelGruppoAsync(risposta, {}).Esito, VelEsitoInvio::Inviato);
  // The record is looked up again because articolo is a copy taken before the reply was posted.
  EXPECT_TRUE(HaFlag(posta->Archivio().Tabella().Trova(articolo.Id)->Flag, WMailFlags::Risposto));
  // A read-only server refuses before anything is sent.
  Profilo q;
  auto sola = q.Apri();
  VelServerNews s = Server(inn_->PortaSolaLettura(), "eeeeeeeeeeee");
  ASSERT_EQ(sola->SalvaServerNewsAsync(s, std::nullopt, {}), std::nullopt);
  VelBozza rifiutata;
  rifiutata.Newsgroups = "local.prova";
  rifiutata.Oggetto = "Non passa";
  rifiutata.Testo = "x";
  const VelRisultatoInvio no = sola->ScriviNelGruppoAsync(rifiutata, {});
  EXPECT_EQ(no.Esito, VelEsitoInvio::Errore);
  EXPECT_EQ(no.Messaggio, "Il server 127.0.0.1 non accetta articoli (solo lettura).");
  // A group the server does not carry refuses the article with the server's words.
  VelBozza ignoto;
  ignoto.Newsgroups = "local.inesistente";
  ignoto.Oggetto = "Altrove";
  ignoto.Testo = "x";
  const VelRisultatoInvio altrove = posta->ScriviNelGruppoAsync(ignoto, {});
  EXPECT_EQ(altrove.Esito, VelEsitoInvio::Errore);
  EXPECT_EQ(altrove.Messaggio.rfind("Il server non ha accettato l'articolo: ", 0), 0u) << altrove.Messaggio;
}

TEST_F(VelPostaNewsInn, VanishedGroupsAndUnreachableServers) {
  Profilo p;
  velprova::RegistroCatturato log;
  std::filesystem::create_directories(p.Archivio() / ".wmail");
  const int chiusa = velpeer::PortaLibera();
  // Written before the engine opens, so it loads this as its saved list. The first server answers
  // but has a vanished group and a name that climbs out of the archive; the second points at a
  // port where nothing listens.
  WFileAtomico::ScriviTesto(
      p.Archivio() / ".wmail" / "news.json",
      R"([{"Id": "ffffffffffff", "Host": "127.0.0.1", "Porta": )" + std::to_string(inn_->Porta()) +
          R"(, "Sicurezza": "Nessuna", "Gruppi": [{"Nome": "local.svanito", "Ultimo": 40, "Problema": null},
             {"Nome": "../../fuori", "Ultimo": 0, "Problema": null}]},
           {"Id": "gggggggggggg", "Host": "127.0.0.1", "Porta": )" +
          std::to_string(chiusa) + R"(, "Sicurezza": "Nessuna",
             "Gruppi": [{"Nome": "local.prova", "Ultimo": 3, "Problema": null}]}])");
  auto posta = p.Apri();
  // Neither the bad groups nor the dead server make the refresh throw; each problem is recorded on
  // its group.
  EXPECT_EQ(posta->AggiornaNewsAsync(true, {}), 0);
  const auto lista = posta->ServerDiNews();
  EXPECT_EQ(lista[0].Gruppi[0].Problema,
            std::optional<std::string>("Il gruppo local.svanito non esiste più sul server."));
  // A failed group keeps its mark, here 40 and below 3, so the failure does not lose its place.
  EXPECT_EQ(lista[0].Gruppi[0].Ultimo, 40);
  EXPECT_TRUE(lista[0].Gruppi[1].Problema);
  // From the "News" folder inside the archive, ../../fuori would land beside the archive, which is
  // where this looks.
  EXPECT_FALSE(std::filesystem::exists(p.Archivio().parent_path() / "fuori"));
  ASSERT_TRUE(lista[1].Gruppi[0].Problema);
  EXPECT_EQ(
      lista[1].Gruppi[0].Problema->rfind("Il server dei newsgroup 127.0.0.1 non risponde o rifiuta l'accesso: ", 0),
      0u);
  EXPECT_EQ(lista[1].Gruppi[0].Ultimo, 3);
  // A check that failed to connect still records its time.
  EXPECT_TRUE(lista[1].UltimoControllo);
  EXPECT_EQ(VelListeMotore::CaricaNews(posta->FileNews()), lista);
  EXPECT_TRUE(log.Attendi("news 127.0.0.1: "));
}

// A server that numbered a group anew (the group made again, numbers from the start): its last
// number lies far below the mark, and the new articles still come, each once.
TEST_F(VelPostaNewsInn, AGroupNumberedAnewStillBringsItsNewArticles) {
  Profilo p;
  auto posta = p.Apri();
  ASSERT_EQ(posta->SalvaServerNewsAsync(Server(inn_->Porta(), "hhhhhhhhhhhh"), std::nullopt, {}), std::nullopt);
  inn_->Pubblica("local.prova", 3, 500);
  // At least 3 rather than exactly 3, because other tests post to local.prova on the same server.
  ASSERT_GE(posta->IscrivitiAsync("hhhhhhhhhhhh", "local.prova", {}), 3);
  const std::string cartella = posta->CartellaGruppo("local.prova");
  const int prima = InCartella(*posta, cartella);
  // The mark of the old numbering, as news.json kept it.
  const auto file = posta->FileNews();
  posta.reset();
  auto lista = VelListeMotore::CaricaNews(file);
  // A mark far above the server's last number gives the same situation as a renumbered group,
  // without making the group again on INN.
  lista.at(0).Gruppi.at(0).Ultimo = 1'000'000;
  VelListeMotore::Salva(file, lista);
  posta = p.Apri();
  inn_->Pubblica("local.prova", 2, 600);
  // Exactly 2: the older articles are still on the server, and none of them may be stored or
  // counted again.
  EXPECT_EQ(posta->AggiornaNewsAsync(true, {}), 2);
  EXPECT_EQ(InCartella(*posta, cartella), prima + 2);
  const auto oggetti = Oggetti(*posta, cartella);
  EXPECT_NE(std::find(oggetti.begin(), oggetti.end(), "Articolo 601"), oggetti.end());
  // Nothing comes a second time, so recovering from the old mark does not add copies at every
  // refresh.
  EXPECT_EQ(posta->AggiornaNewsAsync(true, {}), 0);
  EXPECT_EQ(InCartella(*posta, cartella), prima + 2);
  EXPECT_EQ(posta->ServerDiNews()[0].Gruppi[0].Problema, std::nullopt);
}

}  // namespace velpostanews_peer_test
