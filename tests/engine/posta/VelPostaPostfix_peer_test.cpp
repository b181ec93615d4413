// Sending through a real MTA: Postfix on loopback with STARTTLS and recipient restrictions, relaying
// what it accepts to an aiosmtpd that counts the arrivals.

#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Postfix.h"

namespace {

// The engine on a profile of its own, with one account sending through the MTA at `porta`.
struct Mittente {
  Mittente(int porta, WImapSicurezza sicurezza) {
    VelPosta::Opzioni o;
    o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
    posta = profilo.Apri(std::move(o));
    account = velpostaprova::NuovoAccount("io@esempio.test", "127.0.0.1");
    account.ServerSmtp = "127.0.0.1";
    account.PortaSmtp = porta;
    account.SicurezzaSmtp = sicurezza;
    posta->Salva(account, "pw");
  }
  velpostaprova::Profilo profilo;
  std::unique_ptr<VelPosta> posta;
  VelAccount account;
};

}  // namespace

TEST(VelPostaPostfix, StartTlsRestrizioniEInoltro) {
  VEL_RICHIEDI_PEER(velpeer::PostfixProva::Presente(), "postfix");
  if (!velpeer::PostfixProva::Avviabile()) GTEST_SKIP() << "Postfix starts only as root";
  VEL_RICHIEDI_PEER(velpeer::Aiosmtpd::Presente(), "python3-aiosmtpd");
  veltest::VariabileAmbiente fidata("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
  velpeer::Aiosmtpd arrivo;
  ASSERT_TRUE(arrivo.Pronto()) << arrivo.Registro();
  velpeer::PostfixProva::Opzioni op;
  op.PortaInoltro = arrivo.Porta();
  op.Accessi = {{"rifiuta@esempio.test", "REJECT utente sconosciuto"}, {"occupato@esempio.test", "DEFER riprova dopo"}};
  velpeer::PostfixProva mta(op);
  ASSERT_TRUE(mta.Pronto()) << mta.Registro();

  Mittente m(mta.Porta(), WImapSicurezza::StartTls);
  auto& posta = m.posta;
  const VelAccount& a = m.account;
  auto invia = [&](const std::string& destinatari) {
    VelBozza b;
    b.AccountId = a.Id;
    b.A = destinatari;
    b.Oggetto = "Via Postfix";
    b.Testo = "Ciao";
    return posta->InviaAsync(b, {});
  };
  // Postfix offers no AUTH here: the message goes without signing in.
  auto r = invia("anna@esempio.test");
  EXPECT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio << "\n" << mta.Registro();
  auto parziale = invia("bruno@esempio.test, rifiuta@esempio.test");
  EXPECT_EQ(parziale.Esito, VelEsitoInvio::Inviato);
  EXPECT_TRUE(
      parziale.Messaggio.starts_with("Inviato, ma alcuni destinatari sono stati rifiutati: rifiuta@esempio.test"))
      << parziale.Messaggio;
  auto rifiuto = invia("rifiuta@esempio.test");
  EXPECT_EQ(rifiuto.Esito, VelEsitoInvio::Errore);
  EXPECT_NE(rifiuto.Messaggio.find("utente sconosciuto"), std::string::npos) << rifiuto.Messaggio;
  auto dopo = invia("occupato@esempio.test");
  EXPECT_EQ(dopo.Esito, VelEsitoInvio::InCoda) << dopo.Messaggio;
  EXPECT_EQ(posta->InUscita(), 1);
  // Postfix relays the two accepted messages, once each.
  EXPECT_TRUE(veltest::AttendiCondizione([&] { return arrivo.Ricevuti() >= 2; }, std::chrono::seconds(120)))
      << mta.Registro();
  EXPECT_EQ(arrivo.Ricevuti(), 2);
  EXPECT_NE(arrivo.Busta(1).find("anna@esempio.test"), std::string::npos);
  EXPECT_NE(mta.Registro().find("TLS connection established from"), std::string::npos) << mta.Registro();
}

// Postfix takes three recipients per transaction and answers "452 4.5.3 Error: too many
// recipients" to the fourth: the others go in further transactions, every recipient gets the
// message once, and a recipient Postfix refuses is still reported.
TEST(VelPostaPostfix, TroppiDestinatariInPiuTransazioni) {
  VEL_RICHIEDI_PEER(velpeer::PostfixProva::Presente(), "postfix");
  if (!velpeer::PostfixProva::Avviabile()) GTEST_SKIP() << "Postfix starts only as root";
  VEL_RICHIEDI_PEER(velpeer::Aiosmtpd::Presente(), "python3-aiosmtpd");
  velpeer::Aiosmtpd arrivo;
  ASSERT_TRUE(arrivo.Pronto()) << arrivo.Registro();
  velpeer::PostfixProva::Opzioni op;
  op.PortaInoltro = arrivo.Porta();
  op.Accessi = {{"rifiuta@esempio.test", "REJECT utente sconosciuto"}};
  op.LimiteDestinatari = 3;
  velpeer::PostfixProva mta(op);
  ASSERT_TRUE(mta.Pronto()) << mta.Registro();

  Mittente m(mta.Porta(), WImapSicurezza::Nessuna);
  auto& posta = m.posta;
  const VelAccount& a = m.account;
  std::vector<std::string> tutti;
  for (int i = 1; i <= 8; ++i) tutti.push_back("d" + std::to_string(i) + "@esempio.test");
  VelBozza b;
  b.AccountId = a.Id;
  b.A = "d1@esempio.test, d2@esempio.test, rifiuta@esempio.test, d3@esempio.test, d4@esempio.test";
  b.Cc = "d5@esempio.test, d6@esempio.test";
  b.Ccn = "d7@esempio.test, d8@esempio.test";
  b.Oggetto = "Molti";
  b.Testo = "Ciao a tutti";
  const auto r = posta->InviaAsync(b, {});
  EXPECT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio << "\n" << mta.Registro();
  EXPECT_EQ(r.Messaggio, "Inviato, ma alcuni destinatari sono stati rifiutati: rifiuta@esempio.test (5.7.1 "
                         "<rifiuta@esempio.test>: Recipient address rejected: utente sconosciuto)");
  EXPECT_EQ(posta->InUscita(), 0);
  // Three transactions on the one connection: 3 + 3 + 2 recipients.
  EXPECT_NE(mta.Registro().find(" mail=3 "), std::string::npos) << mta.Registro();
  // What Postfix relays names each recipient exactly once.
  EXPECT_TRUE(veltest::AttendiCondizione([&] { return arrivo.Destinatari().size() >= tutti.size(); },
                                         std::chrono::seconds(120)))
      << mta.Registro();
  EXPECT_EQ(arrivo.Destinatari(), tutti) << mta.Registro();
}
