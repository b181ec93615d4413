// The message list over a real archive, whose rows come from the record table's columns: a row's
// texts are read when it is shown, and every order, the unread filter, conversations and a reload
// with a selection give the rows the engine's whole rows would give.

#include <QAbstractButton>
#include <QListView>
#include <QScrollBar>
#include <QTest>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "foundation/app/VelStatoUi.h"
#include "foundation/schema/VelRecordAccount.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WMailIndex.h"
#include "mail/store/WMailStore.h"
#include "tests/ui/principale/VelPrincipaleProva.h"
#include "ui/principale/VelModelloCartelle.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace elencocolonne_ui_test {

using velprincipaleprova::Attendi;
using velprincipaleprova::Avviata;
using velprincipaleprova::Profilo;

constexpr const char* kElencoAccount = "utente@esempio.test";
constexpr int kElencoMail = 600;

// Message i: one minute after message i-1; subjects, senders and recipients in orders of their own;
// every tenth message from the second on answers the one before it.
std::string MessaggioElenco(int i) {
  const int m = i;
  const std::string data = std::to_string(1 + m / 1440) + " Feb 2026 " + (m / 60 % 24 < 10 ? "0" : "") +
                           std::to_string(m / 60 % 24) + ":" + (m % 60 < 10 ? "0" : "") + std::to_string(m % 60) +
                           ":00 +0000";
  std::string t = "From: Persona " + std::to_string(i * 13 % 50) + " <p" + std::to_string(i % 50) +
                  "@esempio.test>\r\nTo: d" + std::to_string(i * 7 % 40) + "@ditta.test\r\nSubject: " +
                  (i % 3 == 0 ? "Re: " : "") + "tema " + std::to_string(i * 37 % kElencoMail) + "\r\nDate: " + data +
                  "\r\nMessage-ID: <" + std::to_string(i) + ".elenco@esempio.test>\r\n";
  if (i % 10 == 1)
    t += "In-Reply-To: <" + std::to_string(i - 1) + ".elenco@esempio.test>\r\nReferences: <" + std::to_string(i - 1) +
         ".elenco@esempio.test>\r\n";
  return t + "\r\ntesto " + std::to_string(i) + "\r\n";
}

// An archive with one inactive account and its INBOX filled: some read, starred or labelled.
void RiempiElenco(const Profilo& profilo, int quante = kElencoMail) {
  std::filesystem::create_directories(profilo.Config());
  VelAccount a;
  a.Id = kElencoAccount;
  a.Indirizzo = kElencoAccount;
  a.ServerImap = "127.0.0.1";
  a.Utente = kElencoAccount;
  a.Attivo = false;
  VelAccounts::Salva(profilo.Config() / "accounts.json", {a});
  WMailStore s(profilo.Archivio());
  std::vector<std::string> testi;
  for (int i = 0; i < quante; ++i) testi.push_back(MessaggioElenco(i));
  std::vector<WMailDaSalvare> v;
  for (int i = 0; i < quante; ++i) {
    WMailFlags f = WMailFlags::Nessuno;
    if (i % 4 == 0) f = f | WMailFlags::Letto;
    if (i % 5 == 0) f = f | WMailFlags::Contrassegnato;
    v.push_back({testi[static_cast<size_t>(i)], static_cast<uint32_t>(i + 1), f,
                 i % 6 == 0 ? std::vector<std::string>{"$label1"} : std::vector<std::string>{}});
  }
  (void)s.SalvaLotto(kElencoAccount, {"INBOX"}, v, false);
  s.Indice().Salva();
  s.Dispose();
}

// Formatted, not `std::string(...) + "/INBOX"`: GCC 12 reports a false out-of-bounds write for that.
std::string Inbox() { return fmt::format("{}/INBOX", kElencoAccount); }

template <typename Riga>
std::vector<int32_t> IdsElenco(const std::vector<Riga>& righe) {
  std::vector<int32_t> r;
  for (const auto& x : righe) r.push_back(x.Id);
  return r;
}

// The rows the list must show in the window's present order: the engine's whole rows, sorted.
std::vector<RigaMessaggio> Attese(bool conversazioni = false) {
  auto righe = conversazioni ? App::Posta->MessaggiPerConversazione(Inbox()) : App::Posta->Messaggi(Inbox());
  return VelStatoUi::Ordinate(righe, App::StatoUi.Ordina, App::StatoUi.Discendente);
}

