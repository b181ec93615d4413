// Sending against real peers: an SMTP submission server (aiosmtpd, with scripted refusals), a relay
// that breaks the connection at chosen moments, and Dovecot for the Sent and Drafts copies filed by
// APPEND. Deliveries are counted in the receiving server's mailbox.

#include <gtest/gtest.h>
#include <algorithm>
#include <sstream>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WIsola.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailMessage.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/GnuPg.h"
#include "tests/peers/ProxyGuasti.h"
#include "tests/peers/ServerFinto.h"

namespace velpostainviopeer_test {

const int64_t kAdesso = TicksEpocaUnix + int64_t{1797508800} * TicksPerSecondo;  // 2026-12-17 12:00 UTC
const char* const kMio = "io@esempio.test";

class InvioReale : public velpeer::ProvaConDovecot<false> {
 protected:
  void SetUp() override {
    velpeer::ProvaConDovecot<false>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    VEL_RICHIEDI_PEER(velpeer::Aiosmtpd::Presente(), "python3-aiosmtpd");
    smtp_ = std::make_unique<velpeer::Aiosmtpd>(std::vector<std::string>{"--auth", "--mail-auth"});
    ASSERT_TRUE(smtp_->Pronto()) << smtp_->Registro();
    proxy_ = std::make_unique<velpeer::ProxyGuasti>("127.0.0.1", smtp_->Porta());
    Svuota("Sent");
    Svuota("Drafts");
    orologio_ = std::make_shared<WOrologioFinto>(kAdesso);
    posta_ = Apri();
    account_ = velpostaprova::NuovoAccount(kMio, "127.0.0.1");
    account_.PortaImap = dovecot_->Porta();
    account_.Sicurezza = WImapSicurezza::Nessuna;
    account_.Utente = velpeer::DovecotProva::kUtente;
    account_.ServerSmtp = "127.0.0.1";
    account_.PortaSmtp = proxy_->Porta();
    account_.SicurezzaSmtp = WImapSicurezza::Nessuna;
    account_.UtenteSmtp = "mario";
    posta_->Salva(account_, velpeer::DovecotProva::kPassword);
    posta_->ImpostaPasswordSmtp(account_.Id, "segreta");
    posta_->Stato.Iscrivi([this](const std::string& s) { stati_.push_back(s); });
    // The local Sent and Drafts folders, bound to the server's as a synchronisation leaves them.
    inviata_ = Cartella("Sent", "\\Sent");
    bozze_ = Cartella("Drafts", "\\Drafts");
  }

  // The engine on the test's profile and clock (again, after a process on it went away).
  std::unique_ptr<VelPosta> Apri() {
    VelPosta::Opzioni o;
    o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
    o.Orologio = orologio_;
    return profilo_.Apri(std::move(o));
  }
  // The account sends through the server on `porta`.
  void PortaSmtp(int porta) {
    VelAccount a = *posta_->AccountDaId(account_.Id);
    a.PortaSmtp = porta;
    posta_->Salva(a, velpeer::DovecotProva::kPassword);
  }

  std::string Cartella(const std::string& nome, const std::string& uso) {
    const std::string c = posta_->Archivio().Cartella(kMio, {nome});
    WImapSync::ScriviStato(posta_->Archivio().PercorsoAssoluto(c) / WImapSync::NomeFileStato, nome, uso, "/", 0, 0);
    return c;
  }

  std::unique_ptr<WImapClient> Imap() {
    auto c = std::make_unique<WImapClient>();
    c->ConnettiAsync("127.0.0.1", dovecot_->Porta(), WImapSicurezza::Nessuna, {});
    c->LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
    return c;
  }
  void Svuota(const std::string& cartella) {
    auto c = Imap();
    c->SelezionaAsync(cartella, false, {});
    auto uid = c->CercaUidAsync("ALL", {});
    if (!uid.empty()) c->CancellaDefinitivoAsync(uid, {});
    c->LogoutAsync({});
  }
  int SulServer(const std::string& cartella) {
    auto c = Imap();
    const int n = static_cast<int>(c->SelezionaAsync(cartella, true, {}).Esistenti);
    c->LogoutAsync({});
    return n;
  }
  std::vector<WMailRecord> In(const std::string& cartella) {
    return posta_->Archivio().Tabella().Dove([&](const WMailRecord& r) { return r.Cartella == cartella; });
  }

  VelBozza Bozza(const std::string& a, const std::string& oggetto = "Prova") {
    VelBozza b;
    b.AccountId = account_.Id;
    b.A = a;
    b.Oggetto = oggetto;
    b.Testo = "Ciao";
    return b;
  }
  std::string Parcheggia(const std::string& a, const std::string& oggetto, bool programmato) {
    auto b = Bozza(a, oggetto);
    auto c = posta_->Componi(b, false);
    VelInUscita v;
    v.AccountId = account_.Id;
    v.Mittente = c.Mittente;
    v.Destinatari = c.Destinatari;
    v.Oggetto = oggetto;
    if (programmato) {
      v.NonPrima = WDataOra::Utc(kAdesso - TicksPerSecondo);
      v.Programmato = true;
    }
    orologio_->Avanza(std::chrono::milliseconds(1));  // base names follow the parking order
    return posta_->MettiInUscita(v, c.Byte);
  }
  VelInUscita Voce(const std::string& coda) {
    return *VelPosta::LeggiVoce(posta_->CartellaUscita() / (coda + ".json"));
  }
  // Runs `cosa` (see `DISABLED_InvioFiglio`) on this profile in a process of its own, with the
  // profile's secrets: killed once `punto` holds (nothing is returned), else its wait status when
  // it ends by itself. A fork of this process would not do: the servers' threads may hold a lock
  // at that moment, and the child would wait on it for ever.
  std::optional<int> Figlio(const std::string& cosa, const std::function<bool()>& punto = {}) {
    const auto dir = profilo_.dir.Percorso();
    {
      std::ofstream f(dir / "segreti.figlio");
      for (const auto& [k, v] : profilo_.segreti.Tutti()) f << k << '\n' << v << '\n';
    }
    velpeer::Processo p({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_InvioFiglio.Invia"},
                        {{"VELINVIO_PROFILO", dir.string()}, {"VELINVIO_COSA", cosa}, {"VELINVIO_ACCOUNT", account_.Id}}, dir / "figlio.log");
    const auto limite = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!punto || !punto()) {
      if (auto fine = p.Attendi(std::chrono::milliseconds(5))) {
        if (punto) ADD_FAILURE() << "the child ended before the point: " << veltest::LeggiFile(dir / "figlio.log");
        return fine;
      }
      if (std::chrono::steady_clock::now() > limite) {
        ADD_FAILURE() << "the child never reached the point: " << veltest::LeggiFile(dir / "figlio.log");
        break;
      }
    }
    ::kill(-p.Pid(), SIGKILL);
    (void)p.Attendi(std::chrono::seconds(30));
    return std::nullopt;
  }
  // `Figlio(cosa, punto)` with the engine closed meanwhile, killed at `punto`; the engine opened
  // again after it, with its notices.
  void Uccidi(const std::string& cosa, const std::function<bool()>& punto) {
    posta_.reset();
    EXPECT_FALSE(Figlio(cosa, punto).has_value());
    posta_ = Apri();
    posta_->Stato.Iscrivi([this](const std::string& s) { stati_.push_back(s); });
  }

