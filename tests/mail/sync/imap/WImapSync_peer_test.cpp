// Folder synchronisation and offline replay against a real Dovecot started on loopback: first
// download, resume after a process killed half-way, new mail, flags and keywords changed by another
// client, messages expunged elsewhere, a message above the batch byte limit, a recreated mailbox
// (new UIDVALIDITY) and the replay of queued actions.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "mail/store/WMailStore.h"
#include "mail/archive/WFileArchivio.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WMailIndex.h"
#include "mail/sync/imap/WImapSync.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/support/VelTest.h"

using namespace std::chrono_literals;
using velpeer::DovecotProva;

namespace {

const std::string kConto = "utente@example.org";

std::string Messaggio(const std::string& chiave, size_t corpo = 300) {
  std::string s = "From: Mittente <a@example.org>\r\nTo: b@example.org\r\nSubject: prova " + chiave +
                  "\r\nDate: Thu, 17 Dec 2026 10:00:00 +0100\r\nMessage-ID: <" + chiave +
                  "@example.org>\r\n\r\nparola" + chiave + " testo di prova\r\n";
  std::string riga = "abcdefghij klmnopqrst uvwxyz 0123456789 ABCDEFGHIJ KLMNOPQRST UVWXYZ\r\n";
  while (s.size() < corpo) s += riga;
  return s;
}

std::span<const uint8_t> Byte(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class SyncDovecot : public velpeer::ProvaConDovecot<> {
 protected:
  void SetUp() override {
    velpeer::ProvaConDovecot<>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<WMailStore>(archivio_.Percorso());
  }

  std::unique_ptr<WImapClient> Connesso() {
    auto c = std::make_unique<WImapClient>();
    c->TempoLimite = 30s;
    c->Registro = [this](const std::string& r) {
      std::lock_guard l(m_);
      registro_.push_back(r);
    };
    c->ConnettiAsync("localhost", dovecot_->PortaTls(), WImapSicurezza::Tls, {});
    c->LoginAsync(DovecotProva::kUtente, DovecotProva::kPassword, {});
    return c;
  }
  void DimenticaRegistro() {
    std::lock_guard l(m_);
    registro_.clear();
  }
  std::vector<std::string> Comandi(const std::string& inizio) {
    std::lock_guard l(m_);
    std::vector<std::string> r;
    for (const auto& x : registro_)
      if (x.rfind("C: ", 0) == 0 && x.find(inizio) != std::string::npos) r.push_back(x);
    return r;
  }

  // A mailbox made afresh with the given messages (appended in order, so UIDs 1..n).
  void Casella(WImapClient& c, const std::string& nome, const std::vector<std::string>& messaggi,
               WMailFlags flag = WMailFlags::Nessuno) {
    c.InviaAsync({std::string("DELETE"), WImapClient::Quota(nome)}, {});
    c.CreaCartellaAsync(nome, {});
    for (const auto& m : messaggi) c.AggiungiMessaggioAsync(nome, Byte(m), flag, {});
  }

  static WImapCartella Cartella(const std::string& nome) { return WImapCartella{nome, "/", {}}; }

  // One pass the way the engine runs it on one connection: each batch stored while the next one
  // downloads.
  static WImapEsitoSync Passo(WImapSync& s, const std::string& nome) {
    auto piano = s.PreparaCartellaAsync(Cartella(nome), {});
    for (size_t i = 0; i < piano.Lotti.size(); ++i)
      s.ScaricaLottoAsync(piano, piano.Lotti[i], {},
                          i + 1 < piano.Lotti.size() ? piano.Lotti[i + 1] : std::vector<uint32_t>{});
    return s.ConcludiCartellaAsync(piano, {});
  }

  // One pass of `nome` in a child process that dies by SIGKILL where `prepara` arranges it (through
  // the child's store or client): no destructor, no flush. The store is closed meanwhile and opened
  // again afterwards.
  void PassoUcciso(const std::string& nome, const std::function<void(WMailStore&, WImapClient&)>& prepara) {
    store_.reset();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        WMailStore s(archivio_.Percorso());
        auto c = Connesso();
        prepara(s, *c);
        WImapSync sync(*c, s, kConto);
        Passo(sync, nome);
      } catch (...) {
      }
      ::_exit(3);
    }
    int stato = 0;
    ASSERT_EQ(::waitpid(pid, &stato, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(stato) && WTERMSIG(stato) == SIGKILL) << stato;
    store_ = std::make_unique<WMailStore>(archivio_.Percorso());
  }
  // Kills the child right after its n-th message file is complete.
  static std::function<void(WMailStore&, WImapClient&)> DopoFile(int n) {
    return [n](WMailStore& s, WImapClient&) {
      s.DopoScrittura = [n, scritti = 0](const std::filesystem::path&) mutable {
        if (++scritti == n) ::raise(SIGKILL);
      };
    };
  }

  std::string Percorso(const std::string& nome) { return store_->Cartella(kConto, Cartella(nome).Livelli()); }
  std::vector<WMailRecord> Record(const std::string& nome) {
    std::vector<WMailRecord> r;
    for (auto& x : store_->Tabella().Tutti())
      if (x.Cartella == Percorso(nome)) r.push_back(x);
    std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.Uid < b.Uid; });
    return r;
  }

  // Files, records and index entries of the local folder match the server's messages byte for byte.
  void Uguale(WImapClient& c, const std::string& nome, size_t soloLocali = 0) {
    c.SelezionaAsync(nome, true, {});
    auto uid = c.CercaUidAsync("ALL", {});
    std::map<uint32_t, std::string> server;
    for (const auto& m : c.ScaricaAsync(uid, true, {}))
      server[m.Uid] = std::string(m.Byte->begin(), m.Byte->end());
    auto record = Record(nome);
    ASSERT_EQ(record.size(), server.size() + soloLocali) << nome;
    std::set<uint32_t> visti;
    auto indice = store_->Indice().Id();
    std::set<int32_t> indicizzati(indice.begin(), indice.end());
    for (const auto& r : record) {
      EXPECT_TRUE(indicizzati.count(r.Id)) << "no index entry for " << r.Id;
      if (r.Uid == 0) continue;
      EXPECT_TRUE(visti.insert(r.Uid).second) << "UID " << r.Uid << " stored twice";
      ASSERT_TRUE(server.count(r.Uid)) << "UID " << r.Uid << " not on the server";
      EXPECT_EQ(store_->Leggi(r.Id), server[r.Uid]) << "UID " << r.Uid;
    }
    size_t file = 0;
    for (const auto& f : store_->ElencoEml())
      if (f.Cartella == Percorso(nome)) ++file;
    EXPECT_EQ(file, record.size());
  }

  veltest::CartellaTemporanea archivio_;
  std::unique_ptr<WMailStore> store_;
  std::mutex m_;
  std::vector<std::string> registro_;
};

