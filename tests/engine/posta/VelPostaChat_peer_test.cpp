// Chat over mail against real peers: encrypted chat mail ("[...]" subject) written by gpg and
// recognised once opened with the user's key; chat messages sent through an SMTP submission server
// (aiosmtpd) and read back as received: the Chat-* headers, the encoded group name, the recipients,
// the References of the newest ten messages, and a new chat that leaves at once despite the send
// delay and then shows up from its Sent copy.

#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailMessage.h"
#include "mail/model/WMimeHeaders.h"
#include "mail/model/WMimePart.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaChatProva.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/GnuPg.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace velpostachat_peer_test {

// The address is also the top-level archive folder of the account, so mail saved under it counts
// as this account's. AccountCheInvia spells the same address as a literal; the two must stay
// equal.
const char* const kMioChatPeer = "io@esempio.test";

// Pads to two digits so that the result fits the hour of a Date header: 3 gives "03", 12 stays
// "12". Meant for 0 to 99.
std::string DueCifre(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Each test gets a fresh profile and engine, while the SMTP server is shared by the whole program.
// Messages are therefore counted from the number already there when the test began.
class ChatInviata : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the call to Smtp(), which returns null when the server is not installed.
    VEL_RICHIEDI_PEER(velpeer::Aiosmtpd::Presente(), "python3-aiosmtpd");
    smtp_ = velpostachatprova::Smtp();
    // The failure text tests the pointer again, because a null server is one of the ways to fail
    // here and has no log to print.
    ASSERT_TRUE(smtp_ && smtp_->Pronto()) << (smtp_ ? smtp_->Registro() : "");
    // The server keeps what earlier tests sent. With three messages already accepted, primo_ is 3
    // and Ricevuto(1) asks for message 4.
    primo_ = smtp_->Ricevuti();
    posta_ = profilo_.Apri();
    account_ = velpostachatprova::AccountCheInvia(*posta_, *smtp_);
    // A signature that is set and forced on gives the group test something to find missing: chat
    // text must leave without it.
    posta_->ImpostaFirme("La mia firma", "");
    posta_->FirmaSempre = true;
    // The local Sent folder, where the sent copies land.
    posta_->Archivio().Cartella(kMioChatPeer, {"Sent"});
  }
  // Puts raw mail straight into the account's INBOX, with no incoming server involved, and returns
  // its Id in the archive table.
  int32_t Salva(const std::string& byte, WMailFlags flag = WMailFlags::Nessuno) {
    return posta_->Archivio().Salva(kMioChatPeer, {"INBOX"}, byte, 0, flag, false).Id;
  }
  // The n-th message the server accepted during this test (from 1).
  std::string Ricevuto(int n) { return smtp_->Messaggio(primo_ + n); }

  // Not owned: the static pointer inside Smtp() keeps the server alive until the program ends.
  velpeer::Aiosmtpd* smtp_ = nullptr;
  int primo_ = 0;
  // Declared before posta_, so it is destroyed after it: the engine closes while its profile still
  // exists.
  velpostaprova::Profilo profilo_;
  std::unique_ptr<VelPosta> posta_;
  std::string account_;
};

}  // namespace velpostachat_peer_test

using velpostachat_peer_test::ChatInviata;

