// The IMAP client against a real Dovecot started on loopback: TLS both ways, sign-in, folders,
// message commands with UIDPLUS and MOVE, and IDLE woken by a message delivered meanwhile.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "mail/protocols/imap/WImapClient.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/support/VelTest.h"

using namespace std::chrono_literals;
using velpeer::DovecotProva;

namespace {

// oggetto ends up in the Message-ID as well as in the subject, so it has to be one word without
// spaces or angle brackets. Header lines end in CRLF, the form mail takes on IMAP.
std::vector<uint8_t> Messaggio(const std::string& oggetto, const std::string& corpo = "Ciao.\r\n") {
  std::string s = "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + oggetto +
                  "\r\nMessage-ID: <" + oggetto + "@example.org>\r\n\r\n" + corpo;
  return {s.begin(), s.end()};
}

// Each test talks to the dovecot_ kept by the base class. All clients of a test write to one log,
// registro_, which m_ guards because IDLE runs on another thread while the test reads the log.
class ImapDovecot : public velpeer::ProvaConDovecot<> {
 protected:

  // A client with a protocol log kept in `registro`.
  std::unique_ptr<WImapClient> Client() {
    auto c = std::make_unique<WImapClient>();
    c->TempoLimite = 20s;
    c->Registro = [this](const std::string& r) {
      std::lock_guard l(m_);
      registro_.push_back(r);
    };
    return c;
  }
  std::unique_ptr<WImapClient> Connesso() {
    auto c = Client();
    c->ConnettiAsync("localhost", dovecot_->PortaTls(), WImapSicurezza::Tls, {});
    c->LoginAsync(DovecotProva::kUtente, DovecotProva::kPassword, {});
    return c;
  }
  // Returns a copy made under the lock. Every entry gets a \n at its end, so a search such as
  // "LOGIN ***\n" proves that nothing follows on that line.
  std::string Registro() {
    std::lock_guard l(m_);
    std::string s;
    for (const auto& r : registro_) s += r + "\n";
    return s;
  }