  std::unique_ptr<velpeer::Aiosmtpd> smtp_;
  std::unique_ptr<velpeer::ProxyGuasti> proxy_;
  velpostaprova::Profilo profilo_;
  std::shared_ptr<WOrologioFinto> orologio_;
  std::unique_ptr<VelPosta> posta_;
  VelAccount account_;
  std::string inviata_, bozze_;
  std::vector<std::string> stati_;
};

// A submission server that greets (never, when `muto`), signs anyone in and goes silent at MAIL
// FROM, until the client goes away. Counts its connections and the MAIL FROM lines it met.
struct SmtpCheSiFerma {
  explicit SmtpCheSiFerma(bool muto)
      : server([this, muto](velpeer::Canale& c) {
          ++collegati;
          if (muto) {
            (void)c.AttendiChiusura(std::chrono::minutes(10));
            return;
          }
          c.Invia("220 finto ESMTP\r\n");
          for (;;) {
            auto riga = c.LeggiRiga(std::chrono::minutes(10));
            if (!riga) return;
            if (riga->rfind("EHLO", 0) == 0) {
              c.Invia("250-finto\r\n250 AUTH PLAIN\r\n");
            } else if (riga->rfind("AUTH", 0) == 0) {
              c.Invia("235 2.7.0 dentro\r\n");
            } else if (riga->rfind("MAIL FROM", 0) == 0) {
              ++mailFrom;
              (void)c.AttendiChiusura(std::chrono::minutes(10));
              return;
            } else {
              c.Invia("250 ok\r\n");
            }
          }
        }) {}
  std::atomic<int> collegati{0}, mailFrom{0};
  velpeer::ServerFinto server;
};

// The child of the killed-process tests, run by `InvioReale::Figlio`: opens the profile named in
// the environment, with the secrets written beside it, and runs the outbox ("uscita"), or runs it
// and dies as soon as the server has taken a message ("consegna"), or sends a new message at once
// (any other value is its subject).
TEST(DISABLED_InvioFiglio, Invia) {
  const char* cartella = std::getenv("VELINVIO_PROFILO");
  const char* cosa = std::getenv("VELINVIO_COSA");
  const char* account = std::getenv("VELINVIO_ACCOUNT");
  if (!cartella || !cosa || !account) GTEST_SKIP() << "run only by InvioReale";
  const std::filesystem::path dir = cartella;
  velpostaprova::SegretiProva segreti;
  std::ifstream f(dir / "segreti.figlio");
  for (std::string k, v; std::getline(f, k) && std::getline(f, v);) segreti.Salva(k, v);
  const std::string c = cosa;
  VelPosta::Opzioni o;
  o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
  if (c != "consegna") o.Orologio = std::make_shared<WOrologioFinto>(kAdesso);
  VelPosta p(dir / "config" / "accounts.json", dir / "posta", segreti, std::move(o));
  if (c == "consegna") p.PostaCambiata.Iscrivi([] { _exit(9); });
  if (c == "uscita" || c == "consegna") {
    (void)p.InviaInUscitaAsync({}, false);
  } else {
    VelBozza b;
    b.AccountId = account;
    b.A = "anna@esempio.test";
    b.Oggetto = c;
    b.Testo = "Ciao";
    (void)p.InviaAsync(b, {});
  }
  _exit(0);
}

}  // namespace velpostainviopeer_test

using velpostainviopeer_test::InvioReale;
using velpostainviopeer_test::kMio;

TEST_F(InvioReale, EsitiDellInvio) {
  const int32_t originale =
      posta_->Archivio()
          .Salva(kMio, {"INBOX"}, "From: anna@esempio.test\r\nSubject: x\r\n\r\n.\r\n", 0, WMailFlags::Letto, true)
          .Id;
  velprova::RegistroCatturato log;
  struct Caso {
    const char* a;
    VelEsitoInvio esito;
    const char* inizio;
    int ricevuti;  // accepted by the server after this case
    int uscita;    // pairs in the outbox after this case
    int inviate;   // Sent copies after this case
  };
  const Caso casi[] = {
      {"anna@esempio.test", VelEsitoInvio::Inviato, "Messaggio inviato.", 1, 0, 1},
      {"anna@esempio.test, rifiuta@esempio.test", VelEsitoInvio::Inviato,
       "Inviato, ma alcuni destinatari sono stati rifiutati: rifiuta@esempio.test", 2, 0, 2},
      {"rifiuta1@esempio.test, rifiuta2@esempio.test", VelEsitoInvio::Errore,
       "Il server non ha accettato il messaggio: ", 2, 0, 2},
      {"respinto@esempio.test", VelEsitoInvio::Errore, "Il server non ha accettato il messaggio: ", 2, 0, 2},
      {"occupato@esempio.test", VelEsitoInvio::InCoda, "Server di invio non raggiungibile", 2, 1, 2},
      {"rimandato@esempio.test", VelEsitoInvio::InCoda, "Server di invio non raggiungibile", 2, 2, 2},
  };
  for (const auto& c : casi) {
    auto b = Bozza(c.a);
    b.Risposta = originale;
    const auto r = posta_->InviaAsync(b, {});
    EXPECT_EQ(r.Esito, c.esito) << c.a << ": " << r.Messaggio;
    EXPECT_TRUE(r.Messaggio.starts_with(c.inizio)) << r.Messaggio;
    EXPECT_EQ(smtp_->Ricevuti(), c.ricevuti) << c.a;
    EXPECT_EQ(posta_->InUscita(), c.uscita) << c.a;
    EXPECT_EQ(static_cast<int>(In(inviata_).size()), c.inviate) << c.a;
  }
  // Signed in with the separate SMTP user and password; the envelope has every recipient.
  EXPECT_NE(smtp_->Busta(1).find("FROM io@esempio.test"), std::string::npos);
  EXPECT_NE(smtp_->Busta(1).find("TO anna@esempio.test"), std::string::npos);
  // The Sent copies are on the server and locally, with the UID the server gave.
  EXPECT_EQ(SulServer("Sent"), 2);
  for (const auto& r : In(inviata_)) {
    EXPECT_NE(r.Uid, 0u);
    EXPECT_TRUE(HaFlag(r.Flag, WMailFlags::Letto));
  }
  EXPECT_TRUE(HaFlag(posta_->Archivio().Tabella().Trova(originale)->Flag, WMailFlags::Risposto));
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "invio rifiutato dal server (550)"));
}