TEST_F(SyncDovecot, FirstPassKilledResumedThenNewMailFlagsAndExpunges) {
  const std::string nome = "Posta/Lavoro";
  auto admin = Connesso();
  std::vector<std::string> messaggi;
  for (int i = 1; i <= 120; ++i) messaggi.push_back(Messaggio("lav" + std::to_string(i), 2000 + i * 10));
  Casella(*admin, nome, messaggi);

  // The first pass runs in a child process that dies (SIGKILL) right after the 70th message file is
  // complete, before its record exists: no destructor, no flush.
  ASSERT_NO_FATAL_FAILURE(PassoUcciso(nome, DopoFile(70)));

  // Restart: every message of the interrupted batch got its record with its UID before its file was
  // written, so the 20 files written before the kill are complete messages with their UIDs, and the
  // next pass downloads only the rest.
  EXPECT_EQ(store_->Riconcilia(), WRiconciliazione{});
  size_t prima = Record(nome).size();
  EXPECT_EQ(prima, 70u);
  for (const auto& r : Record(nome)) EXPECT_NE(r.Uid, 0u) << r.Id;
  EXPECT_EQ(WImapSync::LeggiStato(store_->PercorsoAssoluto(Percorso(nome)) / ".wmailimap").Ultimo, 0u);

  auto c = Connesso();
  WImapSync sync(*c, *store_, kConto);
  std::vector<std::tuple<std::string, int32_t, int32_t>> avanzamento;
  sync.Avanzamento.Iscrivi([&](const std::string& n, int32_t f, int32_t t) { avanzamento.emplace_back(n, f, t); });
  auto piano = sync.PreparaCartellaAsync(Cartella(nome), {});
  EXPECT_EQ(piano.Totale, 120 - 70);
  EXPECT_TRUE(piano.InAttesa.empty());
  ASSERT_FALSE(piano.Lotti.empty());
  // The killed pass had stored the newest batch (71 to 120) and part of the next: what is left
  // ends at 1.
  EXPECT_EQ(piano.Lotti.back().front(), 1u);
  // Copies above the last new UID are already here: the folder is complete up to 120 afterwards.
  EXPECT_EQ(piano.UltimoNuovo, 120u);
  for (const auto& l : piano.Lotti) sync.ScaricaLottoAsync(piano, l, {});
  auto esito = sync.ConcludiCartellaAsync(piano, {});
  EXPECT_EQ(esito.Nuovi, 50);
  EXPECT_EQ(esito.Ultimo, 120u);
  ASSERT_FALSE(avanzamento.empty());
  EXPECT_EQ(avanzamento.back(), std::make_tuple(nome, 50, 50));
  Uguale(*admin, nome);
  EXPECT_EQ(WImapSync::LeggiStato(piano.FileStato),
            (WImapSync::Stato{nome, std::nullopt, "/", piano.StatoCartella.UidValidity, 120}));

  // Nothing changed: nothing happens.
  auto vuoto = Passo(sync, nome);
  EXPECT_FALSE(vuoto.Cambiamenti()) << vuoto.ToString();

  // New mail arrives on the next pass.
  for (int i = 121; i <= 123; ++i)
    admin->AggiungiMessaggioAsync(nome, Byte(Messaggio("lav" + std::to_string(i))), WMailFlags::Nessuno, {});
  EXPECT_EQ(Passo(sync, nome).Nuovi, 3);
  Uguale(*admin, nome);

  // Another client changes flags and keywords and expunges two messages; a local change still
  // queued for UID 9 wins over the server.
  admin->SelezionaAsync(nome, false, {});
  admin->ImpostaFlagAsync({5}, WMailFlags::Letto | WMailFlags::Contrassegnato, true, {});
  admin->ImpostaEtichettaAsync({6}, "$Lavoro", true, {});
  admin->ImpostaFlagAsync({9}, WMailFlags::Letto, true, {});
  admin->CancellaDefinitivoAsync({7, 8}, {});
  auto r9 = Record(nome)[8];
  ASSERT_EQ(r9.Uid, 9u);
  store_->Azioni().Aggiungi(WMailAzione{WMailTipoAzione::AggiungiFlag, Percorso(nome), 9, WMailFlags::Bozza,
                                        std::nullopt, r9.Id});
  auto e = Passo(sync, nome);
  EXPECT_EQ(e.ToString(), nome + ": 0 nuovi, 2 flag, 2 tolti");
  auto record = Record(nome);
  ASSERT_EQ(record.size(), 121u);
  std::map<uint32_t, WMailRecord> perUid;
  for (const auto& r : record) perUid[r.Uid] = r;
  EXPECT_EQ(perUid[5].Flag, WMailFlags::Letto | WMailFlags::Contrassegnato);
  EXPECT_EQ(perUid[6].Etichette, std::vector<std::string>{"$Lavoro"});
  EXPECT_EQ(perUid[9].Flag, r9.Flag);
  EXPECT_FALSE(perUid.count(7) || perUid.count(8));
  Uguale(*admin, nome);
}

