// IDLE listening against a real Dovecot (news by local delivery and by another client's APPEND, a
// server without IDLE, a gate held by a running pass) and through the fault relay (pauses after
// failures on the engine's clock, stopping while the connection hangs).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WTempo.h"
#include "mail/protocols/imap/WImapClient.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/ProxyGuasti.h"
#include "tests/foundation/schema/VelFileJsonProva.h"

using namespace std::chrono_literals;

namespace velpostaidlepeer_test {

constexpr const char* kIndirizzo = "utente@esempio.test";

// The passes the listeners asked for: the again flag of each, and the news seen before each.
struct Giri {
  std::mutex m;
  std::condition_variable cv;
  std::vector<bool> ancora;
  std::vector<int> novitaPrima;
  std::atomic<int> novita{0};
  bool Attendi(size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 120s, [&] { return ancora.size() >= n; });
  }
  size_t Quanti() {
    std::lock_guard lk(m);
    return ancora.size();
  }
};

std::string Messaggio(const std::string& oggetto) {
  return "From: Mittente <m@esempio.test>\r\nTo: utente@esempio.test\r\nSubject: " + oggetto +
         "\r\nMessage-ID: <" + oggetto + "@esempio.test>\r\n\r\nCorpo.\r\n";
}

class IdleDovecot : public velpeer::ProvaConDovecot<> {
 protected:
  // An engine with one plain IMAP account on loopback at `porta`, the test clock and, unless
  // `passoVero`, a recorder in place of the pass.
  std::unique_ptr<VelPosta> Motore(int porta, bool passoVero = false) {
    VelPosta::Opzioni o;
    o.Orologio = orologio_;
    if (!passoVero)
      o.SincronizzaTuttoAsync = [this](std::stop_token, bool ancora) {
        {
          std::lock_guard lk(giri_.m);
          giri_.ancora.push_back(ancora);
          giri_.novitaPrima.push_back(giri_.novita.load());
        }
        giri_.cv.notify_all();
      };
    auto posta = profilo_.Apri(std::move(o));
    VelAccount a = velpostaprova::NuovoAccount(kIndirizzo, "127.0.0.1");
    a.Id = "idle1";
    a.PortaImap = porta;
    a.Sicurezza = WImapSicurezza::Nessuna;
    a.Utente = velpeer::DovecotProva::kUtente;
    posta->Salva(a, velpeer::DovecotProva::kPassword);
    posta->NovitaDalServer.Iscrivi([this](const std::string& indirizzo) {
      if (indirizzo == kIndirizzo) ++giri_.novita;
    });
    return posta;
  }

  static std::string InAscolto() { return fmt::format("{}: in ascolto della Posta in arrivo (IDLE)", kIndirizzo); }
  static std::string Tentativo(int secondi) {
    return "), nuovo tentativo tra " + std::to_string(secondi) + " s";
  }

  velprova::RegistroCatturato registro_;
  velpostaprova::Profilo profilo_;
  std::shared_ptr<WOrologioFinto> orologio_ = std::make_shared<WOrologioFinto>();
  Giri giri_;
};

}  // namespace velpostaidlepeer_test

using velpostaidlepeer_test::IdleDovecot;

TEST_F(IdleDovecot, NewMailStartsAPass) {
  auto posta = Motore(dovecot_->Porta());
  // A short IDLE period: the wait is ended and issued again a few times before the mail comes.
  posta->CicloIdle = 200ms;
  posta->RegistroProtocolli = true;
  posta->AvviaAscolto();
  ASSERT_TRUE(registro_.Attendi(InAscolto())) << registro_.Tutto();
  ASSERT_TRUE(registro_.Attendi("IMAP C: DONE", 3)) << registro_.Tutto();
  EXPECT_EQ(giri_.Quanti(), 0u);

  // Mail delivered from outside.
  ASSERT_EQ(dovecot_->Consegna("INBOX", velpostaidlepeer_test::Messaggio("consegnato")), "");
  ASSERT_TRUE(giri_.Attendi(1)) << registro_.Tutto();

  // Another client's APPEND, while the listener goes on listening on the same connection.
  WImapClient altro;
  altro.ConnettiAsync("127.0.0.1", dovecot_->Porta(), WImapSicurezza::Nessuna, {});
  altro.LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
  const std::string m = velpostaidlepeer_test::Messaggio("aggiunto");
  altro.AggiungiMessaggioAsync("INBOX", std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()),
                               WMailFlags::Nessuno, {});
  altro.LogoutAsync({});
  ASSERT_TRUE(giri_.Attendi(2)) << registro_.Tutto();

  posta->FermaAscolto();
  EXPECT_EQ(posta->AscoltiInCorso(), 0u);
  std::lock_guard lk(giri_.m);
  // Every pass was asked for with the again flag, each after its news was announced.
  for (size_t i = 0; i < giri_.ancora.size(); ++i) {
    EXPECT_TRUE(giri_.ancora[i]);
    EXPECT_GE(giri_.novitaPrima[i], static_cast<int>(i) + 1);
  }
  EXPECT_EQ(registro_.Conta(InAscolto()), 1) << registro_.Tutto();
  EXPECT_EQ(registro_.Conta("ascolto interrotto"), 0) << registro_.Tutto();
}