TEST_F(InvioReale, ConnessioneCadutaEQuitFallito) {
  // The server drops the line when DATA is about to start: nothing went, the message waits.
  proxy_->TagliaQuandoIlServerInvia("354");
  auto b = Bozza("anna@esempio.test");
  EXPECT_EQ(posta_->InviaAsync(b, {}).Esito, VelEsitoInvio::InCoda);
  EXPECT_EQ(smtp_->Ricevuti(), 0);
  EXPECT_EQ(posta_->InUscita(), 1);
  // Dropped when answering QUIT, after the server took the data: delivered once, nothing queued.
  proxy_->TagliaQuandoIlServerInvia("221");
  auto c = Bozza("bruno@esempio.test");
  EXPECT_EQ(posta_->InviaAsync(c, {}).Esito, VelEsitoInvio::Inviato);
  EXPECT_EQ(smtp_->Ricevuti(), 1);
  EXPECT_EQ(posta_->InUscita(), 1);
  // The full pass sends the parked one, once.
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 1);
  EXPECT_EQ(smtp_->Ricevuti(), 2);
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
  EXPECT_EQ(smtp_->Ricevuti(), 2);
  EXPECT_EQ(posta_->InUscita(), 0);
}

TEST_F(InvioReale, CopiaInviataSoloLocaleSeIlServerImapNonRisponde) {
  VelAccount rotto = account_;
  rotto.PortaImap = 1;
  posta_->Salva(rotto, velpeer::DovecotProva::kPassword);
  velprova::RegistroCatturato log;
  auto b = Bozza("anna@esempio.test");
  EXPECT_EQ(posta_->InviaAsync(b, {}).Esito, VelEsitoInvio::Inviato);
  const auto copie = In(inviata_);
  ASSERT_EQ(copie.size(), 1u);
  EXPECT_EQ(copie[0].Uid, 0u);
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "io@esempio.test: copia nella Posta inviata del server non riuscita ("));
  EXPECT_EQ(SulServer("Sent"), 0);
}

TEST_F(InvioReale, GiroDellaPostaInUscita) {
  const std::string primo = Parcheggia("anna@esempio.test", "uno", true);
  const std::string secondo = Parcheggia("respinto@esempio.test", "due", true);
  const std::string terzo = Parcheggia("carla@esempio.test", "tre", true);
  const std::string senzaOra = Parcheggia("dario@esempio.test", "quattro", false);
  orologio_->Avanza(std::chrono::hours(1));
  // A timed pass: the first and third go (with the Date of their sending), the second is refused
  // and counted, the untimed one waits for a full pass.
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, true), 2);
  EXPECT_EQ(smtp_->Ricevuti(), 2);
  EXPECT_NE(smtp_->Messaggio(1).find("Date: Thu, 17 Dec 2026 14:00:00 +0100"), std::string::npos);
  EXPECT_EQ(Voce(secondo).Tentativi, 1);
  EXPECT_TRUE(velprova::Contiene(stati_, "Un messaggio in uscita è stato rifiutato dal server: "));
  EXPECT_TRUE(velprova::Contiene(stati_, "Inviati 2 messaggi in uscita"));
  EXPECT_EQ(SulServer("Sent"), 2);
  // A refused pair is not tried again by itself: one notice, not one per pass.
  const size_t notizie = stati_.size();
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, true), 0);
  EXPECT_EQ(stati_.size(), notizie);
  EXPECT_EQ(Voce(secondo).Tentativi, 1);
  // The full pass takes the untimed one.
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 1);
  EXPECT_TRUE(velprova::Contiene(stati_, "Inviato il messaggio in uscita"));
  EXPECT_EQ(smtp_->Ricevuti(), 3);
  // Send-now tries the refused one again.
  EXPECT_EQ(posta_->InviaOraAsync(secondo, {}), 0);
  EXPECT_EQ(Voce(secondo).Tentativi, 2);
  const auto voci = posta_->VociInUscita();
  ASSERT_EQ(voci.size(), 1u);
  EXPECT_EQ(voci[0].Tentativi, 2);
  (void)primo;
  (void)terzo;
  (void)senzaOra;
}

TEST_F(InvioReale, UnaReteGuastaFermaLeVociDellAccount) {
  const std::string a = Parcheggia("anna@esempio.test", "uno", true);
  const std::string b = Parcheggia("bruno@esempio.test", "due", true);
  proxy_->RifiutaNuove(true);
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, true), 0);
  EXPECT_FALSE(Voce(a).NonPrima);  // untimed now: only a full pass takes it
  EXPECT_TRUE(Voce(b).NonPrima);   // not tried after the failure
  proxy_->RifiutaNuove(false);
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, true), 1);
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 1);
  EXPECT_EQ(smtp_->Ricevuti(), 2);
}