// Messages without a Message-ID cannot be matched to anything: a pass killed in the middle of a batch
// and resumed must still give exactly one copy of each.
TEST_F(SyncDovecot, KilledPassOfMessagesWithoutMessageIdGivesNoDuplicates) {
  const std::string nome = "SenzaId";
  auto admin = Connesso();
  std::vector<std::string> messaggi;
  for (int i = 1; i <= 200; ++i) {
    std::string m = Messaggio("sid" + std::to_string(i), 1500);
    const size_t a = m.find("Message-ID:");
    m.erase(a, m.find("\r\n", a) + 2 - a);
    messaggi.push_back(std::move(m));
  }
  Casella(*admin, nome, messaggi);
  for (int colpo : {30, 95}) {
    ASSERT_NO_FATAL_FAILURE(PassoUcciso(nome, DopoFile(colpo)));
    store_->Riconcilia();
  }
  auto c = Connesso();
  WImapSync sync(*c, *store_, kConto);
  Passo(sync, nome);
  Uguale(*admin, nome);
  EXPECT_EQ(Record(nome).size(), 200u);
}

// A local copy without a UID is bound to a server message only when the Message-ID and the size
// both match: a different message that shares its Message-ID is downloaded on its own.
TEST_F(SyncDovecot, SharedMessageIdIsMatchedOnSizeToo) {
  const std::string nome = "Doppi";
  auto admin = Connesso();
  const std::string uno = Messaggio("stesso", 800);
  std::string due = Messaggio("stesso", 1600);
  Casella(*admin, nome, {due});
  // The local copy of the other message with that Message-ID, put in the folder by hand.
  const std::string cartella = Percorso(nome);
  veltest::ScriviFile(store_->PercorsoAssoluto(cartella) / "nota.eml", uno);
  store_->Riconcilia();
  auto c = Connesso();
  WImapSync sync(*c, *store_, kConto);
  Passo(sync, nome);
  Uguale(*admin, nome, 1);
  size_t senzaUid = 0;
  for (const auto& r : Record(nome))
    if (r.Uid == 0) {
      ++senzaUid;
      EXPECT_EQ(store_->Leggi(r.Id), uno);
    }
  EXPECT_EQ(senzaUid, 1u);
}

TEST_F(SyncDovecot, MessageAboveTheByteLimitIsABatchOfItsOwn) {
  const std::string nome = "Grandi";
  auto admin = Connesso();
  Casella(*admin, nome, {Messaggio("g1"), Messaggio("g2", 5 * 1024 * 1024 + 17), Messaggio("g3")});
  auto c = Connesso();
  WImapSync sync(*c, *store_, kConto);
  auto piano = sync.PreparaCartellaAsync(Cartella(nome), {});
  EXPECT_EQ(piano.Lotti, (std::vector<std::vector<uint32_t>>{{3}, {2}, {1}}));
  for (const auto& l : piano.Lotti) sync.ScaricaLottoAsync(piano, l, {});
  EXPECT_EQ(sync.ConcludiCartellaAsync(piano, {}).Nuovi, 3);
  Uguale(*admin, nome);
}

TEST_F(SyncDovecot, BatchesOfOnePlanOnTwoConnections) {
  const std::string nome = "Condivisa";
  auto admin = Connesso();
  std::vector<std::string> messaggi;
  for (int i = 1; i <= 160; ++i) messaggi.push_back(Messaggio("c" + std::to_string(i)));
  Casella(*admin, nome, messaggi);
  auto c1 = Connesso();
  auto c2 = Connesso();
  WImapSync s1(*c1, *store_, kConto), s2(*c2, *store_, kConto);
  auto piano = s1.PreparaCartellaAsync(Cartella(nome), {});
  ASSERT_EQ(piano.Lotti.size(), 4u);
  std::thread t([&] {
    for (size_t i = 1; i < piano.Lotti.size(); i += 2) s2.ScaricaLottoAsync(piano, piano.Lotti[i], {});
  });
  for (size_t i = 0; i < piano.Lotti.size(); i += 2) s1.ScaricaLottoAsync(piano, piano.Lotti[i], {});
  t.join();
  EXPECT_EQ(piano.Scaricati, 160);
  EXPECT_EQ(s1.ConcludiCartellaAsync(piano, {}).Nuovi, 160);
  Uguale(*admin, nome);
}

