// Mailbox changes reaching a real Dovecot: the replay of flags, keywords, moves and expunges, an
// unreachable server and a folder the server no longer has, undo before and after the replay, and
// the folder commands on a server whose hierarchy separator is ".".

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"
#include "tests/engine/posta/VelPostaCrashProva.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/support/VelTest.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/ProxyGuasti.h"

namespace velpostamodifichepeer_test {

const std::string kIo = "utente@esempio.test";
using Ids = std::vector<int32_t>;

std::string Messaggio(const std::string& oggetto) {
  return "From: Anna <anna@esempio.test>\r\nTo: utente@esempio.test\r\nSubject: " + oggetto +
         "\r\nMessage-ID: <" + oggetto + "@esempio.test>\r\nDate: Thu, 17 Dec 2026 11:00:00 +0000\r\n\r\ncorpo\r\n";
}

class Modifiche : public ::testing::Test {
 protected:
  void Avvia(const std::string& separatore = "/", const std::string& configurazione = "") {
    VEL_RICHIEDI_PEER(velpeer::DovecotProva::Programma().has_value(), "dovecot (dovecot-imapd)");
    velpeer::DovecotProva::Opzioni o;
    o.SenzaTls = true;
    o.Separatore = separatore;
    o.Configurazione = configurazione;
    dovecot_ = std::make_unique<velpeer::DovecotProva>(o);
    posta_ = profilo_.Apri();
    // The pass a folder command starts would replay the queued actions on its own thread: these
    // tests replay them themselves, when they choose.
    posta_->GiroDopoCartella = nullptr;
    account_ = velpostaprova::NuovoAccount(kIo, "127.0.0.1");
    account_.PortaImap = dovecot_->Porta();
    account_.Sicurezza = WImapSicurezza::Nessuna;
    account_.Utente = velpeer::DovecotProva::kUtente;
    posta_->Salva(account_, velpeer::DovecotProva::kPassword);
    radice_ = WFolderName::ToFs(kIo);
  }
  std::unique_ptr<WImapClient> Client() {
    auto c = std::make_unique<WImapClient>();
    c->ConnettiAsync("127.0.0.1", dovecot_->Porta(), WImapSicurezza::Nessuna, {});
    c->LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
    return c;
  }
  // Every selectable server folder mirrored into the archive, as a pass would.
  void Sincronizza() {
    auto c = Client();
    WImapSync s(*c, posta_->Archivio(), kIo);
    for (const auto& f : c->ElencaAsync({})) {
      auto piano = s.PreparaCartellaAsync(f, {});
      for (const auto& l : piano.Lotti) s.ScaricaLottoAsync(piano, l, {});
      (void)s.ConcludiCartellaAsync(piano, {});
    }
    c->LogoutAsync({});
  }
  // Mail delivered to the inbox by subject, the server folders made, and all of it mirrored into
  // the archive: the start of the tests that move mail around.
  void Prepara(std::initializer_list<const char*> mail, std::initializer_list<const char*> cartelle) {
    for (const char* m : mail) ASSERT_EQ(dovecot_->Consegna("INBOX", Messaggio(m)), "") << m;
    {
      auto c = Client();
      for (const char* f : cartelle) (void)c->CreaCartellaAsync(f, {});
    }
    Sincronizza();
  }
  // The server's state of a folder's messages by subject.
  std::map<std::string, WImapStatoMessaggio> SulServer(const std::string& cartella) {
    auto c = Client();
    (void)c->SelezionaAsync(cartella, true, {});
    std::map<std::string, WImapStatoMessaggio> out;
    auto uid = c->CercaUidAsync("ALL", {});
    if (uid.empty()) return out;
    auto stati = c->StatoMessaggiAsync(WImapClient::InsiemeUid(uid), {});
    for (const auto& m : c->ScaricaAsync(uid, true, {})) {
      if (!m.Byte) continue;
      std::string testo(m.Byte->begin(), m.Byte->end());
      size_t i = testo.find("Subject: ");
      out[testo.substr(i + 9, testo.find('\r', i) - i - 9)] = stati[m.Uid];
    }
    return out;
  }
  std::vector<std::string> NomiServer() {
    auto c = Client();
    std::vector<std::string> n;
    for (const auto& f : c->ElencaAsync({})) n.push_back(f.Nome);
    std::sort(n.begin(), n.end());
    return n;
  }
  int32_t Id(const std::string& oggetto) {
    for (const auto& r : posta_->Archivio().Tabella().Tutti())
      if (r.Oggetto == oggetto) return r.Id;
    ADD_FAILURE() << "manca " << oggetto;
    return 0;
  }
  WMailRecord Record(int32_t id) { return *posta_->Archivio().Tabella().Trova(id); }
  std::string Percorso(const std::string& nome) { return radice_ + "/" + nome; }

  velpostaprova::Profilo profilo_;
  std::unique_ptr<velpeer::DovecotProva> dovecot_;
  std::unique_ptr<VelPosta> posta_;
  VelAccount account_;
  std::string radice_;
};

TEST_F(Modifiche, ReplicaFlagParoleSpostamentiECancellazioni) {
  Avvia();
  if (IsSkipped()) return;
  for (const char* s : {"uno", "due", "tre", "quattro"}) ASSERT_EQ(dovecot_->Consegna("INBOX", Messaggio(s)), "");
  Sincronizza();
  const int32_t uno = Id("uno"), due = Id("due"), tre = Id("tre"), quattro = Id("quattro");
  ASSERT_NE(Record(uno).Uid, 0u);
  velprova::RegistroCatturato log;
  posta_->CambiaFlag({uno, due}, WMailFlags::Letto, true, std::nullopt);
  posta_->CambiaFlag({due}, WMailFlags::Letto, false, std::nullopt);
  posta_->CambiaFlag({uno}, WMailFlags::Contrassegnato, true, std::nullopt);
  posta_->Etichetta({uno}, "$label2", true, "Lavoro");
  EXPECT_EQ(posta_->Sposta({tre}, Percorso("Trash")), 1);
  EXPECT_EQ(posta_->Elimina(Ids{quattro}), 0);  // into the Trash
  EXPECT_EQ(Record(tre).Uid, 0u);
  EXPECT_EQ(posta_->Archivio().Azioni().Tutte().size(), 7u);
  posta_->InviaAzioniAsync({});
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  auto inbox = SulServer("INBOX");
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox["uno"].Flag & (WMailFlags::Letto | WMailFlags::Contrassegnato), WMailFlags::Letto | WMailFlags::Contrassegnato);
  EXPECT_EQ(inbox["uno"].Etichette, std::vector<std::string>{"$label2"});
  EXPECT_FALSE(HaFlag(inbox["due"].Flag, WMailFlags::Letto));
  auto cestino = SulServer("Trash");
  EXPECT_EQ(cestino.size(), 2u);
  // The moved copies got their new UID back from the server's answer.
  EXPECT_NE(Record(tre).Uid, 0u);
  EXPECT_NE(Record(quattro).Uid, 0u);
  // Deleting from the Trash expunges on the server.
  EXPECT_EQ(posta_->Elimina(Ids{quattro}), 1);
  posta_->InviaAzioniAsync({});
  cestino = SulServer("Trash");
  EXPECT_EQ(cestino.size(), 1u);
  EXPECT_TRUE(cestino.contains("tre"));
  auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, kIo + ": 7 modifiche portate sul server")) << ::testing::PrintToString(righe);
  EXPECT_TRUE(velprova::Contiene(righe, kIo + ": 1 modifiche portate sul server"));
}