// Opens the INBOX again through the tree's row, as a click does, until its rows are in.
void Riapri(MainWindow& w) {
  const VelCartellaVista* n = VelModelloCartelle::Trova(w.ModelloCartelle()->Righe(), Inbox());
  ASSERT_NE(n, nullptr);
  const VelCartellaVista copia = *n;
  bool fatto = false;
  w.ApriCartella(copia, [&] { fatto = true; });
  ASSERT_TRUE(Attendi([&] { return fatto; }));
}

TEST(ElencoColonne, LeRigheSiLeggonoQuandoSiMostranoEDannoLeRigheIntere) {
  Profilo profilo;
  RiempiElenco(profilo);
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  auto* m = w->ModelloMessaggi();
  ASSERT_TRUE(Attendi([&] { return m->rowCount() == kElencoMail; }));
  // The first screens' texts came with the load; the last rows' are not read until shown.
  EXPECT_TRUE(m->HaTesti(0));
  EXPECT_FALSE(m->HaTesti(kElencoMail - 1));
  EXPECT_FALSE(m->HaTesti(400));
  w->resize(1000, 700);
  w->Elenco()->scrollToBottom();
  (void)w->Elenco()->grab();
  EXPECT_TRUE(m->HaTesti(kElencoMail - 1));
  EXPECT_FALSE(m->HaTesti(400)) << "only the rows shown, and their block, are read";

  // Every row, with its texts, flags and labels, as the engine's whole rows give it.
  const auto attese = Attese();
  ASSERT_EQ(attese.size(), static_cast<size_t>(kElencoMail));
  EXPECT_EQ(w->Mostrate(), attese);
  const RigaMessaggio ultima = *m->Riga(kElencoMail - 1);
  EXPECT_EQ(ultima.Oggetto, "Re: tema 0");
  EXPECT_EQ(ultima.Da, "Persona 0");
  EXPECT_EQ(ultima.A, "d0@ditta.test");
  EXPECT_TRUE(ultima.Letto && ultima.Contrassegnata);
  EXPECT_EQ(ultima.Etichette, std::vector<std::string>{"$label1"});
}

// The program's first window: the archive opens, and the INBOX is read, while the window is made;
// the list then shows the rows the engine gives. An order changed before the window starts leaves
// the rows read early unused, and the list comes in the new order.
TEST(ElencoColonne, LaPrimaFinestraDelProgrammaApreLArchivioMentreSiFa) {
  for (const bool nuovoOrdine : {false, true}) {
    SCOPED_TRACE(nuovoOrdine ? "ordine cambiato" : "ordine di prima");
    Profilo profilo;
    RiempiElenco(profilo);
    std::unique_ptr<MainWindow> w(dynamic_cast<MainWindow*>(App::PrimaFinestra()));
    ASSERT_TRUE(w);
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    if (nuovoOrdine) {
      App::StatoUi.Ordina = VelColonna::Oggetto;
      App::StatoUi.Discendente = false;
    }
    auto finito = std::make_shared<bool>(false);
    w->AvvioFinito.Iscrivi([finito](const std::string&) { *finito = true; });
    w->show();
    ASSERT_TRUE(Attendi([finito] { return *finito; }));
    ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
    auto* m = w->ModelloMessaggi();
    ASSERT_TRUE(Attendi([&] { return m->rowCount() == kElencoMail; }));
    ASSERT_EQ(w->CartellaAperta(), Inbox());
    EXPECT_EQ(w->Mostrate(), Attese());
  }
}