TEST_F(InvioReale, InvioInterrottoRipresoSoloASuaRichiesta) {
  const std::string coda = Parcheggia("anna@esempio.test", "forse", false);
  WFileAtomico::ScriviByte(posta_->CartellaUscita() / (coda + ".invio"), std::string_view());
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
  EXPECT_EQ(smtp_->Ricevuti(), 0);
  EXPECT_EQ(posta_->InviaOraAsync(coda, {}), 1);
  EXPECT_EQ(smtp_->Ricevuti(), 1);
  EXPECT_EQ(posta_->InUscita(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(posta_->CartellaUscita()));
}

TEST_F(InvioReale, BozzeSulServer) {
  auto b = Bozza("anna@esempio.test");
  b.Ccn = "nascosto@esempio.test";
  ASSERT_EQ(posta_->SalvaBozzaAsync(b, {}), std::nullopt);
  const auto prima = *posta_->Archivio().Tabella().Trova(*b.BozzaId);
  EXPECT_NE(prima.Uid, 0u);
  EXPECT_EQ(SulServer("Drafts"), 1);
  ASSERT_EQ(posta_->SalvaBozzaAsync(b, {}), std::nullopt);
  EXPECT_EQ(In(bozze_).size(), 1u);
  const auto azioni = posta_->Archivio().Azioni().Tutte();
  ASSERT_EQ(azioni.size(), 1u);
  EXPECT_EQ(azioni[0].Uid, prima.Uid);
  // Sending removes the last stored copy too.
  EXPECT_EQ(posta_->InviaAsync(b, {}).Esito, VelEsitoInvio::Inviato);
  EXPECT_TRUE(In(bozze_).empty());
  EXPECT_FALSE(b.BozzaId);

  // A server that refuses the login still leaves a local draft.
  VelAccount rifiutato = account_;
  posta_->Salva(rifiutato, "password sbagliata");
  velprova::RegistroCatturato log;
  auto c = Bozza("bruno@esempio.test");
  ASSERT_EQ(posta_->SalvaBozzaAsync(c, {}), std::nullopt);
  EXPECT_EQ(posta_->Archivio().Tabella().Trova(*c.BozzaId)->Uid, 0u);
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "io@esempio.test: bozza salvata solo in locale (WImapException)"));
}

// A message scheduled (or held by the send delay) from a draft stored on the server: the server's
// draft is gone as soon as the message is queued, without waiting for a fetch; the message itself
// still leaves only at its time.
TEST_F(InvioReale, ProgrammataToglieSubitoLaBozzaDalServer) {
  for (bool programmato : {true, false}) {
    SCOPED_TRACE(programmato ? "scheduled" : "send delay");
    posta_->RitardoInvio.store(programmato ? 0 : 30);
    auto b = Bozza("anna@esempio.test", programmato ? "per domani" : "tra poco");
    ASSERT_EQ(posta_->SalvaBozzaAsync(b, {}), std::nullopt);
    ASSERT_NE(posta_->Archivio().Tabella().Trova(*b.BozzaId)->Uid, 0u);
    ASSERT_EQ(SulServer("Drafts"), 1);
    const WDataOra domani = WDataOra::Utc(velpostainviopeer_test::kAdesso + 86400 * TicksPerSecondo);
    const auto r = posta_->InviaAsync(b, programmato, domani, {});
    EXPECT_EQ(r.Esito, VelEsitoInvio::Programmato);
    EXPECT_EQ(SulServer("Drafts"), 0);
    EXPECT_TRUE(In(bozze_).empty());
    EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
    EXPECT_EQ(smtp_->Ricevuti(), 0);
    EXPECT_EQ(posta_->InUscita(), 1);
    ASSERT_TRUE(posta_->Ritira(*r.Coda));
  }
}

TEST_F(InvioReale, ProcessoUccisoDopoLaConsegnaNonRispedisceEnonPerde) {
  const std::string coda = Parcheggia("anna@esempio.test", "una volta sola", false);
  posta_.reset();  // the child opens the profile on its own
  // It dies right after the server took the message, before the pair is deleted.
  const auto stato = Figlio("consegna");
  ASSERT_TRUE(stato && WIFEXITED(*stato)) << veltest::LeggiFile(profilo_.dir.Percorso() / "figlio.log");
  ASSERT_EQ(WEXITSTATUS(*stato), 9) << veltest::LeggiFile(profilo_.dir.Percorso() / "figlio.log");
  EXPECT_EQ(smtp_->Ricevuti(), 1);
  posta_ = Apri();
  posta_->Stato.Iscrivi([this](const std::string& s) { stati_.push_back(s); });
  // Not sent again by itself, not lost, and the user is told once.
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
  EXPECT_EQ(smtp_->Ricevuti(), 1);
  EXPECT_EQ(posta_->InUscita(), 1);
  ASSERT_EQ(stati_.size(), 1u);
  EXPECT_NE(stati_[0].find("una volta sola"), std::string::npos);
  // The user decides: send-now sends it (again) once.
  EXPECT_EQ(posta_->InviaOraAsync(coda, {}), 1);
  EXPECT_EQ(smtp_->Ricevuti(), 2);
  EXPECT_EQ(posta_->InUscita(), 0);
}

TEST_F(InvioReale, LineaCadutaPrimaDellaConfermaNonRispedisce) {
  // The server takes the message but the line drops before its "250" reaches us.
  proxy_->TagliaQuandoIlServerInvia("250 2.0.0 messaggio accettato");
  auto b = Bozza("anna@esempio.test", "incerto");
  const auto r = posta_->InviaAsync(b, {});
  EXPECT_EQ(r.Esito, VelEsitoInvio::InCoda);
  EXPECT_TRUE(r.Messaggio.starts_with("La connessione si è interrotta prima che il server confermasse")) << r.Messaggio;
  EXPECT_EQ(smtp_->Ricevuti(), 1);
  EXPECT_EQ(posta_->InUscita(), 1);
  // Held: passes leave it, so it is not delivered twice behind the user's back.
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
  EXPECT_EQ(smtp_->Ricevuti(), 1);
  // The same in a pass: the pair is held with one notice.
  const std::string coda = Parcheggia("bruno@esempio.test", "nel giro", false);
  proxy_->TagliaQuandoIlServerInvia("250 2.0.0 messaggio accettato");
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
  EXPECT_EQ(smtp_->Ricevuti(), 2);
  EXPECT_TRUE(std::filesystem::exists(posta_->CartellaUscita() / (coda + ".interrotto")));
  EXPECT_TRUE(velprova::Contiene(stati_, "nel giro"));
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
  EXPECT_EQ(smtp_->Ricevuti(), 2);
  EXPECT_EQ(posta_->InUscita(), 2);
}