// Twelve messages of one group arrive, then the user answers once. The answer must carry the
// group's identity, reach the other two members and thread on the latest messages.
TEST_F(ChatInviata, GruppoConDodiciMessaggi) {
  using namespace velpostachat_peer_test;
  // The number goes into both the hour and the Message-ID, so m12 is the newest by date and also
  // the last saved. Bruno's address has capitals here to show below that it goes out in lower
  // case.
  for (int i = 1; i <= 12; ++i)
    Salva("From: Anna <anna@esempio.test>\r\nTo: io@esempio.test, Bruno <Bruno@Esempio.test>\r\nSubject: x\r\n"
          "Date: Tue, 01 Dec 2026 " + DueCifre(i) + ":00:00 +0000\r\nMessage-ID: <m" + DueCifre(i) +
          "@esempio.test>\r\nChat-Version: 1.0\r\nChat-Group-ID: grp12\r\n"
          "Chat-Group-Name: =?utf-8?q?Caf=C3=A9_=E2=98=95?=\r\n\r\nmessaggio " + std::to_string(i) + "\r\n");
  // A group's key is "g|" followed by its Chat-Group-ID.
  const auto r = posta_->ScriviInChatAsync("g|grp12", "ciao a tutti", {});
  ASSERT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio;
  // One message serves the whole group; a copy for each member would make the count primo_ + 2.
  ASSERT_EQ(smtp_->Ricevuti(), primo_ + 1);

  const std::string ricevuto = Ricevuto(1);
  const WMailMessage m = WMailMessage::Analizza(ricevuto);
  // Cuts out the header block. The + 2 keeps the line break that ends the last header and leaves
  // out the empty line after it.
  const WMimeHeaders h = WMimeHeaders::Analizza(ricevuto.substr(0, ricevuto.find("\r\n\r\n") + 2));
  EXPECT_EQ(h.Valore("Chat-Version"), "1.0");
  EXPECT_EQ(h.Valore("Chat-Group-ID"), "grp12");
  const std::string nomeGrezzo(h.Valore("Chat-Group-Name").value_or(""));
  // Looks at the raw value first: a name outside ASCII has to travel as an encoded word, which
  // begins with "=?". Decoding alone would not notice a name sent as bare UTF-8.
  EXPECT_TRUE(nomeGrezzo.starts_with("=?")) << nomeGrezzo;
  EXPECT_EQ(WMimeHeaders::DecodificaParole(nomeGrezzo), "Café ☕");
  // A group message takes the group's name as its subject.
  EXPECT_EQ(m.Oggetto, "Café ☕");
  // The incoming mail was addressed to the user too, yet the answer lists just Anna, its sender,
  // and Bruno.
  ASSERT_EQ(m.A.size(), 2u);
  EXPECT_EQ(m.A[0].Indirizzo, "anna@esempio.test");
  EXPECT_EQ(m.A[1].Indirizzo, "bruno@esempio.test");
  EXPECT_EQ(m.InRispostaA, "m12@esempio.test");
  std::vector<std::string> dieci;
  // Messages 3 to 12 are the ten newest of twelve, listed oldest first, so m01 and m02 drop out.
  for (int i = 3; i <= 12; ++i) dieci.push_back("m" + DueCifre(i) + "@esempio.test");
  EXPECT_EQ(m.Riferimenti, dieci);
  ASSERT_TRUE(m.Testo);
  EXPECT_NE(m.Testo->find("ciao a tutti"), std::string::npos);
  EXPECT_EQ(m.Testo->find("La mia firma"), std::string::npos) << *m.Testo;
  // The envelope is checked apart from the To header, since it is the envelope that decides who
  // gets the mail. The newline in the second search limits the match to an address at the end of a
  // line.
  const std::string busta = smtp_->Busta(primo_ + 1);
  EXPECT_NE(busta.find("anna@esempio.test"), std::string::npos) << busta;
  EXPECT_EQ(busta.find("io@esempio.test\n"), std::string::npos) << busta;
}