TEST_F(Modifiche, ServerIrraggiungibileECartellaSparita) {
  Avvia();
  if (IsSkipped()) return;
  ASSERT_EQ(dovecot_->Consegna("INBOX", Messaggio("uno")), "");
  {
    auto c = Client();
    (void)c->CreaCartellaAsync("Sparira", {});
  }
  ASSERT_EQ(dovecot_->Consegna("Sparira", Messaggio("due")), "");
  Sincronizza();
  const int32_t uno = Id("uno"), due = Id("due");
  {
    auto c = Client();
    (void)c->EliminaCartellaAsync("Sparira", {});
  }
  posta_->CambiaFlag({uno, due}, WMailFlags::Letto, true, std::nullopt);
  // Nobody listens: everything stays queued, with one line.
  velprova::RegistroCatturato log;
  auto copia = *posta_->CopiaAccount(account_.Id);
  const int portaVera = copia.PortaImap;
  copia.PortaImap = velpeer::PortaLibera();
  posta_->Salva(copia, velpeer::DovecotProva::kPassword);
  posta_->InviaAzioniAsync({});
  EXPECT_EQ(posta_->Archivio().Azioni().Tutte().size(), 2u);
  EXPECT_TRUE(posta_->SemaforoGiro.Libero());
  // Back online: INBOX's action is applied, the vanished folder's refused for good and dropped.
  copia.PortaImap = portaVera;
  posta_->Salva(copia, velpeer::DovecotProva::kPassword);
  posta_->InviaAzioniAsync({});
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  EXPECT_TRUE(HaFlag(SulServer("INBOX")["uno"].Flag, WMailFlags::Letto));
  auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, kIo + ": modifiche in attesa, server non raggiungibile ora ("))
      << ::testing::PrintToString(righe);
  EXPECT_TRUE(velprova::Contiene(righe, kIo + ": azione scartata dal server: "));
}

// A folder where the user's rights on the server (its ACL) let no change, or only the read mark, be
// kept: Dovecot answers every STORE there with OK and keeps nothing it may not. Such a change is
// refused and said as any other, the next pass puts the copies back as the server has them, and a
// change the folder keeps, or one in another folder, reaches the server in the same replay.
TEST_F(Modifiche, UnCambioCheLaCartellaNonPuoTenereVieneDettoScartato) {
  Avvia("/", "mail_plugins = $mail_plugins acl\nplugin {\n  acl = vfile:cache_secs=0\n}\n");
  if (IsSkipped()) return;
  ASSERT_EQ(dovecot_->Consegna("INBOX", Messaggio("fuori")), "");
  {
    auto c = Client();
    (void)c->CreaCartellaAsync("Condivisa", {});
  }
  for (const char* m : {"uno", "due"}) ASSERT_EQ(dovecot_->Consegna("Condivisa", Messaggio(m)), "") << m;
  Sincronizza();
  const int32_t fuori = Id("fuori"), uno = Id("uno"), due = Id("due");
  const auto acl = dovecot_->Cartella() / "mail" / velpeer::DovecotProva::kUtente / ".Condivisa" / "dovecot-acl";
  ASSERT_TRUE(std::filesystem::is_directory(acl.parent_path()));
  struct Caso {
    const char* diritti;
    bool lettoTenuto;
  };
  for (const Caso& caso : {Caso{"owner lr\n", false}, Caso{"owner lrs\n", true}}) {
    SCOPED_TRACE(caso.diritti);
    veltest::ScriviFile(acl, caso.diritti);
    velprova::RegistroCatturato log;
    posta_->CambiaFlag({uno}, WMailFlags::Letto, true, std::nullopt);
    posta_->CambiaFlag({due}, WMailFlags::Contrassegnato, true, std::nullopt);
    posta_->CambiaFlag({fuori}, WMailFlags::Contrassegnato, !HaFlag(Record(fuori).Flag, WMailFlags::Contrassegnato),
                       std::nullopt);
    const bool stellaFuori = HaFlag(Record(fuori).Flag, WMailFlags::Contrassegnato);
    posta_->InviaAzioniAsync({});
    EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
    const auto righe = log.Righe();
    const std::string scartata = kIo + ": azione scartata dal server: AggiungiFlag uid ";
    EXPECT_EQ(velprova::Contiene(righe, scartata + std::to_string(Record(uno).Uid) + " in " + Percorso("Condivisa")),
              !caso.lettoTenuto)
        << ::testing::PrintToString(righe);
    EXPECT_TRUE(velprova::Contiene(righe, scartata + std::to_string(Record(due).Uid) + " in " + Percorso("Condivisa")))
        << ::testing::PrintToString(righe);
    EXPECT_FALSE(velprova::Contiene(righe, "uid " + std::to_string(Record(fuori).Uid) + " in " + Percorso("INBOX")));
    // The window is told once for the replay, naming the folder (not the one whose change went).
    EXPECT_EQ(posta_->Scartate(account_.Id),
              "Il server non ha accettato le tue modifiche nella cartella «\u2068Condivisa\u2069»: la posta è tornata "
              "com'è sul server.");
    // The server as the replay left it, and the copies after the next pass: the same.
    auto server = SulServer("Condivisa");
    EXPECT_EQ(HaFlag(server["uno"].Flag, WMailFlags::Letto), caso.lettoTenuto);
    EXPECT_FALSE(HaFlag(server["due"].Flag, WMailFlags::Contrassegnato));
    EXPECT_EQ(HaFlag(SulServer("INBOX")["fuori"].Flag, WMailFlags::Contrassegnato), stellaFuori);
    Sincronizza();
    EXPECT_EQ(HaFlag(Record(uno).Flag, WMailFlags::Letto), caso.lettoTenuto);
    EXPECT_FALSE(HaFlag(Record(due).Flag, WMailFlags::Contrassegnato));
    EXPECT_EQ(HaFlag(Record(fuori).Flag, WMailFlags::Contrassegnato), stellaFuori);
    // Back to unread for the next case, where the rights allow it.
    veltest::ScriviFile(acl, "owner lrwstipekxa\n");
    posta_->CambiaFlag({uno}, WMailFlags::Letto, false, std::nullopt);
    posta_->InviaAzioniAsync({});
    EXPECT_FALSE(HaFlag(SulServer("Condivisa")["uno"].Flag, WMailFlags::Letto));
    // The program's next pass, giving up nothing, lets the notice go.
    posta_->SincronizzaAsync(*posta_->AccountDaId(account_.Id), {});
    EXPECT_EQ(posta_->Scartate(account_.Id), std::nullopt);
  }
}