TEST_F(InvioReale, UnAccountIrraggiungibileNonFermaGliAltri) {
  VelAccount altro = velpostaprova::NuovoAccount("altro@esempio.test", "127.0.0.1");
  altro.ServerSmtp = "127.0.0.1";
  altro.PortaSmtp = 1;  // nothing listens
  altro.SicurezzaSmtp = WImapSicurezza::Nessuna;
  posta_->Salva(altro, "pw");
  VelInUscita v;
  v.AccountId = altro.Id;
  v.Mittente = altro.Indirizzo;
  v.Destinatari = {"anna@esempio.test"};
  v.Oggetto = "dall'altro";
  const std::string primo = posta_->MettiInUscita(v, "From: altro@esempio.test\r\nSubject: x\r\n\r\ny\r\n");
  orologio_->Avanza(std::chrono::milliseconds(1));
  Parcheggia("bruno@esempio.test", "dal mio", false);
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 1);
  EXPECT_EQ(smtp_->Ricevuti(), 1);
  EXPECT_EQ(posta_->InUscita(), 1);
  EXPECT_TRUE(std::filesystem::exists(posta_->CartellaUscita() / (primo + ".json")));
  // The reason in the interface's words, not the connection layer's.
  EXPECT_EQ(posta_->ProblemaInvio(),
            "Invio non riuscito, il messaggio resta nella Posta in uscita: Server 127.0.0.1 non raggiungibile.");
}

namespace velpostainviopeer_test {

// The key id of the encryption subkey gpg lists for `chi` (upper-case hex).
std::string IdCifratura(const velpeer::GnuPg& gpg, const std::string& chi) {
  std::string elenco;
  gpg.Gpg({"--with-colons", "--list-keys", chi}, &elenco);
  for (size_t i = elenco.find("\nsub:"); i != std::string::npos; i = elenco.find("\nsub:", i + 1)) {
    std::vector<std::string> campi;
    size_t a = i + 1;
    for (int k = 0; k < 5; ++k) {
      const size_t b = elenco.find(':', a);
      campi.push_back(elenco.substr(a, b - a));
      a = b + 1;
    }
    return campi[4];
  }
  return {};
}

// The key ids an encrypted message names, as gpg lists its packets.
std::string PacchettiCifrati(const velpeer::GnuPg& gpg, const std::string& messaggio, const std::string& nome) {
  const size_t inizio = messaggio.find("-----BEGIN PGP MESSAGE-----");
  const size_t fine = messaggio.find("-----END PGP MESSAGE-----");
  if (inizio == std::string::npos || fine == std::string::npos) return {};
  gpg.Scrivi(nome, messaggio.substr(inizio, fine - inizio + 25) + "\n");
  std::string uscita;
  gpg.Gpg({"--list-packets", "--list-only", gpg.File(nome).string()}, &uscita);
  return uscita;
}

}  // namespace velpostainviopeer_test

TEST_F(InvioReale, CcnCifratiRicevonoUnaCopiaTuttaLoro) {
  VEL_RICHIEDI_PEER(velpeer::GnuPg::Disponibile(), "gpg");
  using velpostainviopeer_test::IdCifratura;
  using velpostainviopeer_test::PacchettiCifrati;
  // The same profile again, with the real key ring.
  posta_.reset();
  VelPosta::Opzioni o;
  o.Orologio = orologio_;
  posta_ = profilo_.Apri(std::move(o));
  VelChiaviPgp& ring = *posta_->ChiaviPgp().Negozio();
  ring.Crea("Io", kMio);
  velpeer::GnuPg gpg;
  std::string log;
  for (const char* chi : {"Anna <anna@esempio.test>", "Nina <nascosta@esempio.test>", "Olga <olga@esempio.test>"}) {
    const std::string impronta = gpg.NuovaChiave(chi, "ed25519", "sign", "cv25519");
    ASSERT_FALSE(impronta.empty());
    ASSERT_EQ(gpg.Gpg({"--armor", "--export", "--output", gpg.File("k.asc").string(), impronta}, &log), 0) << log;
    ASSERT_EQ(ring.Importa(gpg.File("k.asc"), std::nullopt), std::nullopt);
  }
  const std::string anna = IdCifratura(gpg, "anna@esempio.test");
  const std::string nina = IdCifratura(gpg, "nascosta@esempio.test");
  const std::string olga = IdCifratura(gpg, "olga@esempio.test");
  ASSERT_FALSE(anna.empty());
  ASSERT_FALSE(nina.empty());
  auto bozza = [&] {
    auto b = Bozza("anna@esempio.test", "Riservato");
    b.Ccn = "nascosta@esempio.test, olga@esempio.test";
    b.Testo = "Solo per voi 5150";
    b.Cifra = true;
    return b;
  };

  // Sent at once: one message to Anna, and one copy for each Bcc recipient, each naming only its
  // own recipient's key (and the sender's); one Sent copy in all.
  auto b = bozza();
  const auto r = posta_->InviaAsync(b, {});
  ASSERT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio;
  ASSERT_EQ(smtp_->Ricevuti(), 3);
  EXPECT_NE(smtp_->Busta(1).find("TO anna@esempio.test"), std::string::npos) << smtp_->Busta(1);
  EXPECT_EQ(smtp_->Busta(1).find("nascosta"), std::string::npos) << smtp_->Busta(1);
  const std::string principale = PacchettiCifrati(gpg, smtp_->Messaggio(1), "1.asc");
  EXPECT_NE(principale.find(anna), std::string::npos) << principale;
  EXPECT_EQ(principale.find(nina), std::string::npos) << principale;
  EXPECT_EQ(principale.find(olga), std::string::npos) << principale;
  for (int n : {2, 3}) {
    const std::string busta = smtp_->Busta(n);
    const bool perNina = busta.find("TO nascosta@esempio.test") != std::string::npos;
    EXPECT_TRUE(perNina || busta.find("TO olga@esempio.test") != std::string::npos) << busta;
    const std::string copia = PacchettiCifrati(gpg, smtp_->Messaggio(n), "c.asc");
    EXPECT_EQ(copia.find(anna), std::string::npos) << copia;
    EXPECT_NE(copia.find(perNina ? nina : olga), std::string::npos) << copia;
    EXPECT_EQ(copia.find(perNina ? olga : nina), std::string::npos) << copia;
    EXPECT_EQ(smtp_->Messaggio(n).find("Bcc"), std::string::npos);
    // The copy reads as the message itself: Anna in To, the same subject, the text for its reader.
    EXPECT_NE(smtp_->Messaggio(n).find("To: anna@esempio.test"), std::string::npos);
    ASSERT_EQ(gpg.Gpg({"--trust-model", "always", "--decrypt", "--output", gpg.File("c.txt").string(),
                       gpg.File("c.asc").string()},
                      &log),
              0)
        << log;
    EXPECT_NE(gpg.Leggi("c.txt").find("Solo per voi 5150"), std::string::npos);
  }
  EXPECT_EQ(In(inviata_).size(), 1u);

  // Held back by the send delay: the copies wait behind their message, and go when it is withdrawn
  // ... never: withdrawing the message takes its copies along.
  posta_->RitardoInvio = 30;
  b = bozza();
  auto tenuta = posta_->InviaAsync(b, {});
  ASSERT_EQ(tenuta.Esito, VelEsitoInvio::Programmato);
  EXPECT_EQ(posta_->InUscita(), 3);
  int copie = 0;
  for (const auto& v : posta_->VociInUscita()) {
    if (v.Coda == *tenuta.Coda) continue;
    EXPECT_EQ(Voce(v.Coda).CopiaDi, *tenuta.Coda);
    EXPECT_EQ(Voce(v.Coda).Destinatari.size(), 1u);
    ++copie;
  }
  EXPECT_EQ(copie, 2);
  ASSERT_TRUE(posta_->Ritira(*tenuta.Coda, {}));
  EXPECT_EQ(posta_->InUscita(), 0);

  // Queued again, and due: the timed pass sends the message and then its copies, whatever their
  // order on disk.
  b = bozza();
  tenuta = posta_->InviaAsync(b, {});
  ASSERT_EQ(tenuta.Esito, VelEsitoInvio::Programmato);
  orologio_->Avanza(std::chrono::seconds(31));
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, true), 3);
  EXPECT_EQ(smtp_->Ricevuti(), 6);
  EXPECT_NE(smtp_->Busta(4).find("TO anna@esempio.test"), std::string::npos) << smtp_->Busta(4);
  EXPECT_EQ(posta_->InUscita(), 0);
  EXPECT_EQ(In(inviata_).size(), 2u);

  // A message whose server cannot be reached stays queued, and its copies with it; once the server
  // is back, all go in one pass.
  proxy_->RifiutaNuove(true);
  b = bozza();
  posta_->RitardoInvio = 0;
  EXPECT_EQ(posta_->InviaAsync(b, {}).Esito, VelEsitoInvio::InCoda);
  EXPECT_EQ(posta_->InUscita(), 3);
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
  EXPECT_EQ(posta_->InUscita(), 3);
  proxy_->RifiutaNuove(false);
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 3);
  EXPECT_EQ(smtp_->Ricevuti(), 9);
  EXPECT_EQ(In(inviata_).size(), 3u);
}