TEST_F(ChatInviata, NuovaChatPartePrimaDelRitardo) {
  using namespace velpostachat_peer_test;
  // An ordinary delay would leave the message waiting in the outbox. Inviato together with an
  // outbox count of 0 shows that chat mail does not wait.
  posta_->RitardoInvio = 30;
  // Blanks and capitals in the address must not reach the key, or the Sent copy, read back later,
  // would fall under a different chat.
  const std::string chiave = posta_->NuovaChat(account_, {" Carlo@Esempio.test "}, std::nullopt);
  EXPECT_EQ(chiave, account_ + "|carlo@esempio.test");
  // A started chat has a row before any mail exists, and its missing date marks it as empty.
  EXPECT_EQ(posta_->Chat({}).front().Ultima, std::nullopt);
  const auto r = posta_->ScriviInChatAsync(chiave, "ciao Carlo", {});
  ASSERT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio;
  ASSERT_EQ(smtp_->Ricevuti(), primo_ + 1);
  EXPECT_EQ(posta_->InUscita(), 0);

  const std::string ricevuto = Ricevuto(1);
  const WMailMessage m = WMailMessage::Analizza(ricevuto);
  const WMimeHeaders h = WMimeHeaders::Analizza(ricevuto.substr(0, ricevuto.find("\r\n\r\n") + 2));
  EXPECT_EQ(h.Valore("Chat-Version"), "1.0");
  // A chat with one person and no title is no group, and its first message has nothing to answer,
  // so these four headers must be absent altogether rather than empty.
  EXPECT_FALSE(h.Valore("Chat-Group-ID"));
  EXPECT_FALSE(h.Valore("Chat-Group-Name"));
  EXPECT_FALSE(h.Valore("In-Reply-To"));
  EXPECT_FALSE(h.Valore("References"));
  // Without a group name the subject is built from the account's name, which AccountCheInvia sets
  // to "Io Stesso".
  EXPECT_EQ(m.Oggetto, "Message from Io Stesso");
  ASSERT_EQ(m.A.size(), 1u);
  EXPECT_EQ(m.A[0].Indirizzo, "carlo@esempio.test");

  // The chat now comes from its Sent copy, no longer from the started list.
  const auto righe = posta_->Chat({});
  // The started entry and the Sent copy share one key, so they must give one row, not two.
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(righe[0].Chiave, chiave);
  EXPECT_TRUE(righe[0].Ultima);
  EXPECT_EQ(righe[0].Anteprima, "ciao Carlo");
  const auto messaggi = posta_->MessaggiChat(chiave, {});
  ASSERT_EQ(messaggi.size(), 1u);
  EXPECT_TRUE(messaggi[0].Mio);

  // The next message answers the first.
  ASSERT_EQ(posta_->ScriviInChatAsync(chiave, "ancora", {}).Esito, VelEsitoInvio::Inviato);
  const WMailMessage secondo = WMailMessage::Analizza(Ricevuto(2));
  // The user's own message counts as the one to answer. Message-IDs are compared without angle
  // brackets.
  EXPECT_EQ(secondo.InRispostaA, messaggi[0].MessageId);
  EXPECT_EQ(secondo.Riferimenti, std::vector<std::string>{messaggi[0].MessageId});
}

