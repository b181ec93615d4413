#include <gtest/gtest.h>

#include <set>

#include "engine/posta/VelAllegati.h"
#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaPop.h"
#include "foundation/app/Testi.h"
#include "foundation/base/WTempo.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/pop3/WPop3Client.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/ProxyGuasti.h"

namespace velpostapoppeer_test {

const int64_t kInizio = TicksEpocaUnix + int64_t{1797508800} * TicksPerSecondo;  // 2026-12-17 12:00 UTC

class VelPostaPopDovecot : public velpeer::ProvaConDovecot<true> {
 protected:
  void SetUp() override {
    velpeer::ProvaConDovecot<true>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SvuotaServer();  // the suite shares one server: each test starts from an empty mailbox
    orologio_ = std::make_shared<WOrologioFinto>(kInizio);
    VelPosta::Opzioni o;
    o.Orologio = orologio_;
    posta_ = profilo_.Apri(std::move(o));
    account_ = velpostaprova::NuovoAccount("pop@esempio.test", "127.0.0.1");
    account_.Protocollo = VelProtocollo::Pop3;
    account_.PortaImap = dovecot_->PortaPop3Tls();
    account_.Sicurezza = WImapSicurezza::Tls;
    account_.ServerImap = "localhost";
    account_.Utente = velpeer::DovecotProva::kUtente;
    account_.LasciaSulServer = false;
    posta_->Salva(account_, velpeer::DovecotProva::kPassword);
    posta_->PostaCambiata.Iscrivi([this] { ++cambiamenti_; });
    posta_->Stato.Iscrivi([this](const std::string& s) {
      std::lock_guard lk(m_);
      stati_.push_back(s);
    });
  }

  void Consegna(int n) {
    const std::string m = "From: Mittente " + std::to_string(n) + " <m" + std::to_string(n) +
                          "@esempio.test>\r\nSubject: Messaggio " + std::to_string(n) +
                          "\r\nMessage-ID: <" + std::to_string(n) + "@esempio.test>\r\n\r\nMARCATORE-" +
                          std::to_string(n) + "-FINE\r\n";
    ASSERT_EQ(dovecot_->Consegna("INBOX", m), "");
  }

  void SvuotaServer() {
    WPop3Client c;
    c.ConnettiAsync("localhost", dovecot_->PortaPop3Tls(), WImapSicurezza::Tls);
    c.LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword);
    for (auto& [id, numero] : c.UidAsync()) c.OkAsync("DELE " + std::to_string(numero));
    c.QuitAsync();
  }

  // What the server holds now: the unique ids of its messages, read by a client of our own.
  std::vector<std::string> SulServer() {
    WPop3Client c;
    c.ConnettiAsync("localhost", dovecot_->PortaPop3Tls(), WImapSicurezza::Tls);
    c.LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword);
    std::vector<std::string> ids;
    for (auto& [id, numero] : c.UidAsync()) ids.push_back(id);
    c.QuitAsync();
    return ids;
  }

  // Subjects of the messages stored in the account's INBOX, sorted.
  std::multiset<std::string> InArchivio() {
    const std::string inbox = posta_->Archivio().Cartella(account_.Indirizzo, {"INBOX"});
    std::multiset<std::string> out;
    for (const auto& r : posta_->Archivio().Tabella().Dove([&](const WMailRecord& r) { return r.Cartella == inbox; })) {
      EXPECT_FALSE(HaFlag(r.Flag, WMailFlags::Letto));
      out.insert(r.Oggetto);
    }
    return out;
  }

  std::vector<std::string> Stati() {
    std::lock_guard lk(m_);
    return stati_;
  }

  velpostaprova::Profilo profilo_;
  std::shared_ptr<WOrologioFinto> orologio_;
  std::unique_ptr<VelPosta> posta_;
  VelAccount account_;
  std::atomic<int> cambiamenti_{0};
  std::mutex m_;
  std::vector<std::string> stati_;
};