// One change the server refuses for good (a move into a folder it no longer has: "NO [TRYCREATE]")
// costs only itself: the read mark and the star queued after it in the same folder reach the server
// in the same replay, and the pass after keeps them.
TEST_F(Modifiche, UnRifiutoNonPortaViaIlResto) {
  Avvia();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Prepara({"uno", "due", "tre"}, {"Sparira"}));
  const int32_t uno = Id("uno"), due = Id("due"), tre = Id("tre");
  {
    auto c = Client();
    (void)c->EliminaCartellaAsync("Sparira", {});
  }
  velprova::RegistroCatturato log;
  EXPECT_EQ(posta_->Sposta({uno}, Percorso("Sparira")), 1);
  posta_->CambiaFlag({due}, WMailFlags::Letto, true, std::nullopt);
  posta_->CambiaFlag({tre}, WMailFlags::Contrassegnato, true, std::nullopt);
  posta_->InviaAzioniAsync({});
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  const auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, kIo + ": azione scartata dal server: Sposta uid "))
      << ::testing::PrintToString(righe);
  EXPECT_FALSE(velprova::Contiene(righe, kIo + ": azione scartata dal server: AggiungiFlag"))
      << ::testing::PrintToString(righe);
  auto server = SulServer("INBOX");
  EXPECT_TRUE(HaFlag(server["due"].Flag, WMailFlags::Letto));
  EXPECT_TRUE(HaFlag(server["tre"].Flag, WMailFlags::Contrassegnato));
  EXPECT_EQ(posta_->Scartate(account_.Id),
            "Il server non ha accettato le tue modifiche nella cartella «\u2068INBOX\u2069»: la posta è tornata com'è "
            "sul server.");
  Sincronizza();
  EXPECT_TRUE(HaFlag(Record(due).Flag, WMailFlags::Letto));
  EXPECT_TRUE(HaFlag(Record(tre).Flag, WMailFlags::Contrassegnato));
  // The refused move is put back as the server has it by the program's own pass: the mail in
  // INBOX, once; and that pass, giving up nothing, lets the notice go.
  posta_->SincronizzaAsync(*posta_->AccountDaId(account_.Id), {});
  int inArrivo = 0, altrove = 0;
  for (const auto& r : posta_->Archivio().Tabella().Tutti())
    if (r.Oggetto == "uno") ++(r.Cartella == Percorso("INBOX") ? inArrivo : altrove);
  EXPECT_EQ(inArrivo, 1);
  EXPECT_EQ(altrove, 0);
  EXPECT_EQ(posta_->Scartate(account_.Id), std::nullopt);
}

TEST_F(Modifiche, AnnullaPrimaEDopoLaReplica) {
  Avvia();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Prepara({"uno"}, {"Lavoro"}));
  const int32_t uno = Id("uno");
  const uint32_t uid = Record(uno).Uid;
  // Before the replay: the queued move is withdrawn, the UID comes back, the server sees nothing.
  EXPECT_EQ(posta_->Sposta({uno}, Percorso("Lavoro")), 1);
  EXPECT_EQ(posta_->AnnullaAsync({}), "Mail spostata");
  EXPECT_EQ(Record(uno).Uid, uid);
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  // After the replay: the reverse move is queued and brings the server copy back.
  EXPECT_EQ(posta_->Sposta({uno}, Percorso("Lavoro")), 1);
  posta_->InviaAzioniAsync({});
  EXPECT_TRUE(SulServer("INBOX").empty());
  EXPECT_EQ(SulServer("Lavoro").size(), 1u);
  EXPECT_EQ(posta_->AnnullaAsync({}), "Mail spostata");
  EXPECT_EQ(Record(uno).Cartella, Percorso("INBOX"));
  ASSERT_EQ(posta_->Archivio().Azioni().Tutte().size(), 1u);
  posta_->InviaAzioniAsync({});
  EXPECT_EQ(SulServer("INBOX").size(), 1u);
  EXPECT_TRUE(SulServer("Lavoro").empty());
  EXPECT_NE(Record(uno).Uid, 0u);
}

// Mail moved (or brought back by an undo) has no UID in its new folder until the move reaches the
// server; a change of its flags meanwhile is the user's all the same. After the replay and a pass
// the copy keeps it, and so does the server's.
TEST_F(Modifiche, UnCambioDiFlagMentreLoSpostamentoAttendeArrivaAlServer) {
  Avvia();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Prepara({"uno", "due", "tre"}, {"Lavoro"}));
  const int32_t uno = Id("uno"), due = Id("due"), tre = Id("tre");
  posta_->CambiaFlag({tre}, WMailFlags::Letto, true, std::nullopt);
  posta_->InviaAzioniAsync({});
  // A move still queued, then changed: read, flagged.
  EXPECT_EQ(posta_->Sposta({uno}, Percorso("Lavoro")), 1);
  ASSERT_EQ(Record(uno).Uid, 0u);
  posta_->CambiaFlag({uno}, WMailFlags::Letto, true, std::nullopt);
  posta_->CambiaFlag({uno}, WMailFlags::Contrassegnato, true, std::nullopt);
  // A deletion that reached the server, undone, then changed while the way back is queued.
  EXPECT_EQ(posta_->Elimina(Ids{due, tre}), 0);
  posta_->InviaAzioniAsync({});
  ASSERT_EQ(SulServer("Trash").size(), 2u);
  ASSERT_TRUE(posta_->AnnullaAsync({}).has_value());
  ASSERT_EQ(Record(due).Uid, 0u);
  posta_->CambiaFlag({due}, WMailFlags::Letto, true, std::nullopt);
  posta_->CambiaFlag({tre}, WMailFlags::Letto, false, std::nullopt);
  // The replay, and the passes after it (the flags put right on the server reach it by the next
  // replay; a pass meanwhile leaves the copies alone).
  posta_->InviaAzioniAsync({});
  Sincronizza();
  posta_->InviaAzioniAsync({});
  Sincronizza();
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  EXPECT_EQ(Record(uno).Cartella, Percorso("Lavoro"));
  EXPECT_EQ(Record(uno).Flag & (WMailFlags::Letto | WMailFlags::Contrassegnato), WMailFlags::Letto | WMailFlags::Contrassegnato);
  EXPECT_TRUE(HaFlag(Record(due).Flag, WMailFlags::Letto));
  EXPECT_FALSE(HaFlag(Record(tre).Flag, WMailFlags::Letto));
  auto lavoro = SulServer("Lavoro");
  EXPECT_EQ(lavoro["uno"].Flag & (WMailFlags::Letto | WMailFlags::Contrassegnato), WMailFlags::Letto | WMailFlags::Contrassegnato);
  auto inbox = SulServer("INBOX");
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_TRUE(HaFlag(inbox["due"].Flag, WMailFlags::Letto));
  EXPECT_FALSE(HaFlag(inbox["tre"].Flag, WMailFlags::Letto));
}

// Keywords changed on mail whose move (or whose way back after an undo) waits for the server are
// queued under the moved message and follow its copy: after the replay and a pass, the copy and the
// server's keep them.
TEST_F(Modifiche, UnaParolaChiaveMentreLoSpostamentoAttendeArrivaAlServer) {
  Avvia();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Prepara({"uno", "due"}, {"Lavoro"}));
  const int32_t uno = Id("uno"), due = Id("due");
  posta_->Etichetta({uno, due}, "$label1", true, "Importante");
  posta_->InviaAzioniAsync({});
  // A move still queued, then its keywords changed (one added, one taken off).
  EXPECT_EQ(posta_->Sposta({uno}, Percorso("Lavoro")), 1);
  ASSERT_EQ(Record(uno).Uid, 0u);
  posta_->Etichetta({uno}, "$label2", true, "Lavoro");
  posta_->Etichetta({uno}, "$label1", false, "Importante");
  // A move that reached the server, undone, then changed while the way back is queued.
  EXPECT_EQ(posta_->Sposta({due}, Percorso("Lavoro")), 1);
  posta_->InviaAzioniAsync({});
  ASSERT_TRUE(posta_->AnnullaAsync({}).has_value());
  ASSERT_EQ(Record(due).Uid, 0u);
  posta_->Etichetta({due}, "$label3", true, "Personale");
  for (int giro = 0; giro < 2; ++giro) {
    posta_->InviaAzioniAsync({});
    Sincronizza();
  }
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  EXPECT_EQ(Record(uno).Cartella, Percorso("Lavoro"));
  EXPECT_EQ(Record(uno).Etichette, std::vector<std::string>{"$label2"});
  EXPECT_EQ(Record(due).Cartella, Percorso("INBOX"));
  EXPECT_EQ(Record(due).Etichette, (std::vector<std::string>{"$label1", "$label3"}));
  auto lavoro = SulServer("Lavoro");
  ASSERT_EQ(lavoro.size(), 1u);
  EXPECT_EQ(lavoro["uno"].Etichette, std::vector<std::string>{"$label2"});
  auto inbox = SulServer("INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  auto parole = inbox["due"].Etichette;
  std::sort(parole.begin(), parole.end());
  EXPECT_EQ(parole, (std::vector<std::string>{"$label1", "$label3"}));
}

