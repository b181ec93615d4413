// A newsgroup's folder in the main window against INN on loopback (through a fault-injecting relay):
// the folder menu's entries, the forced and the periodic update with the engine's 15-minute rhythm
// under an injected clock, and an update that fails: logged, the reason on the menu entry, the
// articles kept.

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/Inn.h"
#include "tests/peers/ProxyGuasti.h"
#include "tests/ui/principale/VelPrincipaleProva.h"
#include "ui/principale/VelModelloCartelle.h"

namespace mainwindowgirinews_peer_test {

using velpeer::InnProva;
using velprincipaleprova::Attendi;
using velprincipaleprova::Profilo;

// 2026-12-17 12:00 UTC.
const int64_t kOraNews = TicksEpocaUnix + int64_t{1797508800} * TicksPerSecondo;
const char* const kGruppo = "local.prova";
const char* const kCartella = "News/local.prova";

class GiriNewsInn : public ::testing::Test {
 protected:
  // One INN for the whole program: starting it takes a while.
  static void SetUpTestSuite() {
    if (!InnProva::Disponibile()) return;
    try {
      inn_ = new InnProva();
      inn_->Pubblica(kGruppo, 2);
    } catch (const std::exception& e) {
      errore_ = e.what();
      delete inn_;
      inn_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete inn_;
    inn_ = nullptr;
  }
  void SetUp() override {
    VEL_RICHIEDI_PEER(InnProva::Disponibile(), "INN (inn2, run as root or news)");
    ASSERT_NE(inn_, nullptr) << "INN did not start: " << errore_;
  }

  static int Articoli() {
    return static_cast<int>(
        App::Posta->Archivio().Tabella().Dove([](const WMailRecord& r) { return r.Cartella == kCartella; }).size());
  }
  // The entries of the group folder's menu with their tooltips ("" when it is only the entry's text).
  static std::vector<std::pair<std::string, std::string>> Voci(MainWindow& w) {
    QMenu menu;
    VelCartellaVista n;
    n.Percorso = kCartella;
    w.VociFeedNews(&menu, n);
    std::vector<std::pair<std::string, std::string>> v;
    for (auto* a : menu.actions())
      if (!a->isSeparator())
        v.emplace_back(a->text().toStdString(), a->toolTip() == a->text() ? "" : a->toolTip().toStdString());
    return v;
  }

  static inline InnProva* inn_ = nullptr;
  static inline std::string errore_;
};

TEST_F(GiriNewsInn, CartellaDelGruppoAggiornamentoPeriodicoEFallitoNelRegistro) {
  Profilo profilo;
  velprova::RegistroCatturato registro;
  velpeer::ProxyGuasti relay("127.0.0.1", inn_->Porta());
  auto orologio = std::make_shared<WOrologioFinto>(kOraNews);
  VelPosta::Opzioni o;
  o.Orologio = orologio;
  App::Posta = std::make_shared<VelPosta>(profilo.Config() / "accounts.json", profilo.Archivio(), *App::Segreti,
                                          std::move(o));
  VelServerNews s;
  s.Id = "newsgiri0001";
  s.Host = "127.0.0.1";
  s.Porta = relay.Porta();
  s.Sicurezza = VelSicurezzaNews::Nessuna;
  s.Nome = "Anna Rossi";
  s.Email = "anna@esempio.test";
  ASSERT_EQ(App::Posta->SalvaServerNewsAsync(s, std::nullopt, {}), std::nullopt);
  const int prima = App::Posta->IscrivitiAsync(s.Id, kGruppo, {});
  ASSERT_GE(prima, 2);
  ASSERT_EQ(Articoli(), prima);
  std::vector<std::string> scritti;
  MainWindow::Finestre.ScriviNelGruppo = [&](QWidget*, const std::string& g) { scritti.push_back(g); };
  MainWindow w;
  w.ProvaGiri.Orologio = orologio;

  // The group folder's entries; "Scrivi nel gruppo…" writes to that group.
  const auto voci = Voci(w);
  EXPECT_EQ(voci, (std::vector<std::pair<std::string, std::string>>{
                      {"Scrivi nel gruppo…", ""}, {"Aggiorna i gruppi adesso", ""}, {"Disiscriviti dal gruppo…", ""}}));
  {
    QMenu menu;
    VelCartellaVista n;
    n.Percorso = kCartella;
    w.VociFeedNews(&menu, n);
    auto* scrivi = menu.findChild<QAction*>("velScriviNelGruppo");
    ASSERT_TRUE(scrivi);
    scrivi->trigger();
  }
  EXPECT_EQ(scritti, std::vector<std::string>{kGruppo});

  // The 15-second check after the engine's 15 minutes brings the new article.
  inn_->Pubblica(kGruppo, 1, 100);
  orologio->Avanza(std::chrono::minutes(16));
  w.ControlloUscita();
  ASSERT_TRUE(Attendi([&] { return Articoli() == prima + 1; })) << Articoli();

  // The forced update from the menu, with the server refusing connections: the failure is logged
  // and shown on the entry; nothing stored is lost.
  relay.RifiutaNuove(true);
  w.AggiornaNews(true);
  ASSERT_TRUE(Attendi([&] {
    const auto v = App::Posta->ServerDiNews();
    return !v.empty() && !v[0].Gruppi.empty() && v[0].Gruppi[0].Problema.has_value();
  }));
  EXPECT_TRUE(registro.Attendi("news 127.0.0.1: ")) << ::testing::PrintToString(registro.Righe());
  const auto problema = *App::Posta->ServerDiNews()[0].Gruppi[0].Problema;
  const auto dopo = Voci(w);
  ASSERT_EQ(dopo.size(), 3u);
  EXPECT_EQ(dopo[1], (std::pair<std::string, std::string>{"Aggiorna i gruppi adesso", problema}));
  EXPECT_EQ(Articoli(), prima + 1);
  // The periodic update keeps failing quietly until the server is back, then catches up.
  inn_->Pubblica(kGruppo, 1, 101);
  relay.RifiutaNuove(false);
  orologio->Avanza(std::chrono::minutes(16));
  w.ControlloUscita();
  ASSERT_TRUE(Attendi([&] { return Articoli() == prima + 2; })) << Articoli();
  ASSERT_TRUE(Attendi([&] { return !App::Posta->ServerDiNews()[0].Gruppi[0].Problema.has_value(); }));
}

}  // namespace mainwindowgirinews_peer_test

namespace mainwindowgirinews_peer_test {

// The folder of a group whose name holds U+202E RIGHT-TO-LEFT OVERRIDE ("local.e<RLO>vil" shown
// plainly reads "local.eliv"): the main window's folder tree shows it without the override, and
// writing to it from the folder's menu still names the server's group byte for byte.
TEST(GiriNewsInnNomi, CartellaDiUnGruppoConControlloDiDirezione) {
  VEL_RICHIEDI_PEER(InnProva::Disponibile(), "INN (inn2, run as root or news)");
  const std::string gruppo = "local.e\u202Evil";
  InnProva inn(0, {gruppo});
  Profilo profilo;
  App::Posta = std::make_shared<VelPosta>(profilo.Config() / "accounts.json", profilo.Archivio(), *App::Segreti);
  VelServerNews s;
  s.Id = "newsnomi0001";
  s.Host = "127.0.0.1";
  s.Porta = inn.Porta();
  s.Sicurezza = VelSicurezzaNews::Nessuna;
  s.Nome = "Anna Rossi";
  s.Email = "anna@esempio.test";
  ASSERT_EQ(App::Posta->SalvaServerNewsAsync(s, std::nullopt, {}), std::nullopt);
  App::Posta->IscrivitiAsync(s.Id, gruppo, {});
  const std::string cartella = App::Posta->CartellaGruppo(gruppo);
  std::vector<std::string> scritti;
  MainWindow::Finestre.ScriviNelGruppo = [&](QWidget*, const std::string& g) { scritti.push_back(g); };
  auto w = velprincipaleprova::Avviata();
  VelModelloCartelle* m = w->ModelloCartelle();
  ASSERT_NE(m, nullptr);
  std::function<QModelIndex(const QModelIndex&)> trova = [&](const QModelIndex& padre) -> QModelIndex {
    for (int i = 0; i < m->rowCount(padre); ++i) {
      const QModelIndex q = m->index(i, 0, padre);
      if (q.data(VelModelloCartelle::RuoloPercorso).toString().toStdString() == cartella) return q;
      if (auto sotto = trova(q); sotto.isValid()) return sotto;
    }
    return {};
  };
  ASSERT_TRUE(Attendi([&] { return trova({}).isValid(); })) << cartella;
  const QModelIndex riga = trova({});
  EXPECT_EQ(riga.data(Qt::DisplayRole).toString().toStdString(), "local.evil");
  EXPECT_EQ(riga.data(Qt::AccessibleTextRole).toString().toStdString(), "local.evil");
  const VelCartellaVista* nodo = m->Riga(riga);
  ASSERT_NE(nodo, nullptr);
  QMenu menu;
  w->VociFeedNews(&menu, *nodo);
  auto* scrivi = menu.findChild<QAction*>("velScriviNelGruppo");
  ASSERT_TRUE(scrivi);
  scrivi->trigger();
  EXPECT_EQ(scritti, std::vector<std::string>{gruppo});
  MainWindow::Finestre.ScriviNelGruppo = nullptr;
  w.reset();
  App::Posta.reset();
}

}  // namespace mainwindowgirinews_peer_test