TEST_F(VelPostaPopDovecot, DeleteModeTakesEverythingOnceAndForgetsDeletedIds) {
  for (int i = 1; i <= 3; ++i) Consegna(i);
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_EQ(posta_->Problema(account_.Id), std::nullopt);
  EXPECT_EQ(InArchivio(), (std::multiset<std::string>{"Messaggio 1", "Messaggio 2", "Messaggio 3"}));
  EXPECT_TRUE(SulServer().empty());
  EXPECT_EQ(posta_->LeggiUidPop(account_).size(), 3u);  // deleted this time: they leave the file next time
  for (const char* cartella : {"INBOX", "Posta inviata", "Bozze", "Cestino"})
    EXPECT_TRUE(std::filesystem::is_directory(
        posta_->Archivio().PercorsoAssoluto(posta_->Archivio().Cartella(account_.Indirizzo, {cartella}))));
  auto stati = Stati();
  EXPECT_EQ(stati.front(), "pop@esempio.test: connessione...");
  EXPECT_EQ(stati.back(), "pop@esempio.test: 3 messaggi nuovi");

  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_TRUE(posta_->LeggiUidPop(account_).empty());
  EXPECT_EQ(Stati().back(), "pop@esempio.test: nessun messaggio nuovo");
  EXPECT_EQ(InArchivio().size(), 3u);
}

TEST_F(VelPostaPopDovecot, FortyMessagesReportEachStepAndReloadEveryTwenty) {
  for (int i = 1; i <= 40; ++i) Consegna(i);
  account_.LasciaSulServer = true;
  cambiamenti_ = 0;
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  std::vector<std::string> passi;
  for (const auto& s : Stati())
    if (s.find(": INBOX ") != std::string::npos) passi.push_back(s);
  ASSERT_EQ(passi.size(), 40u);
  EXPECT_EQ(passi.front(), "pop@esempio.test: INBOX 1/40");
  EXPECT_EQ(passi.back(), "pop@esempio.test: INBOX 40/40");
  EXPECT_EQ(cambiamenti_.load(), 3);  // after the 20th, after the 40th, at the end
  EXPECT_EQ(SulServer().size(), 40u);
  EXPECT_EQ(InArchivio().size(), 40u);
}

// Left on the server, a message goes after the account's days counted from when it was taken.
TEST_F(VelPostaPopDovecot, DaysOnServerCountFromWhenAMessageWasTaken) {
  for (int i = 1; i <= 2; ++i) Consegna(i);
  const auto ids = SulServer();
  ASSERT_EQ(ids.size(), 2u);
  posta_->ScriviUidPop(account_, {{ids[0], kInizio - 8 * TicksPerGiorno}, {ids[1], kInizio - 6 * TicksPerGiorno}});
  account_.LasciaSulServer = true;
  account_.GiorniSulServer = 0;  // never
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_EQ(SulServer().size(), 2u);
  account_.GiorniSulServer = 7;
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_EQ(SulServer(), std::vector<std::string>{ids[1]});
  EXPECT_TRUE(InArchivio().empty());  // both were known: nothing taken again
  orologio_->Imposta(kInizio + 2 * TicksPerGiorno);
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_TRUE(SulServer().empty());
}

// Both files are appended to: a line torn by a crash is dropped, and nothing appended later is glued
// to it (the booked deletion and the newly taken id stay readable).
TEST_F(VelPostaPopDovecot, TornLinesOfBothFilesAreDroppedNotGluedToTheNextOne) {
  for (int i = 1; i <= 2; ++i) Consegna(i);
  const auto ids = SulServer();
  ASSERT_EQ(ids.size(), 2u);
  const auto fileUid = posta_->FileUidPop(account_);
  auto fileDele = fileUid;
  fileDele.replace_extension(".dele");
  std::filesystem::create_directories(fileUid.parent_path());
  veltest::ScriviFile(fileUid, ids[0] + "\t" + std::to_string(kInizio) + "\n" + ids[1] + "\t63");
  veltest::ScriviFile(fileDele, ids[0] + "\nmez");
  account_.LasciaSulServer = true;
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_EQ(posta_->Problema(account_.Id), std::nullopt);
  EXPECT_EQ(SulServer(), std::vector<std::string>{ids[1]});  // the booked deletion was sent
  EXPECT_EQ(InArchivio(), std::multiset<std::string>{"Messaggio 2"});
  auto noti = posta_->LeggiUidPop(account_);
  EXPECT_EQ(noti.size(), 2u);
  EXPECT_TRUE(noti.count(ids[0]) && noti.count(ids[1]));
  // The booking stays, now carried out (before the empty line), until a listing leaves it out.
  EXPECT_EQ(veltest::LeggiFile(fileDele), ids[0] + "\n\n");
}