// A send killed before the transaction began (waiting for the greeting) leaves no sending marker:
// the next pass delivers it, exactly once. Killed once MAIL FROM is on the wire, the item is held,
// listed as held, and goes only when the user sends it.
TEST_F(InvioReale, UccisoPrimaODopoLInizioDellaTransazione) {
  auto marca = [&](const std::string& c, const char* estensione) {
    return std::filesystem::exists(posta_->CartellaUscita() / (c + estensione));
  };
  struct Caso {
    const char* a;
    const char* oggetto;
    bool muto;        // killed while waiting for the greeting, else once MAIL FROM is on the wire
    bool trattenuta;  // held for the user, else delivered by the next pass
  };
  const Caso casi[] = {
      {"anna@esempio.test", "mai iniziato", true, false},
      {"bruno@esempio.test", "iniziato", false, true},
  };
  int ricevuti = 0;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.oggetto);
    const std::string coda = Parcheggia(c.a, c.oggetto, false);
    {
      velpostainviopeer_test::SmtpCheSiFerma server(c.muto);
      PortaSmtp(server.server.Porta());
      // The outbox run in a child process on the same profile.
      Uccidi("uscita", [&] { return c.muto ? server.collegati.load() > 0 : server.mailFrom.load() > 0; });
    }
    EXPECT_EQ(marca(coda, ".invio"), c.trattenuta);
    EXPECT_FALSE(marca(coda, ".interrotto"));
    PortaSmtp(proxy_->Porta());
    ASSERT_EQ(posta_->VociInUscita().size(), 1u);
    EXPECT_EQ(posta_->VociInUscita()[0].Trattenuta, c.trattenuta);
    stati_.clear();
    EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), c.trattenuta ? 0 : 1);
    EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
    if (c.trattenuta) {
      EXPECT_EQ(smtp_->Ricevuti(), ricevuti);
      ASSERT_EQ(stati_.size(), 1u);  // told once
      // The subject named in it stands isolated: it keeps its order in a right-to-left sentence.
      EXPECT_NE(stati_[0].find(velisola::Isola(c.oggetto)), std::string::npos) << stati_[0];
      EXPECT_TRUE(marca(coda, ".interrotto"));
      ASSERT_EQ(posta_->VociInUscita().size(), 1u);
      EXPECT_TRUE(posta_->VociInUscita()[0].Trattenuta);
      // The user decides: sent once.
      EXPECT_EQ(posta_->InviaOraAsync(coda, {}), 1);
    }
    EXPECT_EQ(smtp_->Ricevuti(), ++ricevuti);
    EXPECT_EQ(posta_->InUscita(), 0);
  }
}

