// The main window against a real IMAP server on loopback: the start-up reaches "Pronto", the first
// fetch brings the mail, the tree shows the account with its INBOX and the list shows it newest
// first.

#include <QTreeView>

#include <gtest/gtest.h>

#include "tests/peers/Dovecot.h"
#include "tests/ui/principale/VelPrincipaleProva.h"
#include "ui/principale/VelModelloCartelle.h"

namespace mainwindowdovecot_peer_test {

using velprincipaleprova::Attendi;
using velprincipaleprova::Avviata;
using velprincipaleprova::Profilo;

std::string Messaggio(const std::string& oggetto, const std::string& data) {
  return "From: Mittente <mittente@esempio.test>\r\nTo: utente@esempio.test\r\nSubject: " + oggetto +
         "\r\nDate: " + data + "\r\nMessage-ID: <" + oggetto + "@esempio.test>\r\n\r\nCorpo di " + oggetto + "\r\n";
}

class MainWindowDovecot : public velpeer::ProvaConDovecot<> {};

TEST_F(MainWindowDovecot, ScaricaEMostraLAlberoELaInboxOrdinata) {
  Profilo profilo;
  // Delivered out of date order.
  ASSERT_EQ(dovecot_->Consegna("INBOX", Messaggio("secondo", "Tue, 10 Mar 2026 10:00:00 +0000")), "");
  ASSERT_EQ(dovecot_->Consegna("INBOX", Messaggio("terzo", "Wed, 11 Mar 2026 10:00:00 +0000")), "");
  ASSERT_EQ(dovecot_->Consegna("INBOX", Messaggio("primo", "Mon, 09 Mar 2026 10:00:00 +0000")), "");
  // The accounts file, written through the engine over the profile.
  velprincipaleprova::ScriviAccountImap(profilo, dovecot_->Porta(), velpeer::DovecotProva::kUtente,
                                        velpeer::DovecotProva::kPassword);
  // The text the start-up ends with (the first fetch may overwrite the status line at once).
  auto finale = std::make_shared<std::string>();
  auto w = Avviata([finale](MainWindow& m) { m.AvvioFinito.Iscrivi([finale](const std::string& t) { *finale = t; }); });
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  // Nothing stored yet at "Pronto"; the first fetch follows it.
  EXPECT_TRUE(finale->starts_with("Pronto · ")) << *finale;
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == 3; })) << dovecot_->Registro();
  std::vector<std::string> oggetti;
  for (auto& r : w->Mostrate()) oggetti.push_back(r.Oggetto);
  EXPECT_EQ(oggetti, (std::vector<std::string>{"terzo", "secondo", "primo"}));
  // The tree: the account row, its INBOX open and selected.
  const auto& righe = w->ModelloCartelle()->Righe();
  ASSERT_FALSE(righe.empty());
  EXPECT_TRUE(righe[0].IdAccount.has_value());
  ASSERT_TRUE(w->CartellaAperta());
  const VelCartellaVista* sel = w->ModelloCartelle()->Riga(w->Albero()->currentIndex());
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(sel->Percorso, *w->CartellaAperta());
  EXPECT_EQ(VelModelloCartelle::PrimaInbox(righe), w->CartellaAperta());
  ASSERT_TRUE(Attendi([&] {
    const VelCartellaVista* n = VelModelloCartelle::Trova(w->ModelloCartelle()->Righe(), *w->CartellaAperta());
    return n && n->Totale == 3 && n->NonLette == 3;
  }));
}

}  // namespace mainwindowdovecot_peer_test

namespace mainwindowdovecot_peer_test_fine {

class ChiudiWorker final : public ::testing::Environment {
 public:
  void TearDown() override { App::ChiudiWorker(); }
};
const auto* const kChiudiWorker = ::testing::AddGlobalTestEnvironment(new ChiudiWorker);

}  // namespace mainwindowdovecot_peer_test_fine