TEST_F(SyncDovecot, RecreatedMailboxReloadsKeepsLocalOnlyCopiesAndDropsOldActions) {
  const std::string nome = "Rinnovata";
  auto admin = Connesso();
  std::vector<std::string> messaggi;
  for (int i = 1; i <= 5; ++i) messaggi.push_back(Messaggio("r" + std::to_string(i)));
  Casella(*admin, nome, messaggi);
  auto c = Connesso();
  WImapSync sync(*c, *store_, kConto);
  std::vector<std::string> scarti;
  sync.AzioneScartata.Iscrivi([&](const std::string& t) { scarti.push_back(t); });
  auto primo = Passo(sync, nome);
  ASSERT_EQ(primo.Nuovi, 5);

  // Two local copies without a server UID: one only here, one moved in and awaiting its UID.
  auto soloLocale = store_->Salva(kConto, {nome}, Messaggio("solo-locale"), 0, WMailFlags::Letto, true);
  auto spostata = store_->Salva(kConto, {nome}, Messaggio("arrivata"), 0, WMailFlags::Nessuno, true);
  // A queued change for UID 3 of the old numbering.
  const std::string percorso = Percorso(nome);
  store_->Azioni().Aggiungi(
      WMailAzione{WMailTipoAzione::AggiungiFlag, percorso, 3, WMailFlags::Contrassegnato, std::nullopt, 0});

  // The mailbox is recreated with the messages in reverse order: UID 3 now names another message.
  std::reverse(messaggi.begin(), messaggi.end());
  messaggi.push_back(Messaggio("arrivata"));
  Casella(*admin, nome, messaggi);

  // The replay must not flag the new UID 3.
  EXPECT_EQ(sync.ApplicaAzioniAsync({}), 1);
  ASSERT_EQ(scarti.size(), 1u);
  EXPECT_EQ(scarti[0], "AggiungiFlag uid 3 in " + percorso + ": UIDVALIDITY cambiato sul server");
  EXPECT_TRUE(Comandi("UID STORE").empty());

  // An action queued after the replay is dropped by the preparation that sees the new numbering.
  store_->Azioni().Aggiungi(WMailAzione{WMailTipoAzione::Elimina, percorso, 2, WMailFlags::Nessuno, std::nullopt, 0});
  auto esito = Passo(sync, nome);
  EXPECT_TRUE(esito.Riscaricata);
  EXPECT_EQ(esito.ToString(), nome + ": 5 nuovi, 0 flag, 0 tolti (UIDVALIDITY cambiato: cartella riscaricata)");
  ASSERT_EQ(scarti.size(), 2u);
  EXPECT_EQ(scarti[1], "Elimina uid 2 in " + percorso + ": UIDVALIDITY cambiato sul server");
  EXPECT_TRUE(store_->Azioni().Tutte().empty());

  Uguale(*admin, nome, 1);
  auto tenuta = store_->Tabella().Trova(soloLocale.Id);
  ASSERT_TRUE(tenuta);
  EXPECT_EQ(tenuta->Uid, 0u);
  auto abbinata = store_->Tabella().Trova(spostata.Id);
  ASSERT_TRUE(abbinata);
  EXPECT_EQ(abbinata->Uid, 6u);
  admin->SelezionaAsync(nome, true, {});
  for (const auto& [u, s] : admin->StatoMessaggiAsync("1:*", {}))
    EXPECT_FALSE(HaFlag(s.Flag, WMailFlags::Contrassegnato)) << u;
  // The next pass aligns flags again.
  EXPECT_FALSE(Passo(sync, nome).Cambiamenti());
}