// Mail whose move still waits for the server is moved on, brought back by an undo or deleted for
// good: each change goes under the moved message, so after the replay the server holds the mail
// where the user left it, and the passes after it agree (nothing deleted comes back).
TEST_F(Modifiche, SpostataDiNuovoOEliminataMentreLoSpostamentoAttendeFinisceDoveLaLascia) {
  Avvia();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Prepara({"uno", "due", "tre", "quattro", "cinque"}, {"Lavoro", "Altro"}));
  const int32_t uno = Id("uno"), due = Id("due"), tre = Id("tre"), quattro = Id("quattro");
  // Moved on to a third folder, then marked read there.
  EXPECT_EQ(posta_->Sposta({uno}, Percorso("Lavoro")), 1);
  EXPECT_EQ(posta_->Sposta({uno}, Percorso("Altro")), 1);
  posta_->CambiaFlag({uno}, WMailFlags::Letto, true, std::nullopt);
  // In the Trash, then deleted for good from there; and moved, trashed, deleted for good.
  EXPECT_EQ(posta_->Elimina(Ids{tre}), 0);
  EXPECT_EQ(posta_->Elimina(Ids{tre}), 1);
  EXPECT_EQ(posta_->Sposta({quattro}, Percorso("Lavoro")), 1);
  EXPECT_EQ(posta_->Elimina(Ids{quattro}), 0);
  EXPECT_EQ(posta_->Elimina(Ids{quattro}), 1);
  EXPECT_EQ(posta_->AnnullaAsync({}), std::nullopt);
  // Moved twice, the second move undone: the first still waits, and stays.
  EXPECT_EQ(posta_->Sposta({due}, Percorso("Lavoro")), 1);
  EXPECT_EQ(posta_->Sposta({due}, Percorso("Altro")), 1);
  EXPECT_EQ(posta_->AnnullaAsync({}), "Mail spostata");
  EXPECT_EQ(Record(due).Cartella, Percorso("Lavoro"));
  for (int giro = 0; giro < 2; ++giro) {
    posta_->InviaAzioniAsync({});
    Sincronizza();
    for (const auto& a : posta_->Archivio().Azioni().Tutte()) ADD_FAILURE() << giro << " " << a.Riga();
    auto inbox = SulServer("INBOX"), lavoro = SulServer("Lavoro"), altro = SulServer("Altro"), cestino = SulServer("Trash");
    EXPECT_EQ(inbox.size(), 1u) << giro;
    EXPECT_TRUE(inbox.contains("cinque"));
    ASSERT_EQ(lavoro.size(), 1u) << giro;
    EXPECT_TRUE(lavoro.contains("due"));
    ASSERT_EQ(altro.size(), 1u) << giro;
    EXPECT_TRUE(HaFlag(altro["uno"].Flag, WMailFlags::Letto));
    EXPECT_TRUE(cestino.empty()) << giro;
    EXPECT_EQ(posta_->Archivio().Tabella().Tutti().size(), 3u) << giro;
    EXPECT_EQ(Record(uno).Cartella, Percorso("Altro"));
    EXPECT_NE(Record(uno).Uid, 0u);
    EXPECT_TRUE(HaFlag(Record(uno).Flag, WMailFlags::Letto));
    EXPECT_EQ(Record(due).Cartella, Percorso("Lavoro"));
    EXPECT_NE(Record(due).Uid, 0u);
  }
}

// A label change made while a replay runs, before that replay has moved the mail, is queued under
// the moved message's old UID after the replay read the log: the replay after carries it to the
// server's copy (here the log as such a change leaves it, the move done).
TEST_F(Modifiche, UnaParolaChiaveAccodataDuranteLaReplicaDelloSpostamentoArrivaAlServer) {
  Avvia();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Prepara({"uno"}, {"Lavoro"}));
  const int32_t uno = Id("uno");
  const uint32_t vecchio = Record(uno).Uid;
  EXPECT_EQ(posta_->Sposta({uno}, Percorso("Lavoro")), 1);
  posta_->InviaAzioniAsync({});
  ASSERT_NE(Record(uno).Uid, 0u);
  posta_->Archivio().ImpostaEtichette(uno, {"$label2"});
  posta_->Archivio().Azioni().Aggiungi(WMailAzione{WMailTipoAzione::AggiungiEtichetta, Percorso("INBOX"), vecchio,
                                                   WMailFlags::Nessuno, "$label2", uno});
  for (int giro = 0; giro < 2; ++giro) {
    posta_->InviaAzioniAsync({});
    Sincronizza();
    EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty()) << giro;
    auto lavoro = SulServer("Lavoro");
    ASSERT_EQ(lavoro.size(), 1u);
    EXPECT_EQ(lavoro["uno"].Etichette, std::vector<std::string>{"$label2"}) << giro;
    EXPECT_EQ(Record(uno).Etichette, std::vector<std::string>{"$label2"}) << giro;
  }
}

// The same stranded label change, and the mail moved again after its first move reached the server
// and before the change was replayed: on to a third folder, or back to the folder it came from. The
// second move waits, the copy has no UID yet; the label reaches the copy the user ends with.
TEST_F(Modifiche, UnaParolaChiaveRimastaSottoIlVecchioUidSegueLaMailSpostataDiNuovo) {
  Avvia();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Prepara({"uno", "due"}, {"Lavoro", "Altro"}));
  const int32_t uno = Id("uno"), due = Id("due");
  const uint32_t vecchioUno = Record(uno).Uid, vecchioDue = Record(due).Uid;
  EXPECT_EQ(posta_->Sposta({uno, due}, Percorso("Lavoro")), 2);
  posta_->InviaAzioniAsync({});
  ASSERT_NE(Record(uno).Uid, 0u);
  ASSERT_NE(Record(due).Uid, 0u);
  for (auto [id, vecchio] : {std::pair{uno, vecchioUno}, std::pair{due, vecchioDue}}) {
    posta_->Archivio().ImpostaEtichette(id, {"$label2"});
    posta_->Archivio().Azioni().Aggiungi(WMailAzione{WMailTipoAzione::AggiungiEtichetta, Percorso("INBOX"), vecchio,
                                                     WMailFlags::Nessuno, "$label2", id});
  }
  EXPECT_EQ(posta_->Sposta({uno}, Percorso("Altro")), 1);
  EXPECT_EQ(posta_->Sposta({due}, Percorso("INBOX")), 1);
  for (int giro = 0; giro < 2; ++giro) {
    posta_->InviaAzioniAsync({});
    Sincronizza();
    EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty()) << giro;
    auto altro = SulServer("Altro");
    ASSERT_EQ(altro.size(), 1u) << giro;
    EXPECT_EQ(altro["uno"].Etichette, std::vector<std::string>{"$label2"}) << giro;
    auto inbox = SulServer("INBOX");
    ASSERT_EQ(inbox.size(), 1u) << giro;
    EXPECT_EQ(inbox["due"].Etichette, std::vector<std::string>{"$label2"}) << giro;
    EXPECT_TRUE(SulServer("Lavoro").empty()) << giro;
    EXPECT_EQ(Record(uno).Cartella, Percorso("Altro"));
    EXPECT_EQ(Record(due).Cartella, Percorso("INBOX"));
    EXPECT_EQ(Record(uno).Etichette, std::vector<std::string>{"$label2"}) << giro;
    EXPECT_EQ(Record(due).Etichette, std::vector<std::string>{"$label2"}) << giro;
  }
}