TEST(ElencoColonne, OgniOrdineFiltroEConversazioniSulleRigheDalleColonne) {
  Profilo profilo;
  RiempiElenco(profilo);
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  auto* m = w->ModelloMessaggi();
  ASSERT_TRUE(Attendi([&] { return m->rowCount() == kElencoMail; }));
  // Each header, twice (both ways), over rows whose texts are not read yet; then a reload of the
  // folder in that order.
  struct Caso {
    const char* nome;
    int chiave;
  };
  const Caso casi[] = {{"mittente", 1}, {"mittente al contrario", 1}, {"oggetto", 2},
                       {"oggetto al contrario", 2}, {"destinatari", 3}, {"destinatari al contrario", 3},
                       {"data", 0}};
  // A row never shown stays selected while the texts are read for the new order.
  const int32_t tenuta = m->Righe()[500].Id;
  w->Elenco()->selectionModel()->setCurrentIndex(m->index(500), QItemSelectionModel::ClearAndSelect);
  for (const Caso& c : casi) {
    w->PremiIntestazione(c.chiave);
    ASSERT_TRUE(Attendi([&] { return !w->OrdineInArrivo(); })) << c.nome;
    EXPECT_EQ(IdsElenco(m->Righe()), IdsElenco(Attese())) << c.nome;
    ASSERT_EQ(w->Selezionate().size(), 1u) << c.nome;
    EXPECT_EQ(w->Selezionate().front().Id, tenuta) << c.nome;
  }
  w->Elenco()->selectionModel()->clear();
  w->PremiIntestazione(2);
  ASSERT_TRUE(Attendi([&] { return !w->OrdineInArrivo(); }));
  ASSERT_EQ(App::StatoUi.Ordina, VelColonna::Oggetto);
  Riapri(*w);
  EXPECT_EQ(IdsElenco(m->Righe()), IdsElenco(Attese())) << "riaperta per oggetto";
  EXPECT_EQ(w->Mostrate(), Attese());

  // The selection of a row never shown is kept across a reload, with its texts.
  w->PremiIntestazione(0);
  ASSERT_FALSE(w->OrdineInArrivo()) << "by date, at once";
  const int32_t scelta = m->Righe()[450].Id;
  w->Elenco()->selectionModel()->setCurrentIndex(m->index(450), QItemSelectionModel::ClearAndSelect);
  Riapri(*w);
  ASSERT_EQ(w->Selezionate().size(), 1u);
  EXPECT_EQ(w->Selezionate().front().Id, scelta);
  const auto attese = Attese();
  const auto it = std::find_if(attese.begin(), attese.end(), [&](const RigaMessaggio& r) { return r.Id == scelta; });
  ASSERT_NE(it, attese.end());
  EXPECT_EQ(w->Selezionate().front(), *it);

  // Unread only: the unread rows (the read flag comes from the columns), in order.
  w->Elenco()->selectionModel()->clear();
  for (auto* b : w->findChildren<QAbstractButton*>())
    if (b->isCheckable() && b->text().contains(QStringLiteral("Da leggere"))) b->setChecked(true);
  std::vector<int32_t> nonLette;
  for (const auto& r : Attese())
    if (!r.Letto) nonLette.push_back(r.Id);
  EXPECT_EQ(IdsElenco(m->Righe()), nonLette);
  for (auto* b : w->findChildren<QAbstractButton*>())
    if (b->isCheckable() && b->text().contains(QStringLiteral("Da leggere"))) b->setChecked(false);

  // Conversations: one row per thread with its count and its unread state.
  App::Settings().ImpostaPerConversazione(true);
  Riapri(*w);
  const auto fili = Attese(true);
  ASSERT_EQ(fili.size(), static_cast<size_t>(kElencoMail - kElencoMail / 10));
  EXPECT_EQ(w->Mostrate(), fili);
  EXPECT_TRUE(std::any_of(fili.begin(), fili.end(), [](const RigaMessaggio& r) { return r.NelFilo == 2; }));
}

