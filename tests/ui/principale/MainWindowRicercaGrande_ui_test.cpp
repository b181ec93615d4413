// The search box over a real archive with more hits than the list takes: 12,000 mail hold the word,
// the list shows the newest 500 and the status line says so; the saved-search dialog closed while
// being edited stores nothing and leaves the search as it was.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "foundation/schema/VelRecordAccount.h"
#include "mail/index/WMailIndex.h"
#include "mail/store/WMailStore.h"
#include "tests/ui/principale/VelPrincipaleProva.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace mainwindowricercagrande_ui_test {

using velprincipaleprova::Attendi;
using velprincipaleprova::Avviata;
using velprincipaleprova::Profilo;

constexpr const char* kRicercaGrandeAccount = "utente@esempio.test";
constexpr int kConFattura = 12000;
constexpr int kSenza = 40;

// Message i: a date one minute after message i-1; "fattura" in the body of the first kConFattura.
std::string MessaggioGrande(int i) {
  const int minuti = i;
  std::string data = std::to_string(1 + minuti / 1440 % 28) + " Jan 2026 " + (minuti / 60 % 24 < 10 ? "0" : "") +
                     std::to_string(minuti / 60 % 24) + ":" + (minuti % 60 < 10 ? "0" : "") + std::to_string(minuti % 60) +
                     ":00 +0000";
  return "From: p" + std::to_string(i % 50) + "@esempio.test\r\nTo: utente@esempio.test\r\nSubject: numero " +
         std::to_string(i) + "\r\nDate: " + data + "\r\nMessage-ID: <" + std::to_string(i) +
         ".grande@esempio.test>\r\n\r\n" + (i < kConFattura ? "la fattura " : "il saluto ") + std::to_string(i) + "\r\n";
}

// An archive with one account (never reached: inactive) and its INBOX filled.
void RiempiArchivio(const Profilo& profilo) {
  std::filesystem::create_directories(profilo.Config());
  VelAccount a;
  a.Id = kRicercaGrandeAccount;
  a.Indirizzo = kRicercaGrandeAccount;
  a.ServerImap = "127.0.0.1";
  a.Utente = kRicercaGrandeAccount;
  a.Attivo = false;
  VelAccounts::Salva(profilo.Config() / "accounts.json", {a});
  WMailStore s(profilo.Archivio());
  for (int i = 0; i < kConFattura + kSenza; i += 1000) {
    std::vector<std::string> testi;
    for (int j = i; j < std::min(kConFattura + kSenza, i + 1000); ++j) testi.push_back(MessaggioGrande(j));
    std::vector<WMailDaSalvare> v;
    for (size_t k = 0; k < testi.size(); ++k) v.push_back({testi[k], static_cast<uint32_t>(i + k + 1), {}, {}});
    (void)s.SalvaLotto(kRicercaGrandeAccount, {"INBOX"}, v, false);
  }
  s.Indice().Salva();
  s.Dispose();
}

TEST(MainWindowRicercaGrande, DodicimilaRisultatiCinquecentoRighe) {
  Profilo profilo;
  RiempiArchivio(profilo);
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == static_cast<size_t>(kConFattura + kSenza); }));

  const int fatte = w->RicercheFatte();
  w->CasellaRicerca()->setText(QStringLiteral("fattura"));
  w->TimerRicerca().stop();
  w->Cerca();
  ASSERT_TRUE(Attendi([&] { return w->RicercheFatte() > fatte && w->TestoStato().contains(QStringLiteral("risultati in")); }));
  ASSERT_EQ(w->Mostrate().size(), 500u);
  const QLocale l;
  EXPECT_TRUE(w->TestoStato().startsWith(QStringLiteral("i 500 più recenti di ") + l.toString(kConFattura) +
                                         QStringLiteral(" risultati in ")))
      << w->TestoStato().toStdString();
  // The newest 500 of the hits: subjects numero 11500 to 11999, newest first.
  std::set<std::string> oggetti;
  for (const auto& r : w->Mostrate()) oggetti.insert(r.Oggetto);
  std::set<std::string> attesi;
  for (int i = kConFattura - 500; i < kConFattura; ++i) attesi.insert("numero " + std::to_string(i));
  EXPECT_EQ(oggetti, attesi);
  EXPECT_EQ(w->Mostrate().front().Oggetto, "numero " + std::to_string(kConFattura - 1));

  // The save dialog closed while a name is being typed: nothing stored, the results unchanged.
  ASSERT_TRUE(w->PulsanteSalvaRicerca()->isVisibleTo(w.get()));
  w->PulsanteSalvaRicerca()->click();
  VelDialogo* dialogo = nullptr;
  ASSERT_TRUE(Attendi([&] {
    for (QWidget* t : QApplication::topLevelWidgets())
      if (auto* d = dynamic_cast<VelDialogo*>(t); d && d->isVisible()) dialogo = d;
    return dialogo != nullptr;
  }));
  dialogo->findChild<QLineEdit*>("velCasella")->setText(QStringLiteral("Fatture a metà"));
  dialogo->close();
  for (int i = 0; i < 50; ++i) QApplication::processEvents();
  EXPECT_TRUE(App::Settings().RicercheSalvate().empty());
  EXPECT_EQ(w->CasellaRicerca()->text(), QStringLiteral("fattura"));
  EXPECT_EQ(w->Mostrate().size(), 500u);
  EXPECT_TRUE(w->PulsanteSalvaRicerca()->isVisibleTo(w.get()));

  // The box emptied: the folder's rows come back whole.
  w->CasellaRicerca()->setFocus();
  w->CasellaRicerca()->clear();
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == static_cast<size_t>(kConFattura + kSenza); }));
}

}  // namespace mainwindowricercagrande_ui_test