TEST_F(ChatInviata, CifrataConIlGruppoDentro) {
  using namespace velpostachat_peer_test;
  VEL_RICHIEDI_PEER(velpeer::GnuPg::Disponibile(), "gpg");
  velpeer::GnuPg g;
  // The returned fingerprints select the keys for export below. Each key has a signing part and a
  // cv25519 part for encryption.
  const std::string io = g.NuovaChiave("Io Stesso <io@esempio.test>", "ed25519", "sign", "cv25519");
  const std::string anna = g.NuovaChiave("Anna <anna@esempio.test>", "ed25519", "sign", "cv25519");
  const std::string bruno = g.NuovaChiave("Bruno <bruno@esempio.test>", "ed25519", "sign", "cv25519");
  VelChiaviPgp* chiavi = posta_->ChiaviPgp().Negozio();
  ASSERT_NE(chiavi, nullptr);
  veltest::CartellaTemporanea d;
  // Moves a key from gpg into the engine's store through a file. The secret key is imported with
  // an empty passphrase, public ones with none given; an empty result means the import succeeded.
  auto importa = [&](const std::string& impronta, bool segreta) {
    std::string out;
    g.Gpg({"--armor", segreta ? "--export-secret-keys" : "--export", impronta}, &out);
    const auto file = d / (impronta + ".asc");
    veltest::ScriviFile(file, out);
    return segreta ? chiavi->Importa(file, std::string_view("")) : chiavi->Importa(file, std::nullopt);
  };
  // The user's secret key is needed to read the Sent copy back; for the other members the public
  // half is enough to encrypt to them.
  ASSERT_EQ(importa(io, true), std::nullopt);
  ASSERT_EQ(importa(anna, false), std::nullopt);
  ASSERT_EQ(importa(bruno, false), std::nullopt);

  // Every other member has a key: the message is encrypted and the chat headers travel inside too.
  const std::string chiave = posta_->NuovaChat(account_, {"anna@esempio.test", "bruno@esempio.test", kMioChatPeer},
                                               std::string("Segreti"));
  const auto r = posta_->ScriviInChatAsync(chiave, "segreto per il gruppo", {});
  ASSERT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio;
  const std::string ricevuto = Ricevuto(1);
  EXPECT_NE(ricevuto.find("multipart/encrypted"), std::string::npos);
  EXPECT_EQ(ricevuto.find("segreto per il gruppo"), std::string::npos);
  // Takes the armoured block out of the MIME message for gpg. The end marker is 25 characters
  // long, so adding 25 to its position includes it whole.
  const size_t inizio = ricevuto.find("-----BEGIN PGP MESSAGE-----");
  const size_t fine = ricevuto.find("-----END PGP MESSAGE-----");
  ASSERT_TRUE(inizio != std::string::npos && fine != std::string::npos);
  g.Scrivi("cifrato.asc", ricevuto.substr(inizio, fine + 25 - inizio));
  std::string log;
  // Here gpg itself opens the message, so the check does not depend on the engine's own
  // decryption.
  ASSERT_EQ(g.Gpg({"--output", g.File("chiaro.eml").string(), "--decrypt", g.File("cifrato.asc").string()}, &log), 0)
      << log;
  const std::string chiaro = g.Leggi("chiaro.eml");
  const WMimeHeaders dentro = WMimeHeaders::Analizza(chiaro.substr(0, chiaro.find("\r\n\r\n") + 2));
  EXPECT_EQ(dentro.Valore("Chat-Version"), "1.0") << chiaro;
  // Dropping the two characters "g|" from the key leaves the bare group Id.
  EXPECT_EQ(dentro.Valore("Chat-Group-ID"), chiave.substr(2)) << chiaro;
  EXPECT_EQ(dentro.Valore("Chat-Group-Name"), "Segreti") << chiaro;
  EXPECT_NE(chiaro.find("segreto per il gruppo"), std::string::npos) << chiaro;

  // Its Sent copy, encrypted to the user as well, is read back into the group.
  const auto righe = posta_->Chat({});
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(righe[0].Chiave, chiave);
  EXPECT_EQ(righe[0].Nome, "Segreti");
  EXPECT_EQ(righe[0].Anteprima, "segreto per il gruppo");
}