TEST_F(SyncDovecot, ReplayMergesRunsMovesWithCopyUidAndReportsDiscards) {
  auto admin = Connesso();
  std::vector<std::string> messaggi;
  for (int i = 1; i <= 6; ++i) messaggi.push_back(Messaggio("a" + std::to_string(i)));
  Casella(*admin, "Azioni", messaggi);
  Casella(*admin, "Archivio", {Messaggio("x1")});
  Casella(*admin, "Altra", {Messaggio("y1"), Messaggio("y2")});
  auto c = Connesso();
  WImapSync sync(*c, *store_, kConto);
  std::vector<std::string> scarti;
  sync.AzioneScartata.Iscrivi([&](const std::string& t) { scarti.push_back(t); });
  for (const char* n : {"Azioni", "Archivio", "Altra"}) Passo(sync, n);
  const std::string az = Percorso("Azioni"), ar = Percorso("Archivio"), al = Percorso("Altra");
  const std::string locale = store_->Cartella(kConto, {"Solo qui"});
  WImapSync::SegnaCartellaLocale(store_->PercorsoAssoluto(locale), std::nullopt);

  auto rec = Record("Azioni");
  ASSERT_EQ(rec.size(), 6u);
  // The engine moves the local copy at once (UID 0) and queues the move.
  store_->Sposta(rec[3].Id, ar, 0);
  using T = WMailTipoAzione;
  std::vector<WMailAzione> azioni = {
      {T::AggiungiFlag, az, 1, WMailFlags::Letto, std::nullopt, rec[0].Id},
      {T::AggiungiFlag, az, 2, WMailFlags::Letto, std::nullopt, rec[1].Id},
      {T::AggiungiFlag, az, 1, WMailFlags::Letto, std::nullopt, rec[0].Id},
      {T::Sposta, al, 1, WMailFlags::Nessuno, locale, 0},
      {T::AggiungiEtichetta, az, 3, WMailFlags::Nessuno, "$Importante", rec[2].Id},
      {T::AggiungiFlag, al, 2, WMailFlags::Letto, std::nullopt, 0},
      {T::Sposta, az, 4, WMailFlags::Nessuno, ar, rec[3].Id},
      {T::Elimina, az, 5, WMailFlags::Nessuno, std::nullopt, rec[4].Id},
      {T::TogliFlag, az, 0, WMailFlags::Letto, std::nullopt, 0},
      {T::AggiungiFlag, locale, 12, WMailFlags::Letto, std::nullopt, 0},
  };
  for (const auto& a : azioni) store_->Azioni().Aggiungi(a);
  // An action of another account stays.
  WMailAzione altrui{T::Elimina, store_->Cartella("altro@example.org", {"INBOX"}), 1, WMailFlags::Nessuno,
                     std::nullopt, 0};
  store_->Azioni().Aggiungi(altrui);

  EXPECT_EQ(sync.ApplicaAzioniAsync({}), 10);
  EXPECT_EQ(store_->Azioni().Tutte(), std::vector<WMailAzione>{altrui});
  // The move refused costs only itself: the read mark queued after it in the same folder goes.
  EXPECT_EQ(scarti, (std::vector<std::string>{
                        "Sposta uid 1 in " + al + ": cartella di destinazione sconosciuta al server",
                        "AggiungiFlag uid 12 in " + locale + ": cartella sconosciuta al server",
                    }));
  // The three \Seen actions of Azioni went out as one command, Altra's as its own.
  auto store = Comandi("+FLAGS.SILENT (\\Seen)");
  ASSERT_EQ(store.size(), 2u);
  EXPECT_NE(store[0].find("UID STORE 1:2 +FLAGS.SILENT (\\Seen)"), std::string::npos) << store[0];
  EXPECT_NE(store[1].find("UID STORE 2 +FLAGS.SILENT (\\Seen)"), std::string::npos) << store[1];

  admin->SelezionaAsync("Azioni", true, {});
  auto stato = admin->StatoMessaggiAsync("1:*", {});
  EXPECT_TRUE(HaFlag(stato[1].Flag, WMailFlags::Letto));
  EXPECT_TRUE(HaFlag(stato[2].Flag, WMailFlags::Letto));
  EXPECT_EQ(stato[3].Etichette, std::vector<std::string>{"$Importante"});
  EXPECT_FALSE(stato.count(4) || stato.count(5));
  admin->SelezionaAsync("Altra", true, {});
  EXPECT_TRUE(HaFlag(admin->StatoMessaggiAsync("2", {})[2].Flag, WMailFlags::Letto));

  // The moved copy got the UID the server gave it in Archivio (COPYUID).
  auto spostata = store_->Tabella().Trova(rec[3].Id);
  ASSERT_TRUE(spostata);
  EXPECT_EQ(spostata->Cartella, ar);
  EXPECT_EQ(spostata->Uid, 2u);
  auto esito = Passo(sync, "Archivio");
  EXPECT_EQ(esito.Nuovi, 0);
  Uguale(*admin, "Archivio");
}

TEST_F(SyncDovecot, EmptiedFolderRemovesEveryCopyAndServerFlagsKeepAttachments) {
  const std::string nome = "Svuotata";
  auto admin = Connesso();
  std::string allegato =
      "From: a@example.org\r\nSubject: con allegato\r\nMessage-ID: <all@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nciao\r\n"
      "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"a.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n";
  Casella(*admin, nome, {allegato, Messaggio("s2"), Messaggio("s3")});
  auto c = Connesso();
  WImapSync sync(*c, *store_, kConto);
  ASSERT_EQ(Passo(sync, nome).Nuovi, 3);
  auto primo = Record(nome)[0];
  ASSERT_TRUE(HaFlag(primo.Flag, WMailFlags::Allegati));

  admin->SelezionaAsync(nome, false, {});
  admin->ImpostaFlagAsync({1}, WMailFlags::Letto, true, {});
  EXPECT_EQ(Passo(sync, nome).Flag, 1);
  EXPECT_EQ(store_->Tabella().Trova(primo.Id)->Flag, WMailFlags::Letto | WMailFlags::Allegati);

  // Everything expunged elsewhere: no search, no fetch, every copy goes.
  admin->CancellaDefinitivoAsync({1, 2, 3}, {});
  auto e = Passo(sync, nome);
  EXPECT_EQ(e.Tolti, 3);
  EXPECT_TRUE(Record(nome).empty());
  Uguale(*admin, nome);
}

