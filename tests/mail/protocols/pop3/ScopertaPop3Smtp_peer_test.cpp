// End to end: an address alone leads to its servers and the mail goes round. The domain's RFC 6186
// SRV records (dnsmasq) point at a Dovecot and an aiosmtpd on loopback; the autoconfiguration finds
// them, POP3 fetches a message from the incoming server and SMTP submits it again through the
// discovered submission server.

#include <gtest/gtest.h>

#include "mail/protocols/autoconfig/WMailAutoconfig.h"
#include "net/dns/WDns.h"
#include "mail/protocols/pop3/WPop3Client.h"
#include "mail/protocols/smtp/WSmtpClient.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Dnsmasq.h"
#include "tests/peers/Dovecot.h"
#include "tests/support/VelTest.h"

namespace {

using namespace std::chrono_literals;
using velpeer::Aiosmtpd;
using velpeer::Dnsmasq;
using velpeer::DovecotProva;

// The domain publishes no autoconfiguration document anywhere: every web probe fails as a missing
// host would.
class SenzaWeb : public WHttp {
 public:
  WHttpRisposta Esegui(const WHttpRichiesta&, std::stop_token) override {
    throw WHttpException("host non raggiungibile", "CURLE_COULDNT_RESOLVE_HOST");
  }
};

TEST(ScopertaPop3Smtp, IndirizzoServerPostaRicevutaEInviata) {
  VEL_RICHIEDI_PEER(DovecotProva::ConPop3(), "dovecot pop3d (dovecot-pop3d)");
  VEL_RICHIEDI_PEER(Dnsmasq::Programma().has_value(), "dnsmasq");
  VEL_RICHIEDI_PEER(Aiosmtpd::Presente(), "python3-aiosmtpd");
  const auto& ca = velpeer::CaProva::Condivisa();
  veltest::VariabileAmbiente fidata("SSL_CERT_FILE", ca.Ca.string());

  DovecotProva dovecot(true);
  Aiosmtpd smtp({"--auth", "--tls", ca.Certificato.string(), ca.Chiave.string()});
  ASSERT_TRUE(smtp.Pronto()) << smtp.Registro();
  Dnsmasq dns({"--srv-host=_imaps._tcp.example.test,localhost," + std::to_string(dovecot.PortaTls()),
               "--srv-host=_pop3s._tcp.example.test,localhost," + std::to_string(dovecot.PortaPop3Tls()),
               "--srv-host=_submission._tcp.example.test,localhost," + std::to_string(smtp.Porta())});
  ASSERT_TRUE(dns.Pronto()) << dns.Registro();
  const std::vector<WDnsServer> server{{"127.0.0.1", static_cast<uint16_t>(dns.Porta())}};

  const std::string lettera =
      "From: Anna <anna@example.org>\r\nTo: utente@example.test\r\nSubject: giro completo\r\n"
      "Message-ID: <giro@example.org>\r\n\r\nPrima riga.\r\n.riga con punto\r\n.\r\nUltima.\r\n";
  ASSERT_EQ(dovecot.Consegna("INBOX", lettera), "") << dovecot.Registro();

  // 1. Discovery: the SRV source wins because no web source knows the domain.
  SenzaWeb http;
  std::vector<std::string> passi;
  auto parametri = WMailAutoconfig::CercaAsync(
      http, "utente@example.test", [&](const std::string& n) { return WDns::MxAsync(n, server); },
      [&](const std::string& n) { return WDns::SrvAsync(n, server); },
      [&](const std::string& p) { passi.push_back(p); }, {},
      [&](const std::string& n) { return WDns::CnameAsync(n, server); },
      [&](const std::string& n) { return WDns::TxtAsync(n, server); });
  ASSERT_TRUE(parametri);
  EXPECT_EQ(*parametri, (WMailParametri{"localhost", dovecot.PortaTls(), WImapSicurezza::Tls, "localhost",
                                        smtp.Porta(), WImapSicurezza::StartTls, "utente@example.test",
                                        "SRV del dominio", std::nullopt, false}));
  EXPECT_NE(std::find(passi.begin(), passi.end(), "SRV del dominio"), passi.end());

  // 2. Fetch over POP3 from the incoming server; the domain's _pop3s record gives its port.
  auto pop3s = WDns::SrvAsync("_pop3s._tcp.example.test", server);
  ASSERT_EQ(pop3s.size(), 1u);
  EXPECT_EQ(pop3s[0].Destinazione, parametri->ServerImap);
  WPop3Client pop3;
  pop3.TempoLimite = 20s;
  pop3.ConnettiAsync(pop3s[0].Destinazione, pop3s[0].Porta, WImapSicurezza::Tls);
  pop3.LoginAsync(parametri->Utente, DovecotProva::kPassword);
  auto uid = pop3.UidAsync();
  ASSERT_EQ(uid.size(), 1u);
  auto messaggio = pop3.ScaricaAsync(uid[0].second);
  std::string testo(messaggio.begin(), messaggio.end());
  auto corpo = testo.find("\r\n\r\n");
  ASSERT_NE(corpo, std::string::npos);
  EXPECT_EQ(testo.substr(corpo), lettera.substr(lettera.find("\r\n\r\n")));
  pop3.OkAsync("DELE " + std::to_string(uid[0].second));
  pop3.QuitAsync();

  // 3. Submit it again through the discovered submission server.
  WSmtpClient invio;
  invio.TempoLimite = 20s;
  invio.ConnettiAsync(parametri->ServerSmtp, parametri->PortaSmtp, parametri->SicurezzaSmtp);
  invio.AutenticaAsync("mario", "segreta");
  invio.InviaAsync("utente@example.test", {"anna@example.org"}, messaggio);
  invio.QuitAsync();
  EXPECT_EQ(smtp.Messaggio(1), testo);
  EXPECT_NE(smtp.Busta(1).find("TO anna@example.org"), std::string::npos) << smtp.Busta(1);

  // The deletion took effect at QUIT.
  WPop3Client verifica;
  verifica.ConnettiAsync("localhost", dovecot.PortaPop3Tls(), WImapSicurezza::Tls);
  verifica.LoginAsync(parametri->Utente, DovecotProva::kPassword);
  EXPECT_EQ(verifica.StatoAsync(), (std::pair<int32_t, int64_t>{0, 0}));
  verifica.QuitAsync();
}

}  // namespace