// The user moves mail on and marks it read while a replay is moving it, after the replay read the
// log: the move on and the mark are queued under the old UID, which the replay's MOVE empties. They
// follow the server's copy in the same replay, and the passes after agree. (The replay is held where
// it appends a change of another mail left under its old UID, before the move.)
TEST_F(Modifiche, SpostataDiNuovoMentreLaReplicaLaSpostaFinisceDoveLaLascia) {
  Avvia();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Prepara({"uno", "due"}, {"Lavoro", "Altro"}));
  const int32_t uno = Id("uno"), due = Id("due");
  const uint32_t vecchioDue = Record(due).Uid;
  EXPECT_EQ(posta_->Sposta({due}, Percorso("Lavoro")), 1);
  posta_->InviaAzioniAsync({});
  posta_->Archivio().ImpostaEtichette(due, {"$label2"});
  posta_->Archivio().Azioni().Aggiungi(WMailAzione{WMailTipoAzione::AggiungiEtichetta, Percorso("INBOX"), vecchioDue,
                                                   WMailFlags::Nessuno, "$label2", due});
  EXPECT_EQ(posta_->Sposta({uno}, Percorso("Lavoro")), 1);
  bool primo = true;
  posta_->Archivio().Azioni().PrimaDiAggiungere = [&] {
    if (!std::exchange(primo, false)) return;
    EXPECT_EQ(posta_->Sposta({uno}, Percorso("Altro")), 1);
    posta_->CambiaFlag({uno}, WMailFlags::Letto, true, std::nullopt);
  };
  posta_->InviaAzioniAsync({});
  posta_->Archivio().Azioni().PrimaDiAggiungere = nullptr;
  EXPECT_FALSE(primo);
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  for (int giro = 0; giro < 2; ++giro) {
    Sincronizza();
    auto altro = SulServer("Altro");
    ASSERT_EQ(altro.size(), 1u) << giro;
    EXPECT_TRUE(HaFlag(altro["uno"].Flag, WMailFlags::Letto)) << giro;
    auto lavoro = SulServer("Lavoro");
    ASSERT_EQ(lavoro.size(), 1u) << giro;
    EXPECT_EQ(lavoro["due"].Etichette, std::vector<std::string>{"$label2"}) << giro;
    EXPECT_EQ(posta_->Archivio().Tabella().Conteggio(), 2) << giro;
    EXPECT_EQ(Record(uno).Cartella, Percorso("Altro"));
    EXPECT_NE(Record(uno).Uid, 0u);
    EXPECT_TRUE(HaFlag(Record(uno).Flag, WMailFlags::Letto)) << giro;
    EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty()) << giro;
  }
}

// A change of mail the replay is moving, made while the server's answer to the MOVE (the new UIDs)
// is on its way: the change reads the records before they take their new UIDs and queues its actions
// under the old ones, and its append is held until the replay has gone on without it or waits for
// it. Whatever the change, once the replay and the passes after have run, the server and the archive
// agree on where the mail is and what it carries, and nothing is left in the log.
TEST_F(Modifiche, UnCambioMentreLaReplicaAttendeINuoviUidArrivaAlServer) {
  Avvia();
  if (IsSkipped()) return;
  constexpr int kQuante = 120;  // mail of each case
  std::map<std::string, velpostacrashprova::SulServerCrash> seminati;
  velpostacrashprova::SeminaCrash(*dovecot_, "INBOX", 0, 5 * kQuante, seminati);
  ASSERT_NO_FATAL_FAILURE(Prepara({}, {"Lavoro"}));
  velpeer::ProxyGuasti proxy("127.0.0.1", dovecot_->Porta());
  account_.PortaImap = proxy.Porta();
  posta_->Salva(account_, velpeer::DovecotProva::kPassword);
  const std::string cestino = Percorso("Trash");
  struct Caso {
    const char* nome;
    std::function<void(const Ids&)> fai;
    const char* dove;  // the server folder the mail ends in; nothing when it is gone
    WMailFlags flag;
    const char* etichetta;
  };
  const Caso casi[] = {
      {"marked read", [&](const Ids& v) { posta_->CambiaFlag(v, WMailFlags::Letto, true, std::nullopt); }, "Trash",
       WMailFlags::Letto, nullptr},
      {"labelled", [&](const Ids& v) { posta_->Etichetta(v, "$label2", true, "label2"); }, "Trash",
       WMailFlags::Nessuno, "$label2"},
      {"moved on", [&](const Ids& v) { EXPECT_EQ(posta_->Sposta(v, Percorso("Lavoro")), kQuante); }, "Lavoro",
       WMailFlags::Nessuno, nullptr},
      {"deleted for good", [&](const Ids& v) { EXPECT_EQ(posta_->Elimina(v), kQuante); }, nullptr,
       WMailFlags::Nessuno, nullptr},
      {"the Trash emptied", [&](const Ids&) { EXPECT_GE(posta_->SvuotaCartella(cestino), kQuante); }, nullptr,
       WMailFlags::Nessuno, nullptr},
  };
  auto& log = posta_->Archivio().Azioni();
  int trattenute = 0;
  for (size_t k = 0; k < std::size(casi); ++k) {
    const Caso& c = casi[k];
    SCOPED_TRACE(c.nome);
    Ids v;
    std::vector<std::string> oggetti;
    for (size_t i = k * kQuante; i < (k + 1) * kQuante; ++i) {
      oggetti.push_back("INBOX " + std::to_string(i));
      v.push_back(Id(oggetti.back()));
    }
    // Into the Trash: the moves wait in the log, the copies there have no UID.
    EXPECT_EQ(posta_->Elimina(v), 0);
    proxy.TrattieniQuandoIlServerInvia("[COPYUID ");
    std::atomic<bool> finita = false;
    auto replica = std::async(std::launch::async, [&] {
      posta_->InviaAzioniAsync({});
      finita = true;
    });
    if (!proxy.AttendiTrattenute(++trattenute)) {
      proxy.Riprendi();
      replica.get();
      FAIL() << "the replay sent no MOVE";
    }
    // The server has moved the mail; its answer is held.
    const auto io = std::this_thread::get_id();
    bool trattenuto = false;
    log.PrimaDiAggiungere = [&] {
      if (std::this_thread::get_id() != io || std::exchange(trattenuto, true)) return;
      proxy.Riprendi();
      // The replay has the answer and waits for this change (or, without the wait, has gone on).
      EXPECT_TRUE(veltest::AttendiCondizione([&] { return log.InAttesaDiCambi() > 0 || finita; }, std::chrono::seconds(120)));
    };
    c.fai(v);
    log.PrimaDiAggiungere = nullptr;
    replica.get();
    EXPECT_TRUE(trattenuto);
    for (int giro = 0; giro < 2; ++giro) {
      posta_->InviaAzioniAsync({});
      Sincronizza();
      for (const auto& a : log.Tutte()) ADD_FAILURE() << giro << " " << a.Riga();
      std::map<std::string, std::pair<std::string, WImapStatoMessaggio>> la;
      for (const char* f : {"INBOX", "Lavoro", "Trash"})
        for (auto& [oggetto, stato] : SulServer(f)) la.emplace(oggetto, std::pair{std::string(f), std::move(stato)});
      std::map<std::string, WMailRecord> qui;
      for (const auto& r : posta_->Archivio().Tabella().Tutti()) qui.emplace(r.Oggetto, r);
      int diversi = 0;
      for (const auto& oggetto : oggetti) {
        const auto s = la.find(oggetto);
        const auto q = qui.find(oggetto);
        std::string errore;
        if (!c.dove) {
          if (s != la.end()) errore = "still on the server in " + s->second.first;
          if (q != qui.end()) errore += " still here in " + q->second.Cartella;
        } else if (s == la.end() || q == qui.end()) {
          errore = "missing on the server or here";
        } else if (s->second.first != c.dove || q->second.Cartella != Percorso(c.dove)) {
          errore = "on the server in " + s->second.first + ", here in " + q->second.Cartella;
        } else if (!HaFlag(s->second.second.Flag, c.flag) || !HaFlag(q->second.Flag, c.flag)) {
          errore = "without its mark";
        } else if (c.etichetta && (s->second.second.Etichette != std::vector<std::string>{c.etichetta} ||
                                   q->second.Etichette != std::vector<std::string>{c.etichetta})) {
          errore = "without its label";
        }
        if (!errore.empty() && ++diversi <= 3) ADD_FAILURE() << giro << " " << oggetto << ": " << errore;
      }
      EXPECT_EQ(diversi, 0) << giro;
    }
  }
}