// A connection cut after two of five messages: those two stay stored and known, the problem text is
// set, and the next pass takes the other three. Their deletions, lost with the cut before QUIT, are
// sent again, so nothing stays on the server and nothing is stored twice.
TEST_F(VelPostaPopDovecot, CutAfterTwoOfFiveResumesAndResendsLostDeletions) {
  for (int i = 1; i <= 5; ++i) Consegna(i);
  velpeer::ProxyGuasti proxy("127.0.0.1", dovecot_->PortaPop3Tls());
  account_.PortaImap = proxy.Porta();
  // TLS hides the bytes from the relay: the cut comes when the second message is reported, and the
  // pass goes on only once the connection is gone, so the third download meets it.
  std::atomic<bool> tagliato{false};
  auto iscrizione = posta_->Stato.Iscrivi([&](const std::string& s) {
    if (s == "pop@esempio.test: INBOX 2/5" && !tagliato.exchange(true)) {
      proxy.TagliaTutte();
      EXPECT_TRUE(veltest::AttendiCondizione([&] { return proxy.Aperte() == 0; }, std::chrono::seconds(30)));
    }
  });
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  posta_->Stato.Cancella(iscrizione);
  EXPECT_TRUE(tagliato.load());
  EXPECT_EQ(InArchivio(), (std::multiset<std::string>{"Messaggio 1", "Messaggio 2"}));
  EXPECT_EQ(posta_->LeggiUidPop(account_).size(), 2u);
  ASSERT_TRUE(posta_->Problema(account_.Id).has_value());
  EXPECT_EQ(SulServer().size(), 5u);  // no QUIT: the server carried out no deletion

  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_EQ(posta_->Problema(account_.Id), std::nullopt);
  EXPECT_EQ(InArchivio(), (std::multiset<std::string>{"Messaggio 1", "Messaggio 2", "Messaggio 3", "Messaggio 4",
                                                       "Messaggio 5"}));
  EXPECT_TRUE(SulServer().empty());
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_TRUE(posta_->LeggiUidPop(account_).empty());
  EXPECT_FALSE(std::filesystem::exists(posta_->FileUidPop(account_).replace_extension(".dele")));
}

// A server that refuses one message (its RETR answered with -ERR, as for a damaged file on its
// side) holds back only that message: the others arrive and are deleted, the refusal is the
// account's problem, and the next synchronisation takes the refused one.
TEST_F(VelPostaPopDovecot, AMessageTheServerRefusesHoldsBackOnlyItself) {
  for (int i = 1; i <= 4; ++i) Consegna(i);
  velpeer::ProxyGuasti proxy("127.0.0.1", dovecot_->PortaPop3());
  proxy.SostituisciDalClient("RETR 2", "RETR 99");
  VelAccount perProxy = account_;
  perProxy.PortaImap = proxy.Porta();
  perProxy.ServerImap = "127.0.0.1";
  perProxy.Sicurezza = WImapSicurezza::Nessuna;
  posta_->SincronizzaPopAsync(perProxy, velpeer::DovecotProva::kPassword, {});
  EXPECT_EQ(InArchivio(), (std::multiset<std::string>{"Messaggio 1", "Messaggio 3", "Messaggio 4"}));
  EXPECT_EQ(posta_->LeggiUidPop(account_).size(), 3u);
  const auto problema = posta_->Problema(account_.Id);
  ASSERT_TRUE(problema.has_value());
  EXPECT_NE(problema->find("RETR"), std::string::npos) << *problema;
  EXPECT_EQ(SulServer().size(), 1u);  // the three taken were deleted at the QUIT

  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_EQ(posta_->Problema(account_.Id), std::nullopt);
  EXPECT_EQ(InArchivio(),
            (std::multiset<std::string>{"Messaggio 1", "Messaggio 2", "Messaggio 3", "Messaggio 4"}));
  EXPECT_TRUE(SulServer().empty());
}