// News while a pass holds the gate leaves the again mark for that pass; no second pass starts
// while the gate is held.
TEST_F(IdleDovecot, NewMailDuringAPassMarksItToRunAgain) {
  auto posta = Motore(dovecot_->Porta(), true);
  auto giro = posta->SospendiSincronizzazione();
  posta->AvviaAscolto();
  ASSERT_TRUE(registro_.Attendi(InAscolto())) << registro_.Tutto();
  ASSERT_EQ(dovecot_->Consegna("INBOX", velpostaidlepeer_test::Messaggio("durante")), "");
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return posta->AncoraUnGiro.load() == 1; }, 120s))
      << registro_.Tutto();
  EXPECT_GE(giri_.novita.load(), 1);
  EXPECT_FALSE(posta->SemaforoGiro.Libero());
  posta->FermaAscolto();
  giro.reset();
  // Given back, the gate starts the pass the mark asked for, which gives it back in turn.
  EXPECT_TRUE(veltest::AttendiCondizione(
      [&] { return posta->AncoraUnGiro.load() == 0 && posta->SemaforoGiro.Libero(); }, 120s))
      << registro_.Tutto();
}

TEST_F(IdleDovecot, ServerWithoutIdleKeepsThePeriodicFetchOnly) {
  velpeer::DovecotProva::Opzioni o;
  o.SenzaTls = true;
  o.CapacitaImap = "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE NAMESPACE UIDPLUS CHILDREN UNSELECT";
  velpeer::DovecotProva senzaIdle(o);
  auto posta = Motore(senzaIdle.Porta());
  posta->AvviaAscolto();
  const std::string riga = std::string(velpostaidlepeer_test::kIndirizzo) +
                           ": il server non offre IDLE, resta il controllo periodico";
  ASSERT_TRUE(registro_.Attendi(riga)) << registro_.Tutto() << senzaIdle.Registro();
  // The listener ends by itself: no pause, no further connection, whatever the clock does.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return posta->AscoltiInCorso() == 0; }, 120s));
  orologio_->Avanza(1h);
  EXPECT_EQ(registro_.Conta(riga), 1);
  EXPECT_EQ(registro_.Conta("ascolto interrotto"), 0) << registro_.Tutto();
  EXPECT_EQ(registro_.Conta(InAscolto()), 0);
  posta->FermaAscolto();
}

// Failed connections pause 15, 30, 60, 120, 240, 300, 300 seconds on the engine's clock, each
// announced in its line; a connection that reaches INBOX brings the pause back to 15 seconds.
TEST_F(IdleDovecot, PausesGrowAfterFailuresAndResetAfterASuccess) {
  velpeer::ProxyGuasti proxy("127.0.0.1", dovecot_->Porta());
  proxy.RifiutaNuove(true);
  auto posta = Motore(proxy.Porta());
  posta->AvviaAscolto();
  const int pause[] = {15, 30, 60, 120, 240, 300, 300};
  int tentativi = 0;
  for (int secondi : pause) {
    ++tentativi;
    ASSERT_TRUE(registro_.Attendi(Tentativo(secondi), secondi == 300 && tentativi == 7 ? 2 : 1))
        << registro_.Tutto();
    EXPECT_EQ(registro_.Conta(
                  fmt::format("{}: ascolto interrotto (WErroreIO{}", velpostaidlepeer_test::kIndirizzo, Tentativo(secondi))),
              secondi == 300 && tentativi == 7 ? 2 : 1);
    // One connection per line: the listener waits for the clock before it tries again.
    EXPECT_EQ(proxy.Accettate(), tentativi);
    if (tentativi < 7) orologio_->Avanza(std::chrono::seconds(secondi));
  }
  proxy.RifiutaNuove(false);
  orologio_->Avanza(300s);
  ASSERT_TRUE(registro_.Attendi(InAscolto())) << registro_.Tutto();
  ASSERT_TRUE(proxy.AttendiAperte(1));
  proxy.TagliaTutte();
  ASSERT_TRUE(registro_.Attendi(Tentativo(15), 2)) << registro_.Tutto();
  EXPECT_EQ(proxy.Accettate(), 8);
  posta->FermaAscolto();
  EXPECT_EQ(posta->AscoltiInCorso(), 0u);
}

// Stopping while the relay holds the connection: a listener waiting for the greeting ends with
// its token at once; one that was listening ends its IDLE with DONE, whose answer never comes, and
// is released by closing its connection after the 5 seconds, long before the command time limit.
TEST_F(IdleDovecot, StoppingReturnsWhileTheConnectionHangs) {
  velpeer::ProxyGuasti proxy("127.0.0.1", dovecot_->Porta());
  const std::string chiusura = "in attesa dopo 5 s, chiudo le loro connessioni";

  proxy.Blocca();
  auto posta = Motore(proxy.Porta());
  posta->TempoLimiteComandi = 1h;
  posta->AvviaAscolto();
  ASSERT_TRUE(proxy.AttendiAperte(1));
  posta->FermaAscolto();
  EXPECT_EQ(posta->AscoltiInCorso(), 0u);
  EXPECT_EQ(registro_.Conta(chiusura), 0) << registro_.Tutto();
  proxy.TagliaTutte();
  proxy.Riprendi();

  // The protocol log shows when the server's IDLE continuation has come through.
  posta->RegistroProtocolli = true;
  posta->AvviaAscolto();
  ASSERT_TRUE(registro_.Attendi("IMAP S: + idling")) << registro_.Tutto();
  proxy.Blocca();
  const auto inizio = std::chrono::steady_clock::now();
  posta->FermaAscolto();
  EXPECT_LT(std::chrono::steady_clock::now() - inizio, 30min);
  EXPECT_EQ(posta->AscoltiInCorso(), 0u);
  // The log is written on a thread of its own: the line is waited for.
  EXPECT_TRUE(registro_.Attendi(chiusura)) << registro_.Tutto();
  EXPECT_EQ(registro_.Conta(chiusura), 1) << registro_.Tutto();
  EXPECT_EQ(registro_.Conta("ascolto interrotto"), 0) << registro_.Tutto();
  proxy.Riprendi();
}