// A server that answers but cannot be used as the account is set: the message waits in the outbox,
// no password goes over the line, and the user reads why, not that the server cannot be reached.
TEST_F(InvioReale, UnServerCheRispondeMaNonSiPuoUsareDiceIlPerche) {
  // Greets with what is not SMTP (a web server on the port), then waits for the client to go.
  velpeer::ServerFinto web([](velpeer::Canale& c) {
    c.Invia("HTTP/1.1 400 Bad Request\r\n\r\n");
    (void)c.AttendiChiusura(std::chrono::minutes(10));
  });
  struct Caso {
    const char* nome;
    WImapSicurezza sicurezza;
    bool chiaroSuLoopback;  // the engine lets a password go in clear to a loopback server
    bool altrove;           // the account's SMTP port is the web server's
    const char* perche;
  };
  const Caso casi[] = {
      {"STARTTLS scelto, il server non lo offre", WImapSicurezza::StartTls, true, false, "STARTTLS"},
      {"nessuna protezione e password in chiaro", WImapSicurezza::Nessuna, false, false,
       "la password non viene inviata in chiaro"},
      {"un saluto che non è SMTP", WImapSicurezza::Nessuna, true, true, "HTTP/1.1 400"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    velpostaprova::Profilo profilo;
    VelPosta::Opzioni o;
    o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
    o.Orologio = orologio_;
    o.ChiaroConsentitoSuLoopback = c.chiaroSuLoopback;
    auto posta = profilo.Apri(std::move(o));
    posta->RegistroProtocolli = true;
    VelAccount a = account_;
    a.SicurezzaSmtp = c.sicurezza;
    a.PortaSmtp = c.altrove ? web.Porta() : smtp_->Porta();
    posta->Salva(a, velpeer::DovecotProva::kPassword);
    velprova::RegistroCatturato log;
    VelBozza b = Bozza("anna@esempio.test");
    const auto r = posta->InviaAsync(b, {});
    EXPECT_EQ(r.Esito, VelEsitoInvio::InCoda) << r.Messaggio;
    EXPECT_TRUE(r.Messaggio.starts_with("Il messaggio è nella Posta in uscita, ma non può partire: ")) << r.Messaggio;
    EXPECT_NE(r.Messaggio.find(c.perche), std::string::npos) << r.Messaggio;
    EXPECT_EQ(r.Messaggio.find("non raggiungibile"), std::string::npos) << r.Messaggio;
    EXPECT_EQ(posta->InUscita(), 1);
    EXPECT_EQ(smtp_->Ricevuti(), 0);
    bool risposta = false;
    for (const auto& riga : log.Righe()) {
      if (riga.find(" SMTP S: ") != std::string::npos) risposta = true;
      EXPECT_EQ(riga.find(" SMTP C: AUTH"), std::string::npos) << riga;
    }
    EXPECT_TRUE(risposta) << "the server was reached";
  }
}

// Sending at once (no delay) in a process killed during the dialogue: the message is found in the
// outbox, held for the user since it may have gone, never lost and never sent again by itself.
TEST_F(InvioReale, InvioImmediatoUccisoResta) {
  struct Caso {
    const char* oggetto;
    bool muto;  // killed while waiting for the greeting, else after MAIL FROM
  };
  const Caso casi[] = {{"ucciso al saluto", true}, {"ucciso dopo MAIL FROM", false}};
  int ricevuti = 0;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.oggetto);
    {
      velpostainviopeer_test::SmtpCheSiFerma server(c.muto);
      PortaSmtp(server.server.Porta());
      Uccidi(c.oggetto, [&] { return c.muto ? server.collegati.load() > 0 : server.mailFrom.load() > 0; });
    }
    PortaSmtp(proxy_->Porta());
    auto voci = posta_->VociInUscita();
    ASSERT_EQ(voci.size(), 1u) << "the message was lost with the process";
    EXPECT_EQ(voci[0].Oggetto, c.oggetto);
    EXPECT_TRUE(voci[0].Trattenuta);
    EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
    EXPECT_EQ(smtp_->Ricevuti(), ricevuti);
    // The user decides: sent once, and the outbox is empty again.
    EXPECT_EQ(posta_->InviaOraAsync(voci[0].Coda, {}), 1);
    EXPECT_EQ(smtp_->Ricevuti(), ++ricevuti);
    EXPECT_EQ(posta_->InUscita(), 0);
  }
  // A server that is away leaves the message waiting, not held: the next pass sends it.
  PortaSmtp(1);
  VelBozza b = Bozza("anna@esempio.test", "server via");
  EXPECT_EQ(posta_->InviaAsync(b, {}).Esito, VelEsitoInvio::InCoda);
  ASSERT_EQ(posta_->VociInUscita().size(), 1u);
  EXPECT_FALSE(posta_->VociInUscita()[0].Trattenuta);
  PortaSmtp(proxy_->Porta());
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 1);
  EXPECT_EQ(smtp_->Ricevuti(), ++ricevuti);
  // Delivered at once: nothing stays behind in the outbox folder.
  VelBozza d = Bozza("anna@esempio.test", "subito");
  EXPECT_EQ(posta_->InviaAsync(d, {}).Esito, VelEsitoInvio::Inviato);
  EXPECT_EQ(smtp_->Ricevuti(), ++ricevuti);
  int file = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(posta_->CartellaUscita())) ++file;
  EXPECT_EQ(file, 0);
}