// Left on the server, a message is taken once; an id that another program deleted leaves the file
// although nothing was deleted here, once it has been missing for long enough (passes and days);
// switching leave-on-server off deletes only what is taken from then on.
TEST_F(VelPostaPopDovecot, LeftOnServerIsTakenOnceAndSwitchingOffDeletesOnlyNewMail) {
  for (int i = 1; i <= 2; ++i) Consegna(i);
  account_.LasciaSulServer = true;
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_EQ(Stati().back(), "pop@esempio.test: nessun messaggio nuovo");
  EXPECT_EQ(InArchivio(), (std::multiset<std::string>{"Messaggio 1", "Messaggio 2"}));
  const auto ids = SulServer();
  ASSERT_EQ(ids.size(), 2u);
  {
    WPop3Client c;
    c.ConnettiAsync("localhost", dovecot_->PortaPop3Tls(), WImapSicurezza::Tls);
    c.LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword);
    for (auto& [id, numero] : c.UidAsync())
      if (id == ids[0]) c.OkAsync("DELE " + std::to_string(numero));
    c.QuitAsync();
  }
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_EQ(posta_->LeggiUidPop(account_).size(), 2u);  // missing once: perhaps only for now
  orologio_->Avanza(std::chrono::hours(24 * VelPostaPop::AssenzaGiorni));
  for (int i = 1; i < VelPostaPop::AssenzaGiri; ++i)
    posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  auto noti = posta_->LeggiUidPop(account_);
  EXPECT_EQ(noti.size(), 1u);
  EXPECT_TRUE(noti.count(ids[1]));

  account_.LasciaSulServer = false;
  Consegna(3);
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_EQ(posta_->Problema(account_.Id), std::nullopt);
  EXPECT_EQ(InArchivio(), (std::multiset<std::string>{"Messaggio 1", "Messaggio 2", "Messaggio 3"}));
  EXPECT_EQ(SulServer(), std::vector<std::string>{ids[1]});
}

// A deletion still booked when the known-uid file is lost: that message was taken before, so it is
// deleted and not taken again, and the other one is taken as new.
TEST_F(VelPostaPopDovecot, BookedDeletionWithoutTheKnownUidFileIsNotTakenAgain) {
  for (int i = 1; i <= 2; ++i) Consegna(i);
  const auto ids = SulServer();
  ASSERT_EQ(ids.size(), 2u);
  auto fileDele = posta_->FileUidPop(account_);
  fileDele.replace_extension(".dele");
  std::filesystem::create_directories(fileDele.parent_path());
  veltest::ScriviFile(fileDele, ids[0] + "\n");
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_EQ(posta_->Problema(account_.Id), std::nullopt);
  EXPECT_EQ(InArchivio(), std::multiset<std::string>{"Messaggio 2"});
  EXPECT_TRUE(SulServer().empty());
}

// A download killed after storing a message and before its id reached the known-uid file leaves
// that id in the file of the download under way, "pop3-<Id>.arrivo". The next download finds the
// message among those stored since and does not store it again; an id of that file whose message
// never got here is stored as new; a message the server holds twice, byte for byte, under two ids
// is stored twice. Messages stored before the killed download began ("da=") are never taken for one
// it stored.
TEST_F(VelPostaPopDovecot, AMessageStoredByAKilledDownloadIsNotStoredTwice) {
  account_.LasciaSulServer = true;
  for (int i = 1; i <= 2; ++i) Consegna(i);
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  const auto primi = SulServer();
  ASSERT_EQ(primi.size(), 2u);
  // The killed download began here: it stored message 3 but not its id, and was killed before
  // messages 4 and 5 (made below from a complete download by taking back what it did after 3).
  const int32_t da = posta_->Archivio().IdSuccessivo();
  Consegna(3);
  Consegna(4);
  Consegna(5);
  const auto ids = SulServer();
  ASSERT_EQ(ids.size(), 5u);
  const auto fileUid = posta_->FileUidPop(account_);
  const std::string uidPrima = veltest::LeggiFile(fileUid);
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  ASSERT_EQ(InArchivio(),
            (std::multiset<std::string>{"Messaggio 1", "Messaggio 2", "Messaggio 3", "Messaggio 4", "Messaggio 5"}));
  // Messages 4 and 5 leave the archive, and all three ids the known-uid file.
  for (const auto& r : posta_->Archivio().Tabella().Dove(
           [](const WMailRecord& r) { return r.Oggetto == "Messaggio 4" || r.Oggetto == "Messaggio 5"; }))
    posta_->Archivio().RimuoviMail(r.Id);
  veltest::ScriviFile(fileUid, uidPrima);
  auto fileArrivo = fileUid;
  fileArrivo.replace_extension(".arrivo");
  EXPECT_FALSE(std::filesystem::exists(fileArrivo));  // a download that ends removes it
  std::string arrivo = "da=" + std::to_string(da) + "\n";
  for (size_t i = 2; i < ids.size(); ++i) arrivo += ids[i] + "\n";
  veltest::ScriviFile(fileArrivo, arrivo);

  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_EQ(posta_->Problema(account_.Id), std::nullopt);
  EXPECT_EQ(InArchivio(),
            (std::multiset<std::string>{"Messaggio 1", "Messaggio 2", "Messaggio 3", "Messaggio 4", "Messaggio 5"}));
  EXPECT_EQ(posta_->LeggiUidPop(account_).size(), 5u);
  EXPECT_FALSE(std::filesystem::exists(fileArrivo));
  EXPECT_EQ(Stati().back(), "pop@esempio.test: 2 messaggi nuovi");

  // The same bytes under two ids, the second one listed in the file of a killed download that began
  // after the first was stored: both are kept.
  {
    const std::string m = "From: <gemello@esempio.test>\r\nSubject: Gemello\r\n\r\nuguale\r\n";
    ASSERT_EQ(dovecot_->Consegna("INBOX", m), "");
    posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
    ASSERT_EQ(dovecot_->Consegna("INBOX", m), "");
  }
  std::string nuovo;
  for (const auto& id : SulServer())
    if (!posta_->LeggiUidPop(account_).count(id)) nuovo = id;
  ASSERT_FALSE(nuovo.empty());
  veltest::ScriviFile(fileArrivo, "da=" + std::to_string(posta_->Archivio().IdSuccessivo()) + "\n" + nuovo + "\n");
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_EQ(InArchivio().count("Gemello"), 2u);
}