// The next batch is on its way while the current one is stored: its FETCH goes out before the
// current batch's first file is complete. A pass killed at that point loses nothing and stores
// nothing twice.
TEST_F(SyncDovecot, NextBatchDownloadsWhileTheCurrentIsStored) {
  const std::string nome = "Anticipo";
  auto admin = Connesso();
  std::vector<std::string> messaggi;
  for (int i = 1; i <= 150; ++i) messaggi.push_back(Messaggio("ant" + std::to_string(i)));
  Casella(*admin, nome, messaggi);
  auto c = Connesso();
  WImapSync sync(*c, *store_, kConto);
  auto piano = sync.PreparaCartellaAsync(Cartella(nome), {});
  ASSERT_EQ(piano.Lotti.size(), 3u);
  DimenticaRegistro();
  bool visto = false;
  store_->DopoScrittura = [&](const std::filesystem::path&) {
    if (visto) return;
    visto = true;
    EXPECT_TRUE(veltest::AttendiCondizione([&] { return Comandi("UID FETCH 51:100").size() == 1; }));
  };
  sync.ScaricaLottoAsync(piano, piano.Lotti[0], {}, piano.Lotti[1]);
  store_->DopoScrittura = nullptr;
  EXPECT_TRUE(visto);
  // A batch other than the one on its way is downloaded on its own; the one on its way stays for
  // its call and is not asked for again.
  sync.ScaricaLottoAsync(piano, piano.Lotti[2], {});
  sync.ScaricaLottoAsync(piano, piano.Lotti[1], {});
  EXPECT_EQ(Comandi("UID FETCH 51:100").size(), 1u);
  EXPECT_EQ(sync.ConcludiCartellaAsync(piano, {}).Nuovi, 150);
  Uguale(*admin, nome);

  // Killed while storing a batch with the next one on its way: the resumed pass completes the
  // folder with one copy of each message.
  const std::string altra = "AnticipoUcciso";
  Casella(*admin, altra, messaggi);
  ASSERT_NO_FATAL_FAILURE(PassoUcciso(altra, DopoFile(75)));
  store_->Riconcilia();
  WImapSync dopo(*c, *store_, kConto);
  const auto prima = static_cast<int>(Record(altra).size());
  EXPECT_GT(prima, 0);
  EXPECT_EQ(Passo(dopo, altra).Nuovi, 150 - prima);
  Uguale(*admin, altra);
  EXPECT_EQ(Record(altra).size(), 150u);
}

// The program puts a copy on the server itself (a draft saved, a message sent: the APPEND, then
// the local copy stored with the UID the server gave it) while a pass of that folder has already
// listed the folder: the pass leaves that UID to the copy instead of storing it a second time.
TEST_F(SyncDovecot, ACopyStoredWithItsUidWhileThePassRunsIsNotDownloadedAgain) {
  const std::string nome = "BozzeInCorsa";
  auto admin = Connesso();
  Casella(*admin, nome, {Messaggio("prima")});
  auto c = Connesso();
  WImapSync sync(*c, *store_, kConto);
  ASSERT_EQ(Passo(sync, nome).Nuovi, 1);
  const std::string bozza = Messaggio("bozza");
  const uint32_t uid = admin->AggiungiMessaggioAsync(nome, Byte(bozza), WMailFlags::Letto | WMailFlags::Bozza, {});
  ASSERT_GT(uid, 0u);
  auto piano = sync.PreparaCartellaAsync(Cartella(nome), {});
  const WMailRecord copia = store_->Salva(kConto, {nome}, bozza, uid, WMailFlags::Letto | WMailFlags::Bozza, true);
  for (const auto& lotto : piano.Lotti) sync.ScaricaLottoAsync(piano, lotto, {});
  EXPECT_EQ(sync.ConcludiCartellaAsync(piano, {}).Nuovi, 0);
  Uguale(*admin, nome);
  const auto record = Record(nome);
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[1].Id, copia.Id) << "the copy keeps its record";
  EXPECT_EQ(store_->SalvatoConUid(Percorso(nome), uid), copia.Id);
  // Gone from the folder, it is no longer the folder's copy of that UID.
  store_->RimuoviMail(copia.Id);
  EXPECT_EQ(store_->SalvatoConUid(Percorso(nome), uid), std::nullopt);
}

// Under a byte ceiling each batch takes the share the server's sizes give it before its FETCH goes
// out: with another connection's share filling the room, the batch is not even asked for until
// that share goes back; the next batch is fetched ahead only when it fits; the folder still
// arrives whole.
TEST_F(SyncDovecot, BatchesWaitForRoomUnderTheCeilingBeforeTheyAreAskedFor) {
  const std::string nome = "Tetto";
  auto admin = Connesso();
  std::vector<std::string> messaggi;
  for (int i = 1; i <= 40; ++i) messaggi.push_back(Messaggio("tetto" + std::to_string(i), 100 + (i * 37) % 900));
  Casella(*admin, nome, messaggi);
  auto c = Connesso();
  WImapSync sync(*c, *store_, kConto);
  WImapTettoByte tetto(6000);
  sync.Tetto = &tetto;
  sync.LottoByte = 3000;
  auto piano = sync.PreparaCartellaAsync(Cartella(nome), {});
  ASSERT_GE(piano.Lotti.size(), 6u);
  // Each batch's share is what the server reports for it; part of one, at most its largest each.
  admin->SelezionaAsync(nome, true, {});
  for (const auto& lotto : piano.Lotti) {
    int64_t tutti = 0, massimo = 0;
    for (const auto& m : admin->ScaricaAsync(lotto, false, {})) {
      tutti += m.Dimensione;
      massimo = std::max(massimo, m.Dimensione);
    }
    EXPECT_LE(tutti, 3000);
    EXPECT_EQ(WImapSync::ByteAttesi(piano, lotto), tutti);
    EXPECT_EQ(WImapSync::ByteAttesi(piano, {lotto.back()}), massimo);
  }

  auto altra = tetto.Prendi(5000, {});
  DimenticaRegistro();
  std::thread primo([&] { sync.ScaricaLottoAsync(piano, piano.Lotti[0], {}, piano.Lotti[1]); });
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return tetto.InAttesa() == 1; }, std::chrono::seconds(60)));
  EXPECT_TRUE(Comandi("BODY.PEEK").empty());
  altra.Rendi();
  primo.join();
  EXPECT_EQ(tetto.Tenuti(), WImapSync::ByteAttesi(piano, piano.Lotti[1]));  // the next one, fetched ahead
  for (size_t i = 1; i < piano.Lotti.size(); ++i)
    sync.ScaricaLottoAsync(piano, piano.Lotti[i], {},
                           i + 1 < piano.Lotti.size() ? piano.Lotti[i + 1] : std::vector<uint32_t>{});
  EXPECT_EQ(tetto.Tenuti(), 0);
  EXPECT_LE(tetto.Picco(), 6000);
  EXPECT_EQ(sync.ConcludiCartellaAsync(piano, {}).Nuovi, 40);
  Uguale(*admin, nome);
}