// Mail moved to the Trash, its move still waiting, then deleted for good there, the deletion killed
// after it queued its actions and before the copies here went (the log and the archive as such a
// kill leaves them): the replay moves the mail and deletes it on the server, and the passes after
// take the copies here away too, in a Trash empty till then and in one holding mail that stays.
TEST_F(Modifiche, UnaCancellazioneUccisaPrimaDiTogliereLeCopieFinisceAncheQui) {
  Avvia();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Prepara({"uno", "due", "tre", "resta"}, {}));
  const std::string cestino = Percorso("Trash");
  auto eliminaUccisa = [&](const Ids& ids) {
    std::vector<uint32_t> vecchi;
    for (int32_t id : ids) vecchi.push_back(Record(id).Uid);
    EXPECT_EQ(posta_->Elimina(ids), 0);  // into the Trash, the moves queued
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(Record(ids[i]).Cartella, cestino);
      ASSERT_EQ(Record(ids[i]).Uid, 0u);
      posta_->Archivio().Azioni().Aggiungi(
          WMailAzione{WMailTipoAzione::Elimina, Percorso("INBOX"), vecchi[i], WMailFlags::Nessuno, std::nullopt, ids[i]});
    }
  };
  auto controlla = [&](const std::set<std::string>& nelCestino, const std::set<std::string>& nellInbox) {
    for (int giro = 0; giro < 2; ++giro) {
      posta_->InviaAzioniAsync({});
      Sincronizza();
      EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty()) << giro;
      std::map<std::string, std::set<std::string>> qui, la;
      for (const auto& r : posta_->Archivio().Tabella().Tutti()) qui[r.Cartella].insert(r.Oggetto);
      for (const char* f : {"INBOX", "Trash"})
        for (const auto& [oggetto, stato] : SulServer(f)) la[Percorso(f)].insert(oggetto);
      EXPECT_EQ(qui[cestino], nelCestino) << giro;
      EXPECT_EQ(la[cestino], nelCestino) << giro;
      EXPECT_EQ(qui[Percorso("INBOX")], nellInbox) << giro;
      EXPECT_EQ(la[Percorso("INBOX")], nellInbox) << giro;
    }
  };
  const int32_t uno = Id("uno"), due = Id("due"), tre = Id("tre"), resta = Id("resta");
  // The Trash has never held mail here.
  ASSERT_NO_FATAL_FAILURE(eliminaUccisa({uno, due}));
  controlla({}, {"tre", "resta"});
  // The Trash holds mail that stays, below the deleted mail's new UID.
  EXPECT_EQ(posta_->Elimina(Ids{resta}), 0);
  controlla({"resta"}, {"tre"});
  ASSERT_NO_FATAL_FAILURE(eliminaUccisa({tre}));
  controlla({"resta"}, {});
}

// A move killed after it queued its actions and before the copies here moved (the log and the
// archive as such a kill leaves them), one of the copies marked read after the restart: the replay
// moves the mail on the server and the copies here follow it, the same records with their marks,
// none fetched again as new mail.
TEST_F(Modifiche, UnoSpostamentoUccisoPrimaDelleCopieQuiLePortaDoveIlServerLeHa) {
  Avvia();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Prepara({"uno", "due", "tre"}, {"Lavoro"}));
  const Ids ids{Id("uno"), Id("due")};
  for (int32_t id : ids) {
    const auto r = Record(id);
    posta_->Archivio().Azioni().Aggiungi(
        WMailAzione{WMailTipoAzione::Sposta, r.Cartella, r.Uid, r.Flag, Percorso("Lavoro"), id});
  }
  posta_->CambiaFlag({ids[0]}, WMailFlags::Letto, true, std::nullopt);
  for (int giro = 0; giro < 2; ++giro) {
    // The window hears of the copies the replay moved here.
    int cambiata = 0;
    const auto iscrizione = posta_->PostaCambiata.Iscrivi([&] { ++cambiata; });
    posta_->InviaAzioniAsync({});
    posta_->PostaCambiata.Cancella(iscrizione);
    if (giro == 0) {
      EXPECT_GT(cambiata, 0);
    }
    int32_t nuovi = 0;
    {
      auto c = Client();
      WImapSync s(*c, posta_->Archivio(), kIo);
      for (const auto& f : c->ElencaAsync({})) {
        auto piano = s.PreparaCartellaAsync(f, {});
        for (const auto& l : piano.Lotti) s.ScaricaLottoAsync(piano, l, {});
        nuovi += s.ConcludiCartellaAsync(piano, {}).Nuovi;
      }
    }
    EXPECT_EQ(nuovi, 0) << giro;
    EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty()) << giro;
    EXPECT_EQ(posta_->Archivio().Tabella().Conteggio(), 3) << giro;
    auto lavoro = SulServer("Lavoro");
    EXPECT_EQ(lavoro.size(), 2u) << giro;
    EXPECT_TRUE(HaFlag(lavoro["uno"].Flag, WMailFlags::Letto)) << giro;
    EXPECT_EQ(SulServer("INBOX").size(), 1u) << giro;
    for (int32_t id : ids) {
      const auto r = posta_->Archivio().Tabella().Trova(id);
      ASSERT_TRUE(r) << giro << " " << id;
      EXPECT_EQ(r->Cartella, Percorso("Lavoro")) << giro;
      EXPECT_NE(r->Uid, 0u) << giro;
    }
    EXPECT_TRUE(HaFlag(Record(ids[0]).Flag, WMailFlags::Letto)) << giro;
  }
}