// A message over the size limit set for the download, which the server's LIST shows: it is left on
// the server, not stored and its id not kept, the others are taken (and deleted), and the account's
// problem names its size. The next synchronisation stores nothing twice and leaves it there again.
TEST_F(VelPostaPopDovecot, AMessageOverTheLimitStaysOnTheServerAndTheOthersCome) {
  constexpr int64_t kLimite = 4096;
  posta_->MessaggioPopMassimo = kLimite;
  Consegna(1);
  {
    std::string m = "From: <grande@esempio.test>\r\nSubject: Grande\r\n\r\n";
    for (int i = 0; i < 20; ++i) m += std::string(500, 'g') + "\r\n";
    ASSERT_EQ(dovecot_->Consegna("INBOX", m), "");
  }
  Consegna(3);
  const auto ids = SulServer();
  ASSERT_EQ(ids.size(), 3u);
  int64_t dimensione = 0;
  {
    WPop3Client c;
    c.ConnettiAsync("localhost", dovecot_->PortaPop3Tls(), WImapSicurezza::Tls);
    c.LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword);
    for (const auto& [numero, byte] : c.DimensioniAsync())
      if (numero == 2) dimensione = byte;
    c.QuitAsync();
  }
  ASSERT_GT(dimensione, kLimite);
  const std::string atteso = Testi::F(
      "Un messaggio di almeno {0} è rimasto sul server: è troppo grande per essere scaricato (al massimo {1}).",
      VelAllegati::Dimensione(dimensione), VelAllegati::Dimensione(kLimite));

  for (int giro = 0; giro < 2; ++giro) {
    posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
    EXPECT_EQ(posta_->Problema(account_.Id), atteso);
    EXPECT_EQ(Stati().back(), "pop@esempio.test: " + atteso);
    EXPECT_EQ(InArchivio(), (std::multiset<std::string>{"Messaggio 1", "Messaggio 3"}));
    EXPECT_EQ(SulServer(), std::vector<std::string>{ids[1]});
    EXPECT_FALSE(posta_->LeggiUidPop(account_).count(ids[1]));
  }

  // Under a larger limit it comes.
  posta_->MessaggioPopMassimo = 1024 * 1024;
  posta_->SincronizzaPopAsync(account_, velpeer::DovecotProva::kPassword, {});
  EXPECT_EQ(posta_->Problema(account_.Id), std::nullopt);
  EXPECT_EQ(InArchivio(), (std::multiset<std::string>{"Grande", "Messaggio 1", "Messaggio 3"}));
  EXPECT_TRUE(SulServer().empty());
}

}  // namespace velpostapoppeer_test