// With CONDSTORE a pass over a folder where nothing changed sends no search and no fetch, and one
// where only flags changed fetches only those; every change another client makes is still found,
// whatever state the cache beside the folder is in.
TEST_F(SyncDovecot, UnchangedFolderIsNotComparedAndEveryChangeIsStillFound) {
  const std::string nome = "Modseq";
  auto admin = Connesso();
  ASSERT_TRUE(admin->HaCapacita("CONDSTORE"));
  std::vector<std::string> messaggi;
  for (int i = 1; i <= 30; ++i) messaggi.push_back(Messaggio("mod" + std::to_string(i)));
  Casella(*admin, nome, messaggi);
  auto c = Connesso();
  WImapSync sync(*c, *store_, kConto);
  ASSERT_EQ(Passo(sync, nome).Nuovi, 30);
  const auto cache = store_->PercorsoAssoluto(Percorso(nome)) / WImapSync::NomeFileModifiche;
  ASSERT_TRUE(WImapSync::LeggiModifiche(cache));
  uint32_t prossimo = 31;

  enum class Confronto { Nessuno, SoloCambiati, Tutti };
  struct Caso {
    const char* nome;
    std::function<void()> cambia;  // what another client (or a damage) does before the pass
    const char* esito;             // the pass's outcome
    Confronto confronto;           // which flags the pass fetched
  };
  const std::vector<Caso> casi = {
      {"nothing", [] {}, ": 0 nuovi, 0 flag, 0 tolti", Confronto::Nessuno},
      {"flag", [&] { admin->ImpostaFlagAsync({3}, WMailFlags::Letto, true, {}); }, ": 0 nuovi, 1 flag, 0 tolti",
       Confronto::SoloCambiati},
      {"first keyword", [&] { admin->ImpostaEtichettaAsync({4}, "$Rosso", true, {}); },
       ": 0 nuovi, 1 flag, 0 tolti", Confronto::Tutti},
      {"second keyword", [&] { admin->ImpostaEtichettaAsync({5}, "$Blu", true, {}); },
       ": 0 nuovi, 1 flag, 0 tolti", Confronto::SoloCambiati},
      {"expunge", [&] { admin->CancellaDefinitivoAsync({6}, {}); }, ": 0 nuovi, 0 flag, 1 tolti", Confronto::Tutti},
      {"new mail",
       [&] {
         admin->AggiungiMessaggioAsync(nome, Byte(Messaggio("mod" + std::to_string(prossimo++))), WMailFlags::Nessuno,
                                       {});
       },
       ": 1 nuovi, 0 flag, 0 tolti", Confronto::Tutti},
      {"expunge and new mail keep EXISTS",
       [&] {
         admin->CancellaDefinitivoAsync({7}, {});
         admin->AggiungiMessaggioAsync(nome, Byte(Messaggio("mod" + std::to_string(prossimo++))), WMailFlags::Nessuno,
                                       {});
       },
       ": 1 nuovi, 0 flag, 1 tolti", Confronto::Tutti},
      {"damaged cache",
       [&] {
         admin->ImpostaFlagAsync({8}, WMailFlags::Contrassegnato, true, {});
         std::string t = *LeggiFileSeEsiste(cache);
         t[t.find("modseq=") + 7] ^= 1;
         veltest::ScriviFile(cache, t);
       },
       ": 0 nuovi, 1 flag, 0 tolti", Confronto::Tutti},
      {"truncated cache",
       [&] {
         admin->ImpostaFlagAsync({9}, WMailFlags::Contrassegnato, true, {});
         std::string t = *LeggiFileSeEsiste(cache);
         veltest::ScriviFile(cache, t.substr(0, t.size() / 2));
       },
       ": 0 nuovi, 1 flag, 0 tolti", Confronto::Tutti},
      {"missing cache",
       [&] {
         admin->ImpostaFlagAsync({10}, WMailFlags::Contrassegnato, true, {});
         std::filesystem::remove(cache);
       },
       ": 0 nuovi, 1 flag, 0 tolti", Confronto::Tutti},
      {"missing state file",
       [&] { std::filesystem::remove(store_->PercorsoAssoluto(Percorso(nome)) / WImapSync::NomeFileStato); },
       ": 0 nuovi, 0 flag, 0 tolti", Confronto::Tutti},
      {"nothing again", [] {}, ": 0 nuovi, 0 flag, 0 tolti", Confronto::Nessuno},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    admin->SelezionaAsync(nome, false, {});
    caso.cambia();
    DimenticaRegistro();
    EXPECT_EQ(Passo(sync, nome).ToString(), nome + caso.esito);
    const auto fetch = Comandi("UID FETCH 1:");
    switch (caso.confronto) {
      case Confronto::Nessuno:
        EXPECT_TRUE(Comandi("SEARCH").empty());
        EXPECT_TRUE(Comandi("FETCH").empty());
        break;
      case Confronto::SoloCambiati:
        EXPECT_TRUE(Comandi("SEARCH").empty());
        ASSERT_EQ(fetch.size(), 1u);
        EXPECT_NE(fetch[0].find("(CHANGEDSINCE "), std::string::npos) << fetch[0];
        break;
      case Confronto::Tutti:
        ASSERT_FALSE(fetch.empty());
        EXPECT_EQ(fetch.back().find("CHANGEDSINCE"), std::string::npos) << fetch.back();
        break;
    }
    Uguale(*admin, nome);
    EXPECT_TRUE(WImapSync::LeggiModifiche(cache));
  }
  admin->SelezionaAsync(nome, true, {});
  std::map<uint32_t, WMailRecord> perUid;
  for (const auto& r : Record(nome)) perUid[r.Uid] = r;
  for (const auto& [uid, s] : admin->StatoMessaggiAsync("1:*", {})) {
    ASSERT_TRUE(perUid.count(uid)) << uid;
    EXPECT_EQ(static_cast<uint32_t>(perUid[uid].Flag) & 63u, static_cast<uint32_t>(s.Flag) & 63u) << uid;
    EXPECT_EQ(perUid[uid].Etichette, WMailStore::Etichette(s.Etichette)) << uid;
  }

  // A recreated mailbox (new UIDVALIDITY) is downloaded again whatever the cache says. (Dovecot
  // ends the session that has a mailbox selected when it is deleted.)
  admin->SelezionaAsync("INBOX", true, {});
  Casella(*admin, nome, {Messaggio("nuova1"), Messaggio("nuova2")});
  auto e = Passo(sync, nome);
  EXPECT_TRUE(e.Riscaricata);
  EXPECT_EQ(e.Nuovi, 2);
  Uguale(*admin, nome);
}