// Needs no SMTP server, as the mail is encrypted by gpg and saved directly into the archive. Four
// messages go in, and two of them must form one chat.
TEST(VelPostaChatPeer, CifrataDaGpg) {
  using namespace velpostachat_peer_test;
  VEL_RICHIEDI_PEER(velpeer::GnuPg::Disponibile(), "gpg");
  namespace fs = std::filesystem;
  velpeer::GnuPg g;
  // Bruno's key stays in gpg's keyring and is never imported into the engine; that is what makes
  // mail encrypted for him impossible to open here.
  const std::string io = g.NuovaChiave("Io <io@esempio.test>", "ed25519", "sign", "cv25519");
  (void)g.NuovaChiave("Bruno <bruno@esempio.test>", "ed25519", "sign", "cv25519");
  auto esporta = [&](const std::string& impronta) {
    std::string out;
    g.Gpg({"--armor", "--export-secret-keys", impronta}, &out);
    return out;
  };
  // Encrypts text for one recipient and returns the armour. The same output name serves each call,
  // so the old file is removed first: gpg does not silently overwrite one. The check is an EXPECT
  // because an ASSERT cannot be used in a function that returns a value.
  auto cifra = [&](const std::string& a, const std::string& dati) {
    const fs::path in = g.Scrivi("in.txt", dati);
    const fs::path out = g.File("out.asc");
    fs::remove(out);
    std::string log;
    EXPECT_EQ(g.Gpg({"--trust-model", "always", "--armor", "--output", out.string(), "--recipient", a, "--encrypt",
                     in.string()},
                    &log),
              0)
        << log;
    return g.Leggi("out.asc");
  };
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelAccount a = velpostaprova::NuovoAccount(kMioChatPeer);
  posta->Salva(a, "pw");
  const std::string account = posta->Account().front()->Id;
  veltest::CartellaTemporanea d;
  veltest::ScriviFile(d / "io.asc", esporta(io));
  ASSERT_EQ(posta->ChiaviPgp().Negozio()->Importa(d / "io.asc", std::string_view("")), std::nullopt);

  // The chat header is inside the encrypted part alone, so the engine has to decrypt before it can
  // recognise the message.
  const std::string dentro =
      "Chat-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nmessaggio segreto\r\n";
  // Wraps the armour in the two parts of PGP/MIME: the version part, then the data. Whatever is
  // passed as extra lands among the outer headers, readable without a key, which is how the third
  // message can name its parent.
  auto busta = [](const std::string& mid, const std::string& armatura, const std::string& extra = "",
                  const std::string& ora = "10") {
    return "From: Anna <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: [...]\r\n"
           "Date: Tue, 01 Dec 2026 " + ora + ":00:00 +0000\r\nMessage-ID: <" + mid + ">\r\n" + extra + "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"EE\"\r\n\r\n"
           "--EE\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n"
           "--EE\r\nContent-Type: application/octet-stream\r\n\r\n" +
           veltest::ConCrLf(armatura) + "\r\n--EE--\r\n";
  };
  auto salva = [&](const std::string& byte) {
    return posta->Archivio().Salva(kMioChatPeer, {"INBOX"}, byte, 0, WMailFlags::Nessuno, false).Id;
  };
  const int32_t mia = salva(busta("c1@esempio.test", cifra("io@esempio.test", dentro)));
  // For a key this computer lacks: it cannot be opened, so it is not known as chat mail.
  salva(busta("c2@esempio.test", cifra("bruno@esempio.test", dentro)));
  // An answer for a key this computer lacks joins through In-Reply-To and says why it is closed.
  const int32_t chiusa = salva(busta("c3@esempio.test", cifra("bruno@esempio.test", dentro),
                                     "In-Reply-To: <c1@esempio.test>\r\n", "11"));
  // "[...]" in clear without the header is ordinary mail.
  salva("From: carlo@esempio.test\r\nTo: io@esempio.test\r\nSubject: [...]\r\n\r\nciao\r\n");

  const auto righe = posta->Chat({});
  // The second message and the one in clear add no row; Anna's first message and her closed answer
  // share this one.
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(righe[0].Chiave, account + "|anna@esempio.test");
  EXPECT_EQ(righe[0].Nome, "Anna");
  const std::string chiusaTesto = "🔒 Messaggio cifrato per una chiave che non è su questo computer.";
  // The closed answer is dated 11:00, an hour after the first, so its explanation becomes the
  // preview of the chat.
  EXPECT_EQ(righe[0].Anteprima, chiusaTesto);
  const auto messaggi = posta->MessaggiChat(righe[0].Chiave, {});
  ASSERT_EQ(messaggi.size(), 2u);
  EXPECT_EQ(messaggi[0].Id, mia);
  EXPECT_EQ(messaggi[0].Testo, "messaggio segreto");
  EXPECT_EQ(messaggi[1].Id, chiusa);
  EXPECT_EQ(messaggi[1].Testo, chiusaTesto);
  // Asked for by Id, the readable message still gives its own decrypted text, whatever the chat's
  // row shows.
  EXPECT_EQ(posta->Anteprima(mia), "messaggio segreto");

}