  std::mutex m_;
  std::vector<std::string> registro_;
};

TEST_F(ImapDovecot, ImplicitTlsAndLoginWithALiteralPassword) {
  auto c = Client();
  c->ConnettiAsync("localhost", dovecot_->PortaTls(), WImapSicurezza::Tls, {});
  EXPECT_TRUE(c->HaCapacita("AUTH=PLAIN"));
  c->LoginAsync(DovecotProva::kUtente, DovecotProva::kPassword, {});
  // Capabilities come from the tagged OK of LOGIN.
  EXPECT_TRUE(c->HaCapacita("UIDPLUS"));
  EXPECT_TRUE(c->HaCapacita("MOVE"));
  c->LogoutAsync({});
  EXPECT_FALSE(c->Connesso());
  std::string log = Registro();
  EXPECT_EQ(log.find("segreta"), std::string::npos) << log;
  // Neither the user name nor the password's length.
  EXPECT_EQ(log.find("utente"), std::string::npos) << log;
  EXPECT_EQ(log.find("{12}"), std::string::npos) << log;
  // Tag A0001 shows that LOGIN was the first command: the capabilities came with the greeting, so
  // no CAPABILITY had to be sent before it.
  EXPECT_NE(log.find("C: A0001 LOGIN ***\n"), std::string::npos) << log;
  EXPECT_NE(log.find("S: * OK [CAPABILITY"), std::string::npos) << log;
}

TEST_F(ImapDovecot, StartTlsLiftsLoginDisabled) {
  {
    auto c = Client();
    c->ConnettiAsync("127.0.0.2", dovecot_->Porta(), WImapSicurezza::Nessuna, {});
    EXPECT_TRUE(c->HaCapacita("LOGINDISABLED"));
    try {
      // The refusal is the client's own, made from the capability list, before the password would
      // travel in clear text.
      c->LoginAsync(DovecotProva::kUtente, DovecotProva::kPassword, {});
      FAIL() << "LOGIN sent in clear text";
    } catch (const WImapException& e) {
      EXPECT_EQ(e.Messaggio(), "il server non accetta LOGIN su questa connessione (serve TLS)");
    }
  }
  auto c = Client();
  c->ConnettiAsync("127.0.0.2", dovecot_->Porta(), WImapSicurezza::StartTls, {});
  EXPECT_FALSE(c->HaCapacita("LOGINDISABLED"));
  c->LoginAsync(DovecotProva::kUtente, DovecotProva::kPassword, {});
  auto cartelle = c->ElencaAsync({});
  EXPECT_FALSE(cartelle.empty());
  // CAPABILITY asked again over TLS although the greeting listed them.
  std::string log = Registro();
  // Both clients write to this log and number their tags from A0001. The first one sent no LOGIN,
  // so these lines are the second client's: STARTTLS, then CAPABILITY, because a list received
  // before TLS no longer counts.
  EXPECT_NE(log.find("C: A0001 STARTTLS"), std::string::npos) << log;
  EXPECT_NE(log.find("C: A0002 CAPABILITY"), std::string::npos) << log;
}

TEST_F(ImapDovecot, CertificateHookDecides) {
  bool chiamato = false;
  auto c = Client();
  c->ConvalidaCertificato = [&](const WCertificatoServer& cert) {
    chiamato = true;
    // The certificate has no errors and the hook still says no: its answer overrides a good check
    // as well.
    EXPECT_EQ(cert.Errori, WErroriCertificato::Nessuno);
    return false;
  };
  EXPECT_THROW(c->ConnettiAsync("localhost", dovecot_->PortaTls(), WImapSicurezza::Tls, {}), WErroreCertificato);
  EXPECT_TRUE(chiamato);
  EXPECT_FALSE(c->Connesso());
  // Over STARTTLS the refusal comes before any sign-in.
  auto d = Client();
  d->ConvalidaCertificato = [](const WCertificatoServer&) { return false; };
  EXPECT_THROW(d->ConnettiAsync("localhost", dovecot_->Porta(), WImapSicurezza::StartTls, {}), WErroreCertificato);
  EXPECT_FALSE(d->Connesso());
}

TEST_F(ImapDovecot, XOAuth2WithSaslIr) {
  auto c = Client();
  c->ConnettiAsync("localhost", dovecot_->PortaTls(), WImapSicurezza::Tls, {});
  ASSERT_TRUE(c->HaCapacita("SASL-IR"));
  // SASL-IR lets the token go on the AUTHENTICATE line itself, which is why the log must mask the
  // rest of that line.
  c->AutenticaXOAuth2Async(DovecotProva::kUtente, DovecotProva::kTokenValido, {});
  EXPECT_TRUE(c->HaCapacita("IDLE"));
  auto d = Client();
  d->ConnettiAsync("localhost", dovecot_->PortaTls(), WImapSicurezza::Tls, {});
  try {
    // On a bad token the server first sends the reason as a + continuation and waits. Only after
    // the client's empty line does the tagged NO arrive, and it is that reply which Risposta
    // holds.
    d->AutenticaXOAuth2Async(DovecotProva::kUtente, "token-scaduto", {});
    FAIL() << "bad token accepted";
  } catch (const WImapException& e) {
    ASSERT_TRUE(e.Risposta().has_value());
    EXPECT_NE(e.Risposta()->find("AUTHENTICATIONFAILED"), std::string::npos) << *e.Risposta();
  }
  std::string log = Registro();
  EXPECT_NE(log.find("C: A0001 AUTHENTICATE XOAUTH2 ***"), std::string::npos) << log;
  EXPECT_EQ(log.find("token-"), std::string::npos) << log;
  EXPECT_EQ(log.find("dXNlcj"), std::string::npos) << log;  // base64 of "user="
  // The server's error came as a continuation, answered with an empty line.
  EXPECT_NE(log.find("S: + "), std::string::npos) << log;
  EXPECT_NE(log.find("C: \n"), std::string::npos) << log;
}

TEST_F(ImapDovecot, FoldersWithSpecialUseAndModifiedUtf7) {
  auto c = Connesso();
  auto cartelle = c->ElencaAsync({});
  std::optional<WImapCartella> inviata;
  for (const auto& f : cartelle)
    if (f.Nome == "Sent") inviata = f;
  ASSERT_TRUE(inviata.has_value());
  EXPECT_EQ(inviata->UsoSpeciale(), "\\Sent");
  EXPECT_EQ(inviata->Delimitatore, "/");
  EXPECT_NE(Registro().find("RETURN (SPECIAL-USE)"), std::string::npos);

  const std::string nome = "Progetti/Città & co";
  // In modified UTF-7 à (U+00E0) becomes &AOA- and a plain & becomes &-, while callers pass and
  // receive ordinary UTF-8.
  c->CreaCartellaAsync(nome, {});
  EXPECT_NE(Registro().find("CREATE \"Progetti/Citt&AOA- &- co\""), std::string::npos) << Registro();
  auto trova = [&](const std::string& n) -> std::optional<WImapCartella> {
    for (const auto& f : c->ElencaAsync({}))
      if (f.Nome == n) return f;
    return std::nullopt;
  };
  auto creata = trova(nome);
  ASSERT_TRUE(creata.has_value());
  // The decoded name is split at the delimiter / only, so the & stays inside the second level.
  EXPECT_EQ(creata->Livelli(), (std::vector<std::string>{"Progetti", "Città & co"}));
  EXPECT_TRUE(creata->Selezionabile());
  c->RinominaCartellaAsync(nome, "Progetti/Über", {});
  EXPECT_FALSE(trova(nome).has_value());
  EXPECT_TRUE(trova("Progetti/Über").has_value());
  c->EliminaCartellaAsync("Progetti/Über", {});
  EXPECT_FALSE(trova("Progetti/Über").has_value());
  EXPECT_THROW(c->SelezionaAsync("Inesistente", true, {}), WImapException);
  // A line break in the name would end the CREATE command and start a second one, so the client
  // rejects the argument instead of sending it.
  EXPECT_THROW(c->CreaCartellaAsync("a\r\nA1 DELETE INBOX", {}), WArgomentoNonValido);
}

TEST_F(ImapDovecot, MessageCommands) {
  auto c = Connesso();
  c->CreaCartellaAsync("Messaggi", {});
  c->CreaCartellaAsync("Archivio", {});
  std::vector<uint32_t> uid;
  for (int i = 0; i < 5; ++i) {
    auto m = Messaggio("m" + std::to_string(i));
    // Only m0 is stored as read, which the SEEN searches below rely on. The UID comes back with
    // the answer to the append, thanks to UIDPLUS.
    uint32_t u = c->AggiungiMessaggioAsync("Messaggi", m, i == 0 ? WMailFlags::Letto : WMailFlags::Nessuno, {});
    EXPECT_GT(u, 0u);
    uid.push_back(u);
  }
  auto stato = c->SelezionaAsync("Messaggi", true, {});
  EXPECT_EQ(stato.Esistenti, 5);
  EXPECT_NE(stato.UidValidity, 0u);
  EXPECT_EQ(stato.UidNext, uid.back() + 1);
  EXPECT_TRUE(stato.SolaLettura);
  EXPECT_EQ(c->Selezionata(), stato);
  // Opened again for writing: a read-only selection does not allow the flag changes, MOVE and
  // EXPUNGE that follow.
  c->SelezionaAsync("Messaggi", false, {});

  EXPECT_EQ(c->CercaUidAsync("ALL", {}), uid);
  EXPECT_EQ(c->CercaUidAsync("SEEN", {}), std::vector<uint32_t>{uid[0]});
  EXPECT_THROW(c->CercaUidAsync("ALL\r\nA9 LOGOUT", {}), WArgomentoNonValido);

  // The result is in UID order, not in the order asked, and the UID that does not exist is left
  // out without an error: 3 asked, 2 returned, m0 first and m2 second.
  auto messaggi = c->ScaricaAsync({uid[2], uid[0], 99999}, true, {});
  ASSERT_EQ(messaggi.size(), 2u);
  EXPECT_EQ(messaggi[0].Uid, uid[0]);
  EXPECT_EQ(messaggi[0].Flag, WMailFlags::Letto);
  auto atteso = Messaggio("m2");
  ASSERT_TRUE(messaggi[1].Byte);
  EXPECT_EQ(*messaggi[1].Byte, atteso);
  EXPECT_EQ(messaggi[1].Dimensione, static_cast<int64_t>(atteso.size()));
  // BODY.PEEK leaves \Seen alone.
  EXPECT_EQ(c->CercaUidAsync("SEEN", {}), std::vector<uint32_t>{uid[0]});

  c->ImpostaFlagAsync({uid[1], uid[2]}, WMailFlags::Contrassegnato | WMailFlags::Inoltrato, true, {});
  c->ImpostaEtichettaAsync({uid[1]}, "Lavoro", true, {});
  c->ImpostaEtichettaAsync({uid[1]}, "$Junk", true, {});
  EXPECT_THROW(c->ImpostaEtichettaAsync({uid[1]}, "due parole", true, {}), WArgomentoNonValido);
  auto flag = c->StatoMessaggiAsync("1:*", {});
  ASSERT_EQ(flag.size(), 5u);
  EXPECT_EQ(flag[uid[1]].Flag, WMailFlags::Contrassegnato | WMailFlags::Inoltrato);
  // $Junk was set too but is not reported as a label, and neither is Inoltrato, which shows up
  // among the flags.
  EXPECT_EQ(flag[uid[1]].Etichette, std::vector<std::string>{"Lavoro"});
  EXPECT_EQ(flag[uid[3]].Flag, WMailFlags::Nessuno);
  c->ImpostaFlagAsync({uid[1]}, WMailFlags::Contrassegnato, false, {});
  EXPECT_EQ(c->StatoMessaggiAsync(std::to_string(uid[1]), {})[uid[1]].Flag, WMailFlags::Inoltrato);

  // MOVE with COPYUID.
  auto mappa = c->SpostaAsync({uid[3], uid[4]}, "Archivio", {});
  ASSERT_EQ(mappa.size(), 2u);
  EXPECT_TRUE(mappa.count(uid[3]) && mappa.count(uid[4]));
  // Neighbouring UIDs are written as a range: the five appends gave consecutive numbers, so the
  // last two appear as first:last.
  EXPECT_NE(Registro().find("UID MOVE " + std::to_string(uid[3]) + ":" + std::to_string(uid[4]) + " \"Archivio\""),
            std::string::npos);
  EXPECT_EQ(c->CercaUidAsync("ALL", {}), (std::vector<uint32_t>{uid[0], uid[1], uid[2]}));
  // Dovecot answers searches as UID ranges.
  EXPECT_NE(Registro().find(" UID SEARCH RETURN (ALL) ALL"), std::string::npos);

  // COPY keeps the source.
  auto copia = c->ComandoAsync({}, {std::string("UID"), std::string("COPY"), std::to_string(uid[0]),
                                    std::string("\"Archivio\"")});
  EXPECT_EQ(WImapClient::CopyUid(copia).size(), 1u);

  // UID EXPUNGE removes only the given messages, even when others carry \Deleted.
  c->ImpostaFlagAsync({uid[0]}, WMailFlags::Nessuno, true, {});  // nothing to send
  // uid[0] now carries \Deleted without being meant for removal; a plain EXPUNGE would take it
  // along with uid[2].
  c->ComandoAsync({}, {std::string("UID"), std::string("STORE"), std::to_string(uid[0]), std::string("+FLAGS.SILENT"),
                       std::string("(\\Deleted)")});
  c->CancellaDefinitivoAsync({uid[2]}, {});
  EXPECT_EQ(c->CercaUidAsync("ALL", {}), (std::vector<uint32_t>{uid[0], uid[1]}));

  auto archivio = c->SelezionaAsync("Archivio", true, {});
  // Two messages were moved here and one copied.
  EXPECT_EQ(archivio.Esistenti, 3);
  EXPECT_THROW(c->SelezionaAsync("Nessuna cartella", false, {}), WImapException);
  EXPECT_EQ(c->Selezionata(), archivio);
  c->Chiudi();
  EXPECT_FALSE(c->Selezionata().has_value());
}

TEST_F(ImapDovecot, UidSetsAreSplitUnderTheLineLimit) {
  auto c = Connesso();
  c->CreaCartellaAsync("Molti", {});
  std::vector<uint32_t> uid;
  for (int i = 0; i < 12; ++i) uid.push_back(c->AggiungiMessaggioAsync("Molti", Messaggio("x" + std::to_string(i)), WMailFlags::Nessuno, {}));
  c->SelezionaAsync("Molti", false, {});
  std::vector<uint32_t> dispari;
  for (size_t i = 0; i < uid.size(); i += 2) dispari.push_back(uid[i]);
  // Taking every other UID leaves no neighbours to join into a range, so the six UIDs cannot fit a
  // limit of 5 and must go out in several commands.
  c->InsiemeUidMassimo = 5;
  auto messaggi = c->ScaricaAsync(dispari, false, {});
  ASSERT_EQ(messaggi.size(), dispari.size());
  for (size_t i = 0; i < dispari.size(); ++i) EXPECT_EQ(messaggi[i].Uid, dispari[i]);
  c->ImpostaFlagAsync(dispari, WMailFlags::Letto, true, {});
  EXPECT_EQ(c->CercaUidAsync("SEEN", {}), dispari);
  c->CancellaDefinitivoAsync(dispari, {});
  EXPECT_EQ(c->CercaUidAsync("ALL", {}).size(), uid.size() - dispari.size());
}

TEST_F(ImapDovecot, IdleWokenByADeliveredMessage) {
  auto c = Connesso();
  c->CreaCartellaAsync("Attesa", {});
  c->SelezionaAsync("Attesa", true, {});
  // IdleAsync blocks, so it runs on its own thread; until its result is in, this thread must not
  // send commands on c. The future is declared after c, so on an early exit its destructor waits
  // for the thread before the client is destroyed.
  auto risultato = std::async(std::launch::async, [&] { return c->IdleAsync(30s, {}); });
  // Deliver once the IDLE is under way (the server's continuation has been logged).
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return Registro().find("S: + idling") != std::string::npos; }))
      << Registro();
  auto nuovo = Messaggio("nuovo");
  EXPECT_EQ(dovecot_->Consegna("Attesa", std::string(nuovo.begin(), nuovo.end())), "");
  // 20 seconds is less than the 30 given to IDLE, so a result within this wait cannot be a plain
  // timeout.
  ASSERT_EQ(risultato.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(risultato.get(), WImapFineIdle::Novita);
  EXPECT_NE(Registro().find("C: DONE"), std::string::npos);
  // The connection is still in step: the next command gets its own reply.
  EXPECT_EQ(c->CercaUidAsync("ALL", {}).size(), 1u);

  // No message arrives now, so the 200 ms run out; the client still has to end IDLE properly for
  // the next command to work.
  EXPECT_EQ(c->IdleAsync(200ms, {}), WImapFineIdle::Scaduto);
  std::stop_source ss;
  auto annullato = std::async(std::launch::async, [&] { return c->IdleAsync(30s, ss.get_token()); });
  std::this_thread::sleep_for(100ms);
  ss.request_stop();
  // Cancelling ends only the IDLE, not the connection: the search that follows must get its own
  // answer.
  EXPECT_EQ(annullato.get(), WImapFineIdle::Annullato);
  EXPECT_EQ(c->CercaUidAsync("ALL", {}).size(), 1u);
}

TEST_F(ImapDovecot, CapabilitiesAreClearedOnReconnect) {
  auto c = Client();
  c->ConnettiAsync("127.0.0.2", dovecot_->Porta(), WImapSicurezza::Nessuna, {});
  EXPECT_TRUE(c->HaCapacita("LOGINDISABLED"));
  c->Chiudi();
  c->ConnettiAsync("localhost", dovecot_->PortaTls(), WImapSicurezza::Tls, {});
  // The same object is used again, so a list left over from the clear-text connection would make
  // LoginAsync refuse although TLS is now on.
  EXPECT_FALSE(c->HaCapacita("LOGINDISABLED"));
  EXPECT_THROW(c->ConnettiAsync("localhost", dovecot_->PortaTls(), static_cast<WImapSicurezza>(7), {}),
               WArgomentoNonValido);
}

}  // namespace