// A queued change that leaves the log without reaching the server (here one without a UID, which
// sends nothing) leaves the local copy unlike the server's: the full comparison puts it back, so
// the cache must not vouch for the folder any more.
TEST_F(SyncDovecot, ActionLeavingTheLogDropsTheCache) {
  const std::string nome = "Azione";
  auto admin = Connesso();
  Casella(*admin, nome, {Messaggio("az1"), Messaggio("az2")});
  auto c = Connesso();
  WImapSync sync(*c, *store_, kConto);
  ASSERT_EQ(Passo(sync, nome).Nuovi, 2);
  const auto cache = store_->PercorsoAssoluto(Percorso(nome)) / WImapSync::NomeFileModifiche;
  ASSERT_TRUE(WImapSync::LeggiModifiche(cache));
  const auto r = Record(nome)[0];
  store_->ImpostaFlag(r.Id, r.Flag | WMailFlags::Contrassegnato);
  store_->Azioni().Aggiungi(
      WMailAzione{WMailTipoAzione::AggiungiFlag, Percorso(nome), 0, WMailFlags::Contrassegnato, std::nullopt, r.Id});
  EXPECT_EQ(sync.ApplicaAzioniAsync({}), 1);
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_EQ(Passo(sync, nome).Flag, 1);
  EXPECT_EQ(store_->Tabella().Trova(r.Id)->Flag, r.Flag);
}

// A pass killed between its steps (after the folder was examined, or when the flags were asked for)
// leaves a cache that makes the next pass find every change.
TEST_F(SyncDovecot, PassKilledBetweenStepsLeavesNothingUnseen) {
  const std::string nome = "Interrotta";
  auto admin = Connesso();
  std::vector<std::string> messaggi;
  for (int i = 1; i <= 10; ++i) messaggi.push_back(Messaggio("int" + std::to_string(i)));
  Casella(*admin, nome, messaggi);
  {
    auto c = Connesso();
    WImapSync sync(*c, *store_, kConto);
    ASSERT_EQ(Passo(sync, nome).Nuovi, 10);
  }
  struct Caso {
    const char* punto;  // the command whose sending kills the pass
    bool togli;         // a message is expunged too (else only a flag changes)
  };
  uint32_t uid = 1;
  for (const auto& caso : {Caso{"EXAMINE", true}, Caso{"UID SEARCH", true}, Caso{"UID FETCH 1:", true},
                           Caso{"CHANGEDSINCE", false}, Caso{"EXAMINE", false}}) {
    SCOPED_TRACE(caso.punto);
    const uint32_t letto = uid++;
    admin->SelezionaAsync(nome, false, {});
    admin->ImpostaFlagAsync({letto}, WMailFlags::Letto, true, {});
    if (caso.togli) admin->CancellaDefinitivoAsync({uid++}, {});
    const char* punto = caso.punto;
    ASSERT_NO_FATAL_FAILURE(PassoUcciso(nome, [punto](WMailStore&, WImapClient& c) {
      c.Registro = [punto](const std::string& riga) {
        if (riga.rfind("C: ", 0) == 0 && riga.find(punto) != std::string::npos) ::raise(SIGKILL);
      };
    }));
    auto c = Connesso();
    WImapSync sync(*c, *store_, kConto);
    Passo(sync, nome);
    Uguale(*admin, nome);
    std::map<uint32_t, WMailRecord> perUid;
    for (const auto& r : Record(nome)) perUid[r.Uid] = r;
    ASSERT_TRUE(perUid.count(letto));
    EXPECT_TRUE(HaFlag(perUid[letto].Flag, WMailFlags::Letto));
  }
}

}  // namespace