// Changes asked to be sent while something else holds the synchronisation gate (here a suspension,
// as an import takes it) are sent once the gate is given back, without a pass; a change asked to be
// sent while that sending runs is sent by the one after it.
TEST_F(Modifiche, UnInvioChiestoACancelloPresoParteQuandoSiLibera) {
  Avvia();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Prepara({"uno", "due"}, {"Lavoro"}));
  const int32_t uno = Id("uno"), due = Id("due");
  velprova::RegistroCatturato log;
  auto inviate = [&] { return log.Conta("modifiche portate sul server"); };
  auto sospensione = posta_->SospendiSincronizzazione();
  ASSERT_EQ(posta_->Sposta({uno}, Percorso("Lavoro")), 1);
  posta_->CambiaFlag({uno}, WMailFlags::Letto, true, std::nullopt);
  posta_->InviaAzioniAsync({});
  EXPECT_EQ(inviate(), 0);
  EXPECT_EQ(SulServer("INBOX").size(), 2u);
  // The replay appends the read mark for the moved copy: the user marks "due" read meanwhile.
  bool primo = true;
  posta_->Archivio().Azioni().PrimaDiAggiungere = [&] {
    if (!std::exchange(primo, false)) return;
    std::thread([&] {
      posta_->CambiaFlag({due}, WMailFlags::Letto, true, std::nullopt);
      posta_->InviaAzioniAsync({});
    }).join();
  };
  sospensione->Rilascia();
  const bool finito = log.Attendi("modifiche portate sul server", 2, std::chrono::seconds(120));
  posta_->Archivio().Azioni().PrimaDiAggiungere = nullptr;
  ASSERT_TRUE(finito) << log.Tutto();
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  EXPECT_FALSE(primo);
  auto lavoro = SulServer("Lavoro");
  auto inbox = SulServer("INBOX");
  ASSERT_EQ(lavoro.size(), 1u);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_TRUE(HaFlag(lavoro["uno"].Flag, WMailFlags::Letto));
  EXPECT_TRUE(HaFlag(inbox["due"].Flag, WMailFlags::Letto));
  EXPECT_EQ(posta_->AzioniInAttesa.load(), 0);
}

// The user marks mail read while a pass is still storing it: the pass has written the messages'
// records (the list shows them) and not completed them, and the change has written the archive
// and not yet queued its actions when the pass completes the records and compares the server's
// flags. Neither undoes the change: the mail stays read, the change can be undone, and the
// server gets it.
TEST_F(Modifiche, UnCambioDuranteIlGiroCheSalvaLaMailResta) {
  Avvia();
  if (IsSkipped()) return;
  for (const char* s : {"uno", "due"}) ASSERT_EQ(dovecot_->Consegna("INBOX", Messaggio(s)), "");
  std::promise<void> trattenuto, libera;
  std::shared_future<void> liberata = libera.get_future().share();
  bool primo = true;
  posta_->Archivio().Azioni().PrimaDiAggiungere = [&] {
    if (!std::exchange(primo, false)) return;
    trattenuto.set_value();
    liberata.wait();
  };
  std::jthread cambio;
  posta_->Archivio().DopoScrittura = [&](const std::filesystem::path&) {
    if (cambio.joinable()) return;
    Ids ids;
    for (const auto& r : posta_->Archivio().Tabella().Tutti()) ids.push_back(r.Id);
    cambio = std::jthread([this, ids] {
      posta_->CambiaFlag(ids, WMailFlags::Letto, true, "Mail segnata come letta|{0} mail segnate come lette");
    });
    trattenuto.get_future().wait();
  };
  Sincronizza();
  posta_->Archivio().DopoScrittura = nullptr;
  libera.set_value();
  ASSERT_TRUE(cambio.joinable());
  cambio.join();
  posta_->Archivio().Azioni().PrimaDiAggiungere = nullptr;
  const int32_t uno = Id("uno"), due = Id("due");
  EXPECT_EQ(posta_->DaAnnullare(), "2 mail segnate come lette");
  for (int32_t id : {uno, due}) EXPECT_TRUE(HaFlag(Record(id).Flag, WMailFlags::Letto)) << id;
  posta_->InviaAzioniAsync({});
  Sincronizza();
  for (int32_t id : {uno, due}) EXPECT_TRUE(HaFlag(Record(id).Flag, WMailFlags::Letto)) << id;
  for (const auto& [oggetto, stato] : SulServer("INBOX")) EXPECT_TRUE(HaFlag(stato.Flag, WMailFlags::Letto)) << oggetto;
}

// The user deletes mail while a pass is still storing it: the pass has written the messages'
// pending records (the list shows them), given the first its file and not the second yet. Both go
// to the Trash with their files, can be undone, and reach the server's Trash; reconciliation
// meanwhile neither drops them nor takes their files for new mail.
TEST_F(Modifiche, MailEliminataMentreIlGiroLaSalvaVaNelCestino) {
  Avvia();
  if (IsSkipped()) return;
  Sincronizza();  // the server's folders, the Trash among them, are known before the mail comes
  for (const char* s : {"uno", "due"}) ASSERT_EQ(dovecot_->Consegna("INBOX", Messaggio(s)), "");
  bool fatto = false;
  posta_->Archivio().DopoScrittura = [&](const std::filesystem::path&) {
    if (std::exchange(fatto, true)) return;
    Ids ids;
    for (const auto& r : posta_->Archivio().Tabella().Tutti()) ids.push_back(r.Id);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(posta_->Elimina(ids), 0) << "to the Trash, not for good";
    (void)posta_->Archivio().Riconcilia();
  };
  Sincronizza();
  posta_->Archivio().DopoScrittura = nullptr;
  ASSERT_TRUE(fatto);
  const int32_t uno = Id("uno"), due = Id("due");
  EXPECT_EQ(posta_->Archivio().Tabella().Conteggio(), 2);
  for (int32_t id : {uno, due}) {
    EXPECT_EQ(Record(id).Cartella, Percorso("Trash")) << id;
    EXPECT_NO_THROW((void)posta_->Archivio().Leggi(id)) << id;
  }
  EXPECT_EQ(posta_->DaAnnullare(), "2 mail nel Cestino");
  EXPECT_EQ(posta_->Archivio().Azioni().Tutte().size(), 2u);
  posta_->InviaAzioniAsync({});
  EXPECT_TRUE(SulServer("INBOX").empty());
  EXPECT_EQ(SulServer("Trash").size(), 2u);
  Sincronizza();
  EXPECT_EQ(posta_->Archivio().Tabella().Conteggio(), 2);
  for (const auto& r : posta_->Archivio().Tabella().Tutti()) {
    EXPECT_EQ(r.Cartella, Percorso("Trash")) << r.Oggetto;
    EXPECT_NE(r.Uid, 0u) << r.Oggetto;
    EXPECT_NO_THROW((void)posta_->Archivio().Leggi(r.Id)) << r.Oggetto;
  }
}

TEST_F(Modifiche, CartelleConSeparatorePunto) {
  Avvia(".");
  if (IsSkipped()) return;
  Sincronizza();
  EXPECT_EQ(posta_->CreaCartellaAsync(radice_, "Fatture 2024.01", {}),
            "Il nome non può contenere «.», il separatore delle cartelle del server.");
  EXPECT_EQ(posta_->CreaCartellaAsync(radice_, "Lavoro", {}), std::nullopt);
  Sincronizza();
  EXPECT_EQ(posta_->CreaCartellaAsync(Percorso("Lavoro"), "Sotto", {}), std::nullopt);
  EXPECT_EQ(posta_->CreaCartellaAsync(radice_, "Altro", {}), std::nullopt);
  ASSERT_EQ(dovecot_->Consegna("Lavoro.Sotto", Messaggio("dentro")), "");
  Sincronizza();
  const int32_t dentro = Id("dentro");
  EXPECT_EQ(Record(dentro).Cartella, Percorso("Lavoro/Sotto"));
  posta_->CambiaFlag({dentro}, WMailFlags::Letto, true, std::nullopt);

  // A refusal of the server leaves the archive and the queue as they were.
  EXPECT_NE(posta_->RinominaCartellaAsync(Percorso("Lavoro"), "Altro", {}), std::nullopt);
  EXPECT_EQ(Record(dentro).Cartella, Percorso("Lavoro/Sotto"));
  EXPECT_EQ(posta_->Archivio().Azioni().Tutte()[0].Cartella, Percorso("Lavoro/Sotto"));

  // The rename reaches the server, the archive and the queued action, which then replays there.
  EXPECT_EQ(posta_->RinominaCartellaAsync(Percorso("Lavoro"), " Progetti ", {}), std::nullopt);
  EXPECT_EQ(NomiServer(), (std::vector<std::string>{"Altro", "Drafts", "INBOX", "Progetti", "Progetti.Sotto", "Sent", "Trash"}));
  EXPECT_EQ(Record(dentro).Cartella, Percorso("Progetti/Sotto"));
  EXPECT_EQ(posta_->Archivio().Azioni().Tutte()[0].Cartella, Percorso("Progetti/Sotto"));
  posta_->InviaAzioniAsync({});
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  EXPECT_TRUE(HaFlag(SulServer("Progetti.Sotto")["dentro"].Flag, WMailFlags::Letto));

  // Deleting a folder with a subfolder removes both on the server and in the archive.
  EXPECT_EQ(posta_->EliminaCartellaAsync(Percorso("Progetti"), {}), std::nullopt);
  EXPECT_EQ(NomiServer(), (std::vector<std::string>{"Altro", "Drafts", "INBOX", "Sent", "Trash"}));
  EXPECT_FALSE(posta_->Archivio().Tabella().Trova(dentro));
  EXPECT_FALSE(std::filesystem::exists(posta_->Archivio().PercorsoAssoluto(Percorso("Progetti"))));
  EXPECT_EQ(posta_->EliminaCartellaAsync(Percorso("INBOX"), {}), "Questa cartella non si può eliminare.");
}