// A folder larger than the texts the list holds: showing rows reads their blocks only, paging
// through all of it keeps the texts held within their bound (those used longest ago leave and are
// read again when shown again), and a reload keeps a selection of rows shown long ago and the star
// and read toggles made with the mouse on a row's cells.
TEST(ElencoColonne, UnaCartellaGrandeLeggeLeRigheMostrateETieneSelezioneEModifiche) {
  constexpr int kGrande = 3000;
  static_assert(static_cast<size_t>(kGrande) > VelModelloMessaggi::Trattenute);
  Profilo profilo;
  RiempiElenco(profilo, kGrande);
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  auto* m = w->ModelloMessaggi();
  auto* elenco = w->Elenco();
  ASSERT_TRUE(Attendi([&] { return m->rowCount() == kGrande; }));
  w->resize(1000, 700);
  (void)elenco->grab();
  // The first screens came with the load: showing them reads nothing more.
  EXPECT_EQ(m->TestiLetti(), 0u);
  EXPECT_FALSE(m->HaTesti(kGrande - 1));
  // A screen far down: the blocks of its rows only.
  elenco->scrollTo(m->index(1500), QAbstractItemView::PositionAtTop);
  (void)elenco->grab();
  EXPECT_TRUE(m->HaTesti(1500));
  EXPECT_FALSE(m->HaTesti(1000));
  EXPECT_LE(m->TestiLetti(), 2u * VelModelloMessaggi::Blocco);
  // Page by page to the end.
  const int pagina = std::max(1, elenco->viewport()->height() / VelColonneRiga::Altezza);
  for (int cima = 0; cima < kGrande; cima += pagina) {
    elenco->scrollTo(m->index(cima), QAbstractItemView::PositionAtTop);
    (void)elenco->grab();
    ASSERT_LE(m->TestiTenuti(), VelModelloMessaggi::Trattenute) << cima;
  }
  EXPECT_TRUE(m->HaTesti(kGrande - 1));
  EXPECT_FALSE(m->HaTesti(0)) << "the rows used longest ago let their texts go";
  const auto attese = Attese();
  ASSERT_EQ(attese.size(), static_cast<size_t>(kGrande));
  EXPECT_EQ(*m->Riga(0), attese[0]) << "read again, the same";
  EXPECT_EQ(w->Mostrate(), attese);
  EXPECT_LE(m->TestiTenuti(), VelModelloMessaggi::Trattenute) << "every row read whole, none kept beyond the bound";

  // Selected: a row near the top (its texts gone meanwhile), one in the middle, whose star and
  // read dot are then clicked, and the current one near the end.
  auto* sm = elenco->selectionModel();
  const int corrente = 2500;
  const int cliccata = 1200;
  std::vector<int32_t> scelti;
  for (const int p : {5, cliccata, corrente}) scelti.push_back(m->Righe()[static_cast<size_t>(p)].Id);
  sm->select(m->index(5), QItemSelectionModel::ClearAndSelect);
  sm->select(m->index(cliccata), QItemSelectionModel::Select);
  sm->setCurrentIndex(m->index(corrente), QItemSelectionModel::Select);
  const int32_t idCorrente = m->Righe()[corrente].Id;
  elenco->scrollTo(m->index(cliccata), QAbstractItemView::PositionAtCenter);
  const RigaMessaggio prima = *m->Riga(cliccata);
  const QRect riga = elenco->visualRect(m->index(cliccata));
  QTest::mouseClick(elenco->viewport(), Qt::LeftButton, {}, VelColonneRiga::Cella(1, riga).center());
  QTest::mouseClick(elenco->viewport(), Qt::LeftButton, {}, VelColonneRiga::Cella(2, riga).center());
  ASSERT_EQ(m->Righe()[cliccata].Id, prima.Id);
  EXPECT_EQ(m->Riga(cliccata)->Contrassegnata, !prima.Contrassegnata);
  EXPECT_EQ(m->Riga(cliccata)->Letto, !prima.Letto);
  auto nellArchivio = [&] {
    for (const auto& r : App::Posta->Messaggi(Inbox()))
      if (r.Id == prima.Id) return r.Contrassegnata != prima.Contrassegnata && r.Letto != prima.Letto;
    return false;
  };
  ASSERT_TRUE(Attendi(nellArchivio));
  const uint64_t letti = m->TestiLetti();
  Riapri(*w);
  // A reload (and the one the change report raises) reads the blocks of the rows it shows and
  // selects, never the whole folder.
  EXPECT_LE(m->TestiLetti() - letti, 16u * VelModelloMessaggi::Blocco) << "a reload reads the rows it shows, not all";
  // The message shown (its sender weighed against the address book built from every message) and
  // its conversation, which the reader pane shows, read the records where they lie: the table
  // holds no record decoded.
  (void)App::Posta->Leggi(prima.Id);  // what the preview of the row clicked reads (on the worker)
  EXPECT_FALSE(App::Posta->Conversazione(prima.Id, {}).empty());
  EXPECT_EQ(App::Posta->Archivio().Tabella().Decodificati(), 0u) << "showing a message decodes no copy of every record";
  const auto dopo = Attese();
  EXPECT_EQ(IdsElenco(m->Righe()), IdsElenco(dopo));
  const auto sel = w->Selezionate();
  ASSERT_EQ(sel.size(), scelti.size());
  EXPECT_EQ(sel.front().Id, idCorrente) << "the current row stays the current one";
  for (const auto& r : sel) {
    EXPECT_NE(std::find(scelti.begin(), scelti.end(), r.Id), scelti.end()) << r.Id;
    const auto it = std::find_if(dopo.begin(), dopo.end(), [&](const RigaMessaggio& x) { return x.Id == r.Id; });
    ASSERT_NE(it, dopo.end());
    EXPECT_EQ(r, *it) << "selected rows whole, as the engine gives them";
    if (r.Id == prima.Id) {
      EXPECT_EQ(r.Contrassegnata, !prima.Contrassegnata);
      EXPECT_EQ(r.Letto, !prima.Letto);
    }
  }
  EXPECT_EQ(w->Mostrate(), dopo);
}

}  // namespace elencocolonne_ui_test