// A server that takes two recipients per transaction: the message goes in three, every recipient
// gets it once and the Sent folder one copy. When the line breaks in a later transaction, those who
// have it keep it, the others wait in the outbox for a copy of their own (held for the user when
// the server may have taken it), which adds no second Sent copy.
TEST_F(InvioReale, TroppiDestinatariOgnunoUnaVoltaEUnaSolaCopiaInviata) {
  velpeer::Aiosmtpd stretto({"--auth", "--mail-auth", "--max-rcpt", "2"});
  ASSERT_TRUE(stretto.Pronto()) << stretto.Registro();
  velpeer::ProxyGuasti proxy("127.0.0.1", stretto.Porta());
  account_.PortaSmtp = proxy.Porta();
  posta_->Salva(account_, velpeer::DovecotProva::kPassword);

  auto b = Bozza("a@esempio.test, b@esempio.test, rifiuta@esempio.test, c@esempio.test, d@esempio.test", "tanti");
  b.Ccn = "e@esempio.test";
  auto r = posta_->InviaAsync(b, {});
  EXPECT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio;
  EXPECT_EQ(r.Messaggio, "Inviato, ma alcuni destinatari sono stati rifiutati: rifiuta@esempio.test (5.1.1 utente "
                         "sconosciuto)");
  EXPECT_EQ(stretto.Ricevuti(), 3);
  EXPECT_EQ(stretto.Destinatari(),
            (std::vector<std::string>{"a@esempio.test", "b@esempio.test", "c@esempio.test", "d@esempio.test",
                                      "e@esempio.test"}));
  EXPECT_EQ(SulServer("Sent"), 1);
  EXPECT_EQ(posta_->InUscita(), 0);

  // The line breaks at the first reply of the second transaction.
  proxy.TagliaQuandoIlServerInvia("(giro 2)");
  auto spezzato = Bozza("f@esempio.test, g@esempio.test, h@esempio.test", "spezzato");
  r = posta_->InviaAsync(spezzato, {});
  EXPECT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio;
  EXPECT_EQ(r.Messaggio, "Inviato, ma non ancora a tutti: per h@esempio.test il messaggio resta nella Posta in uscita");
  EXPECT_EQ(stretto.Ricevuti(), 4);
  EXPECT_EQ(SulServer("Sent"), 2);
  ASSERT_EQ(posta_->InUscita(), 1);
  EXPECT_EQ(posta_->VociInUscita()[0].Destinatari, std::vector<std::string>{"h@esempio.test"});
  // The next full pass sends it to the one left, without a second Sent copy.
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 1);
  EXPECT_EQ(posta_->InUscita(), 0);
  EXPECT_EQ(stretto.Ricevuti(), 5);
  EXPECT_EQ(SulServer("Sent"), 2);
  EXPECT_NE(stretto.Messaggio(5).find("Subject: spezzato"), std::string::npos);

  // The line breaks before the verdict on the second transaction's message reaches us.
  proxy.TagliaQuandoIlServerInvia("messaggio accettato (giro 2)");
  auto incerto = Bozza("i@esempio.test, j@esempio.test, k@esempio.test", "incerto");
  r = posta_->InviaAsync(incerto, {});
  EXPECT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio;
  EXPECT_EQ(stretto.Ricevuti(), 7);
  EXPECT_EQ(SulServer("Sent"), 3);
  ASSERT_EQ(posta_->InUscita(), 1);
  EXPECT_TRUE(posta_->VociInUscita()[0].Trattenuta);
  // Held: no pass sends it again behind the user's back.
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);
  EXPECT_EQ(stretto.Ricevuti(), 7);
  EXPECT_EQ(stretto.Destinatari().size(), 11u);
  // Withdrawn, it comes back as a draft for the one left alone.
  auto d = posta_->Ritira(posta_->VociInUscita()[0].Coda);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->A, "k@esempio.test");
  EXPECT_EQ(d->Cc, "");
  EXPECT_EQ(d->Oggetto, "incerto");
  EXPECT_EQ(posta_->InUscita(), 0);

  // The same in an outbox pass: the item counts as sent and the one left waits in an item of its own.
  Parcheggia("l@esempio.test, m@esempio.test, n@esempio.test", "nel giro", false);
  proxy.TagliaQuandoIlServerInvia("(giro 2)");
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 1);
  EXPECT_EQ(stretto.Ricevuti(), 8);
  ASSERT_EQ(posta_->InUscita(), 1);
  EXPECT_EQ(posta_->VociInUscita()[0].Destinatari, std::vector<std::string>{"n@esempio.test"});
  EXPECT_TRUE(velprova::Contiene(stati_, "Inviato, ma non ancora a tutti: per n@esempio.test"));
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 1);
  EXPECT_EQ(posta_->InUscita(), 0);
  EXPECT_EQ(stretto.Ricevuti(), 9);
  EXPECT_EQ(stretto.Destinatari().size(), 14u);
}

// A list from before one address could have only one account, with two accounts for one address,
// each with its own name and submission server: each mail leaves from the account it was written
// from, under that account's name, through that account's server, and its Sent copy reaches the
// server of that account.
TEST_F(InvioReale, DueAccountConUnIndirizzoSpedisconoOgnunoDalSuo) {
  velpeer::Aiosmtpd altroSmtp({"--auth"});
  ASSERT_TRUE(altroSmtp.Pronto()) << altroSmtp.Registro();
  VelAccount a = *posta_->CopiaAccount(account_.Id);
  a.Nome = "Mario Lavoro";
  VelAccount b = velpostaprova::NuovoAccount(kMio, "127.0.0.1");
  b.Nome = "Mario Casa";
  b.PortaImap = dovecot_->Porta();
  b.Sicurezza = WImapSicurezza::Nessuna;
  b.Utente = velpeer::DovecotProva::kUtente;
  b.ServerSmtp = "127.0.0.1";
  b.PortaSmtp = altroSmtp.Porta();
  b.SicurezzaSmtp = WImapSicurezza::Nessuna;
  b.UtenteSmtp = "mario";
  posta_.reset();
  VelAccounts::Salva(profilo_.FileAccount(), {a, b});
  profilo_.segreti.Salva(b.ChiaveSegreto(), velpeer::DovecotProva::kPassword);
  VelPosta::Opzioni o;
  o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
  o.Orologio = orologio_;
  posta_ = profilo_.Apri(std::move(o));
  ASSERT_EQ(posta_->Account().size(), 2u);
  posta_->ImpostaPasswordSmtp(b.Id, "segreta");
  struct Caso {
    const VelAccount* da;
    const char* nome;
    int primo, secondo;  // accepted by each server after this case
  };
  const Caso casi[] = {{&b, "Mario Casa", 0, 1}, {&a, "Mario Lavoro", 1, 1}, {&b, "Mario Casa", 1, 2}};
  int n = 0;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    auto bozza = Bozza("anna@esempio.test", c.nome);
    bozza.AccountId = c.da->Id;
    const auto r = posta_->InviaAsync(bozza, {});
    ++n;
    EXPECT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio;
    EXPECT_EQ(smtp_->Ricevuti(), c.primo);
    EXPECT_EQ(altroSmtp.Ricevuti(), c.secondo);
    const std::string ricevuto = c.da == &a ? smtp_->Messaggio(c.primo) : altroSmtp.Messaggio(c.secondo);
    EXPECT_NE(ricevuto.find(std::string("From: ") + c.nome + " <io@esempio.test>"), std::string::npos) << ricevuto;
    EXPECT_NE(ricevuto.find(std::string("Subject: ") + c.nome), std::string::npos) << ricevuto;
    EXPECT_EQ(SulServer("Sent"), n);
    EXPECT_EQ(posta_->InUscita(), 0);
  }
  EXPECT_EQ(static_cast<int>(In(inviata_).size()), 3);
  // A draft saved from either account opens again on that account, and goes out from it.
  for (const VelAccount* da : {&b, &a}) {
    SCOPED_TRACE(da->Nome);
    auto bozza = Bozza("anna@esempio.test", "bozza di " + da->Nome);
    bozza.AccountId = da->Id;
    ASSERT_EQ(posta_->SalvaBozzaAsync(bozza, {}), std::nullopt);
    ASSERT_TRUE(bozza.BozzaId);
    auto riaperta = posta_->ApriBozza(*bozza.BozzaId);
    EXPECT_EQ(riaperta.AccountId, da->Id);
    const int prima = altroSmtp.Ricevuti();
    EXPECT_EQ(posta_->InviaAsync(riaperta, {}).Esito, VelEsitoInvio::Inviato);
    EXPECT_EQ(altroSmtp.Ricevuti(), prima + (da == &b ? 1 : 0));
  }
  EXPECT_EQ(smtp_->Ricevuti(), 2);
}