// Where each message is, by subject, here and on the server (a folder name, once per copy).
using Dove = std::map<std::string, std::multiset<std::string>>;

// A move, a deletion into the Trash and a deletion for good of more mail than one block, each
// stopped part way: the action log refuses to take its actions (as a full disk refuses them; a
// killed process stops at the same point), or a message's file will not leave its folder. The
// change says it failed, and once the replay and the next passes have run, every message is in the
// same folder here as on the server, once: no copy here stays where the server never hears it went.
TEST_F(Modifiche, UnoSpostamentoOUnaCancellazioneInterrottiNonLascianoLaPostaFuoriPosto) {
  Avvia();
  if (IsSkipped()) return;
  constexpr int kQuante = 300;  // more than one block of changes
  std::map<std::string, velpostacrashprova::SulServerCrash> seminati;
  velpostacrashprova::SeminaCrash(*dovecot_, "INBOX", 0, 4 * kQuante, seminati);
  velpostacrashprova::SeminaCrash(*dovecot_, "Trash", 0, 2 * kQuante, seminati);
  ASSERT_NO_FATAL_FAILURE(Prepara({}, {"Lavoro"}));
  ASSERT_EQ(posta_->Archivio().Tabella().Conteggio(), 6 * kQuante);
  auto ids = [&](const std::string& cartella, int da) {
    Ids v;
    for (int i = da; i < da + kQuante; ++i) v.push_back(Id(cartella + " " + std::to_string(i)));
    return v;
  };
  auto locale = [&] {
    Dove d;
    for (const auto& r : posta_->Archivio().Tabella().Tutti())
      d[r.Oggetto].insert(r.Cartella.substr(radice_.size() + 1));
    return d;
  };
  auto server = [&] {
    Dove d;
    for (const char* f : {"INBOX", "Lavoro", "Trash"})
      for (const auto& [oggetto, stato] : SulServer(f)) d[oggetto].insert(f);
    return d;
  };
  // A file that cannot be renamed (immutable): its move and every one after it in the change fail.
  auto bloccaFile = [&](int32_t id, bool si) {
    const auto r = Record(id);
    const auto file = posta_->Archivio().PercorsoAssoluto(r.Cartella) / r.NomeFile();
    return std::system(("chattr " + std::string(si ? "+i" : "-i") + " '" + file.string() + "' 2>/dev/null").c_str()) ==
           0;
  };
  enum class Guasto { Log, File, Nessuno };
  struct Caso {
    const char* nome;
    std::function<void()> fai;
    Guasto guasto;
    const char* bloccato;  // Guasto::File: the message whose file cannot leave (the 100th of the change)
    int andate = -1;       // when not -1: messages INBOX andate.. (kQuante of them) are gone on both sides
  };
  const std::string cestino = Percorso("Trash");
  const Caso casi[] = {
      {"move", [&] { posta_->Sposta(ids("INBOX", 0), Percorso("Lavoro")); }, Guasto::Log, nullptr},
      {"into the Trash", [&] { posta_->Elimina(ids("INBOX", kQuante)); }, Guasto::Log, nullptr},
      {"for good", [&] { posta_->Elimina(ids("Trash", 0)); }, Guasto::Log, nullptr},
      {"move, a file held", [&] { posta_->Sposta(ids("INBOX", 2 * kQuante), Percorso("Lavoro")); }, Guasto::File,
       "INBOX 699"},
      {"for good, a file held", [&] { posta_->Elimina(ids("Trash", kQuante)); }, Guasto::File, "Trash 399"},
      {"emptying the Trash", [&] { posta_->SvuotaCartella(cestino); }, Guasto::Log, nullptr},
      // Emptied before the replay has taken the mail there: it goes from where the server has it.
      {"into the Trash and emptied at once",
       [&] {
         posta_->Elimina(ids("INBOX", 3 * kQuante));
         const auto nelCestino = posta_->Archivio().Tabella().IdDove(
             [&](const WMailRecord& r) { return r.Cartella == cestino; });
         EXPECT_GE(nelCestino.size(), static_cast<size_t>(kQuante));
         EXPECT_EQ(posta_->SvuotaCartella(cestino), static_cast<int32_t>(nelCestino.size()));
         EXPECT_FALSE(posta_->Archivio().Azioni().Tutte().empty());
       },
       Guasto::Nessuno, nullptr, 3 * kQuante},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    std::optional<int32_t> bloccato;
    if (c.guasto == Guasto::File) {
      bloccato = Id(c.bloccato);
      if (!bloccaFile(*bloccato, true)) GTEST_SKIP() << "no immutable files here (chattr)";
    } else if (c.guasto == Guasto::Log) {
      posta_->Archivio().Azioni().PrimaDiAggiungere = [] { throw std::runtime_error("spazio esaurito sul disco"); };
    }
    if (c.guasto == Guasto::Nessuno)
      c.fai();
    else
      EXPECT_ANY_THROW(c.fai());
    posta_->Archivio().Azioni().PrimaDiAggiungere = nullptr;
    if (bloccato) bloccaFile(*bloccato, false);
    posta_->InviaAzioniAsync({});
    Sincronizza();
    Sincronizza();
    EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
    const Dove qui = locale(), la = server();
    EXPECT_EQ(qui.size(), la.size());
    int diversi = 0;
    for (const auto& [oggetto, cartelle] : la) {
      const auto q = qui.find(oggetto);
      if (q == qui.end() || q->second != cartelle) {
        if (++diversi <= 3)
          ADD_FAILURE() << oggetto << ": on the server in " << *cartelle.begin() << " x" << cartelle.size()
                        << ", here " << (q == qui.end() ? std::string("nowhere") : *q->second.begin());
      }
    }
    EXPECT_EQ(diversi, 0);
    if (c.andate >= 0) {
      int rimaste = 0;
      for (int i = c.andate; i < c.andate + kQuante; ++i) {
        const std::string oggetto = "INBOX " + std::to_string(i);
        rimaste += static_cast<int>(qui.contains(oggetto)) + static_cast<int>(la.contains(oggetto));
      }
      EXPECT_EQ(rimaste, 0);
    }
  }
}

}  // namespace velpostamodifichepeer_test
