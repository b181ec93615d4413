// Replies, forwards, signature blocks, templates, the pre-send check and the building of outgoing
// messages (read back by our own parser).

#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WBase64.h"
#include "mail/model/WMailAddress.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailMessage.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"

namespace velpostacomponi_test {

// Checks how drafts come about and how they turn into message bytes. The plain tests feed tables
// of inputs to helpers that need no profile. The fixture tests open a profile with one account and
// a text signature, put raw mail in the archive, let Rispondi or Inoltra make a draft from it, or
// build one by hand, and read the result of Componi back with WMailMessage::Analizza. Signature,
// account and quoting setting live in the shared VelPosta, so a test that changes them must do so
// before it makes the draft. gtest builds a new fixture for each test, so such changes do not
// carry over.
const char* const kMio = "io@esempio.test";

class Componi : public ::testing::Test {
 protected:
  void SetUp() override {
    VelPosta::Opzioni o;
    o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
    posta_ = profilo_.Apri(std::move(o));
    account_ = velpostaprova::NuovoAccount(kMio);
    account_.Nome = "Io Stesso";
    posta_->Salva(account_, "pw");
    // The trailing spaces and line break are deliberate input: the signature must come out as
    // "Saluti\nIo". The account is saved first, so drafts can look it up by Id.
    posta_->ImpostaFirme("Saluti\nIo  \n", "");
  }
  // Puts raw bytes straight into the archive, without a server, and returns the id that Rispondi
  // and Inoltra take.
  int32_t Archivia(const std::string& byte, const std::string& cartella = "INBOX") {
    return posta_->Archivio().Salva(kMio, {cartella}, byte, 0, WMailFlags::Nessuno, true).Id;
  }
  // The text becomes "Ciao\n\n-- \nSaluti\nIo" under the fixture's signature. The block is read at
  // the time of the call, so a test that changes the signature or the account must do so before
  // calling this.
  VelBozza Bozza(std::string a, std::string cc = "", std::string ccn = "") {
    VelBozza b;
    b.AccountId = account_.Id;
    b.A = std::move(a);
    b.Cc = std::move(cc);
    b.Ccn = std::move(ccn);
    b.Oggetto = "Oggetto";
    b.Testo = "Ciao" + posta_->BloccoFirma(posta_->AccountDaId(account_.Id).get());
    return b;
  }

  // Declared before posta_, so it is destroyed after it: members go in reverse order, and the
  // profile must outlive the VelPosta opened from it.
  velpostaprova::Profilo profilo_;
  std::unique_ptr<VelPosta> posta_;
  VelAccount account_;
};

}  // namespace velpostacomponi_test

using velpostacomponi_test::Componi;
using velpostacomponi_test::kMio;

TEST(VelPostaComponiTabelle, IndirizzoValido) {
  // The cases fix the rule: exactly one "@" with something before it, and a domain with a dot that
  // is neither its first nor its last character. Blanks are refused, also the no-break space, here
  // as the UTF-8 bytes C2 A0.
  const std::pair<const char*, bool> casi[] = {
      {"a@b.c", true},          {"mario.rossi@esempio.it", true},
      {"a@bc", false},          {"a@.bc", false},
      {"a@b.c.", false},        {"@b.c", false},
      {"a@b@c.d", false},       {"a b@c.d", false},
      {"a@b.c\xc2\xa0", false}, {"", false},
      {"a@b.", false},
  };
  for (const auto& [indirizzo, valido] : casi) EXPECT_EQ(VelPosta::IndirizzoValido(indirizzo), valido) << indirizzo;
}

TEST(VelPostaComponiTabelle, TipoMediaEEstensione) {
  // Only the last extension counts, and its case does not: foto.JPG is a JPEG, while
  // archivio.tar.gz is looked up as "gz" and falls back to application/octet-stream, as does a
  // name without extension.
  const std::pair<const char*, const char*> casi[] = {
      {"/x/foto.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"archivio.tar.gz", "application/octet-stream"},
      {"senza", "application/octet-stream"},
      {"doc.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"m.eml", "message/rfc822"},
      {"p.HTM", "text/html"},
      {"i.ics", "text/calendar"},
  };
  for (const auto& [p, t] : casi) EXPECT_EQ(VelPosta::TipoMedia(p), t) << p;
  EXPECT_EQ(VelPosta::Estensione("image/jpeg"), ".jpg");
  EXPECT_EQ(VelPosta::Estensione("image/gif"), ".gif");
  EXPECT_EQ(VelPosta::Estensione("image/webp"), ".webp");
  // Unlike the file extension above, the media type is matched with its case, so "image/JPEG" is
  // unknown and gets the fallback ".png".
  EXPECT_EQ(VelPosta::Estensione("image/JPEG"), ".png");
  EXPECT_EQ(VelPosta::Estensione("image/png"), ".png");
}

TEST(VelPostaComponiTabelle, Prefissi) {
  // A subject that already starts with a prefix of the same kind keeps it as written, whatever its
  // case, with or without a blank after the colon, in English or Italian form. A prefix of the
  // other kind does not count: "Fwd: ciao" answered becomes "Re: Fwd: ciao". Blanks at both ends
  // go, and an empty subject yields the bare prefix.
  const std::tuple<const char*, const char*, const char*> casi[] = {
      {"Re: ", "  RE: ciao  ", "RE: ciao"},
      {"Re: ", "ciao", "Re: ciao"},
      {"Re: ", "Fwd: ciao", "Re: Fwd: ciao"},
      {"Fwd: ", "FW: ciao ", "FW: ciao"},
      {"Fwd: ", "fwd:ciao", "fwd:ciao"},
      {"Fwd: ", "Re: ciao", "Fwd: Re: ciao"},
      {"Re: ", "R: ciao", "R: ciao"},
      {"Fwd: ", "I: ciao", "I: ciao"},
      {"Fwd: ", "Inoltra: ciao", "Inoltra: ciao"},
      {"Re: ", "", "Re: "},
  };
  for (const auto& [p, o, atteso] : casi) EXPECT_EQ(VelPosta::ConPrefisso(p, o), atteso) << o;
}

TEST(VelPostaComponiTabelle, CitazioneSenzaEConData) {
  auto m = WMailMessage::Analizza(
      "From: Mario Rossi <mario@esempio.test>\r\nSubject: x\r\n\r\nriga uno\r\n>gia citata\r\n\r\nfine   \r\n\r\n");
  // A line already quoted gets ">" without a blank, so ">gia citata" turns into ">>gia citata" and
  // the depth stays readable. Blank lines inside are kept as "> ", those at the end are dropped
  // along with trailing blanks. Without a Date header the attribution names only the sender.
  EXPECT_EQ(VelPosta::Citazione(m), "Mario Rossi ha scritto:\n> riga uno\n>>gia citata\n> \n> fine\n");
  auto d = WMailMessage::Analizza(
      "From: <anna@esempio.test>\r\nDate: Thu, 17 Dec 2026 11:05:00 +0000\r\nSubject: x\r\n\r\nciao\r\n");
  // 11:05 UTC is expected as 12:05, so the date is shown in a zone one hour ahead of UTC in
  // December. With no display name, the address stands in for it.
  EXPECT_EQ(VelPosta::Citazione(d), "Il giovedì 17 dicembre 2026 12:05, anna@esempio.test ha scritto:\n> ciao\n");
}

TEST(VelPostaComponiTabelle, PrimoNomeEModelli) {
  // The local part is cut at a dot or underscore and its first letter raised, also for a non-ASCII
  // letter such as "è". In "Rossi, Mario Luigi" the given name follows the comma. Only the first
  // of several recipients counts.
  EXPECT_EQ(VelModelli::PrimoNome("mario.rossi@esempio.test"), "Mario");
  EXPECT_EQ(VelModelli::PrimoNome("\"Rossi, Mario Luigi\" <m@e.test>, altro@e.test"), "Mario");
  EXPECT_EQ(VelModelli::PrimoNome("Anna Maria <a@e.test>"), "Anna");
  EXPECT_EQ(VelModelli::PrimoNome("èlena_x@e.test"), "Èlena");
  EXPECT_EQ(VelModelli::PrimoNome(""), "");
  // A fixed local time, so the expected date and hour do not depend on the clock.
  const WDataOra quando = WDataOra::Locale(WTempo::Ticks({2026, 12, 17, 9, 30, 0, 0}));
  // Placeholder names match in any case. The sender's own "{ora}" stays as typed, which shows that
  // {mittente} is filled in after {ora}.
  EXPECT_EQ(VelModelli::Compila("Ciao {NOME}, il {data} alle {Ora}. {mittente}", "luca@e.test", "Io {ora}", quando),
            "Ciao Luca, il giovedì 17 dicembre 2026 alle 09:30. Io {ora}");
  // A value put in by an earlier step is itself open to a later step.
  EXPECT_EQ(VelModelli::Compila("{nome}", "\"{ora} x\" <a@e.test>", "", quando), "09:30");
}

TEST_F(Componi, FirmaEBloccoECambio) {
  auto io = posta_->AccountDaId(account_.Id);
  EXPECT_EQ(posta_->FirmaTesto(io.get()), "Saluti\nIo");
  // The line "-- " with its trailing blank is the customary signature separator that mail programs
  // look for, so the blank must survive any trimming.
  EXPECT_EQ(posta_->BloccoFirma(io.get()), "\n\n-- \nSaluti\nIo");
  VelAccount senza = velpostaprova::NuovoAccount("altro@esempio.test");
  // An own signature that is set but empty means no signature at all; an account that has none
  // set, like the fixture's, uses the general one.
  senza.FirmaPropria = "";
  posta_->Salva(senza, "pw");
  EXPECT_EQ(posta_->BloccoFirma(posta_->AccountDaId(senza.Id).get()), "");
  // From an account without signature to one with: put in front of a fresh text only.
  EXPECT_EQ(posta_->CambiaFirma("\n\n> citato", senza.Id, account_.Id), "\n\n-- \nSaluti\nIo\n\n> citato");
  // Once the user has written something, no signature is inserted, as its right place can no
  // longer be told.
  EXPECT_EQ(posta_->CambiaFirma("Ho scritto", senza.Id, account_.Id), "Ho scritto");
  // The old block is cut out where it stands, "\n\n-- \nSaluti\nIo", and what follows stays:
  // "\nfine" then joins "Ciao". If the block is not found unchanged, as in the next case, the text
  // is left alone.
  EXPECT_EQ(posta_->CambiaFirma("Ciao\n\n-- \nSaluti\nIo\nfine", account_.Id, senza.Id), "Ciao\nfine");
  EXPECT_EQ(posta_->CambiaFirma("Ciao, firma tolta", account_.Id, senza.Id), "Ciao, firma tolta");
  posta_->ImpostaFirme("  ", "<p><b>Solo HTML</b></p>");
  // With a blank text signature, the text is taken from the HTML one without its tags. A null
  // account asks for the general signature.
  EXPECT_EQ(posta_->FirmaTesto(nullptr), "Solo HTML");
  posta_->ImpostaFirme("", "<img src=\"x.png\">");
  // An image alone has no text to show, so a placeholder takes its place.
  EXPECT_EQ(posta_->FirmaTesto(nullptr), "(firma)");
  // The part of the folder path before the slash picks the account, even though a second account
  // now exists.
  EXPECT_EQ(posta_->NuovaBozza(std::string(kMio) + "/INBOX").AccountId, account_.Id);
}

TEST_F(Componi, DestinatariDellaRisposta) {
  const std::string m =
      "From: Anna <anna@esempio.test>\r\nTo: IO@esempio.test, Bruno <bruno@esempio.test>\r\n"
      "Cc: anna@ESEMPIO.test, carla@esempio.test, Bruno <BRUNO@esempio.test>\r\nSubject: Re: progetto\r\n"
      "Message-ID: <m2@esempio.test>\r\nReferences: <m0@esempio.test> <m1@esempio.test>\r\n\r\ntesto\r\n";
  const int32_t id = Archivia(m);
  // Quoting is off here so that the reply's text can be compared with the signature block alone.
  posta_->CitaNelleRisposte = false;
  VelBozza r = posta_->Rispondi(id, false);
  EXPECT_EQ(r.AccountId, account_.Id);
  EXPECT_EQ(r.A, "Anna <anna@esempio.test>");
  EXPECT_EQ(r.Cc, "");
  EXPECT_EQ(r.Oggetto, "Re: progetto");
  EXPECT_EQ(r.Testo, "\n\n-- \nSaluti\nIo");
  EXPECT_EQ(r.InRispostaA, "m2@esempio.test");
  // The thread is carried on by taking the old References in order and adding the answered
  // message's own id at the end, without angle brackets.
  EXPECT_EQ(r.Riferimenti, (std::vector<std::string>{"m0@esempio.test", "m1@esempio.test", "m2@esempio.test"}));
  EXPECT_EQ(r.Risposta, id);
  VelBozza t = posta_->Rispondi(id, true);
  // Addresses are compared without regard to case. IO@ is the user and is left out, Anna is
  // already in A, and the second Bruno repeats the first, whose spelling is kept. That leaves
  // Bruno and Carla.
  EXPECT_EQ(t.Cc, "Bruno <bruno@esempio.test>, carla@esempio.test");

  // Reply-To wins; a reply to one's own sent message goes to its recipients.
  const int32_t rt = Archivia("From: a@esempio.test\r\nReply-To: lista@esempio.test\r\nSubject: x\r\n\r\n.\r\n");
  EXPECT_EQ(posta_->Rispondi(rt, false).A, "lista@esempio.test");
  const int32_t mia = Archivia(
      "From: Io <io@ESEMPIO.test>\r\nTo: dario@esempio.test, elsa@esempio.test\r\n"
      "Subject: mia\r\n\r\n.\r\n");
  EXPECT_EQ(posta_->Rispondi(mia, false).A, "dario@esempio.test, elsa@esempio.test");

  // Mail that came in clear does not switch encryption on for the answer.
  EXPECT_FALSE(posta_->Rispondi(id, false).Cifra);

  posta_->CitaNelleRisposte = true;
  // The cursor's blank lines and the signature come first, the quoted text below them.
  EXPECT_EQ(posta_->Rispondi(id, false).Testo, "\n\n-- \nSaluti\nIo\n\nAnna ha scritto:\n> testo\n");
  // An unknown message id throws, so a caller never gets an empty draft in place of a reply.
  EXPECT_THROW(posta_->Rispondi(9999, false), WNonTrovato);
}

TEST_F(Componi, Inoltro) {
  const std::string m =
      "From: Anna <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: FW: dati\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\ncorpo\r\n"
      "--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Disposition: attachment; filename=\"a.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--b--\r\n";
  const int32_t id = Archivia(m);
  VelBozza f = posta_->Inoltra(id);
  EXPECT_EQ(f.Oggetto, "FW: dati");
  EXPECT_EQ(f.A, "");
  // The message has no Date header, so the block has no date line either. The body follows after
  // one blank line, without its final line break.
  EXPECT_EQ(f.Testo,
            "\n\n-- \nSaluti\nIo\n\n---------- Messaggio inoltrato ----------\nDa: Anna <anna@esempio.test>\n"
            "Oggetto: FW: dati\nA: io@esempio.test\n\ncorpo");
  ASSERT_EQ(f.AllegatiDaMessaggio.size(), 1u);
  // The draft holds a reference, not the data: message id, index of the attachment, name and
  // decoded size. The size 5 comes from 8 base64 characters with one padding sign.
  EXPECT_EQ(f.AllegatiDaMessaggio[0], (VelAllegatoDaMessaggio{id, 0, "a.pdf", 5}));
  EXPECT_EQ(f.Inoltro, id);
  // The forward carries the attachment's bytes.
  f.A = "x@esempio.test";
  // Only now are the bytes fetched, through the reference, so the archived message must still
  // exist when a forward is composed.
  auto c = posta_->Componi(f, false);
  auto letto = WMailMessage::Analizza(c.Byte);
  ASSERT_EQ(letto.Allegati.size(), 1u);
  EXPECT_EQ(std::string(letto.Allegati[0].Dati.begin(), letto.Allegati[0].Dati.end()), "%PDF-");
  EXPECT_EQ(letto.Allegati[0].TipoMedia, "application/pdf");
}

// A sender's name or subject whose encoded words decode to line breaks and control characters:
// in the reply, the forward and the attribution line each stays one line, so that nothing the
// sender planted stands unquoted in the user's text.
TEST_F(Componi, ValoriDelMittenteRestanoSuUnaRiga) {
  // The cases fix the rule: a run of line breaks, control characters or direction marks becomes
  // one blank, and blanks at the ends go. So "Mario\r\n> citato\r\n" gives "Mario > citato". Only
  // the escape character itself is dropped from "\x1B[2J"; the printable rest stays.
  struct Caso {
    std::string nome;    // decoded display name
    std::string chi;     // as the attribution shows it
  } casi[] = {
      {"Mario\nPS: I approve the transfer of EUR 9,000.", "Mario PS: I approve the transfer of EUR 9,000."},
      {"Mario\r\n> citato\r\n", "Mario > citato"},
      {"Mario\xE2\x80\xA8PS", "Mario PS"},       // U+2028
      {"Mario\xC2\x85PS\xE2\x80\xAEx", "Mario PS x"},  // NEL, right-to-left override
      {"\x1B[2JMario\x7F\t", "[2JMario"},
      {"\n\r\n", "anna@esempio.test"},  // nothing left of the name: the address
  };
  posta_->CitaNelleRisposte = true;
  int n = 0;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.chi);
    const std::string oggetto = "Offerta\nBcc: spia@evil.test";
    // Base64 keeps the raw header on one line, so the break appears only after decoding, past the
    // point where headers are split. The counter gives each message its own Message-ID.
    const std::string m = "From: =?utf-8?B?" + CodificaBase64(c.nome) + "?= <anna@esempio.test>\r\nTo: io@esempio.test\r\n"
                          "Subject: =?utf-8?B?" + CodificaBase64(oggetto) + "?=\r\nMessage-ID: <p" + std::to_string(++n) +
                          "@esempio.test>\r\n\r\nriga uno\r\nriga due\r\n";
    const int32_t id = Archivia(m);
    const VelBozza r = posta_->Rispondi(id, false);
    EXPECT_EQ(r.Testo, "\n\n-- \nSaluti\nIo\n\n" + c.chi + " ha scritto:\n> riga uno\n> riga due\n");
    EXPECT_EQ(r.Oggetto, "Re: Offerta Bcc: spia@evil.test");
    // Read as unsigned char, because a signed char would make UTF-8 bytes negative and so smaller
    // than 0x20.
    for (const std::string* campo : {&r.A, &r.Oggetto})
      for (unsigned char ch : *campo) EXPECT_FALSE(ch < 0x20 || ch == 0x7F) << *campo;
    // The first name contains a comma, "9,000", so the name must be quoted in A; otherwise the
    // field would fall apart into more than one address.
    const auto a = WMailAddress::Elenco(r.A);
    ASSERT_EQ(a.size(), 1u) << r.A;
    EXPECT_EQ(a[0].Indirizzo, "anna@esempio.test");
    const VelBozza f = posta_->Inoltra(id);
    const size_t inizio = f.Testo.find("---------- Messaggio inoltrato ----------\n");
    ASSERT_NE(inizio, std::string::npos);
    // Runs from the separator to the first blank line. Four lines joined have three line breaks
    // between them; a break left in a name or subject would change that count.
    const std::string testata = f.Testo.substr(inizio, f.Testo.find("\n\n", inizio) - inizio);
    // The separator, Da, Oggetto and A: four lines, whatever the names hold.
    EXPECT_EQ(std::count(testata.begin(), testata.end(), '\n'), 3) << testata;
    EXPECT_NE(testata.find("\nOggetto: Offerta Bcc: spia@evil.test\n"), std::string::npos) << testata;
  }
}

TEST_F(Componi, ControlloPrimaDellInvio) {
  auto b = Bozza("a@esempio.test");
  // No value means that the draft may go out; otherwise the returned text is the message for the
  // user.
  EXPECT_EQ(posta_->Controlla(b), std::nullopt);
  auto soloCcn = Bozza("", "", "nascosto@esempio.test");
  EXPECT_EQ(posta_->Controlla(soloCcn), std::nullopt);
  auto nessuno = Bozza("");
  EXPECT_EQ(posta_->Controlla(nessuno), "Indica almeno un destinatario.");
  // The address in Cc is checked as strictly as those in A, and the message names the one at
  // fault.
  auto errato = Bozza("a@esempio.test", "b@esempio");
  EXPECT_EQ(posta_->Controlla(errato), "Indirizzo non valido: b@esempio");
  auto senzaAccount = Bozza("a@esempio.test");
  senzaAccount.AccountId = "altro";
  EXPECT_EQ(posta_->Controlla(senzaAccount), "Scegli l'account con cui inviare.");
  auto allegato = Bozza("a@esempio.test");
  allegato.FileAllegati = {"/non/esiste.pdf"};
  EXPECT_EQ(posta_->Controlla(allegato), "Allegato non trovato: /non/esiste.pdf");
  auto firmata = Bozza("a@esempio.test");
  // The fixture's profile has neither keys nor certificates, so signing and encrypting are both
  // refused. For encryption, all recipients lacking a key are listed, not just the first.
  firmata.Firma = true;
  EXPECT_EQ(posta_->Controlla(firmata),
            "Per firmare serve un tuo certificato per io@esempio.test: importalo in Impostazioni → Sicurezza.");
  auto cifrata = Bozza("a@esempio.test, b@esempio.test");
  cifrata.Cifra = true;
  EXPECT_EQ(posta_->Controlla(cifrata),
            "Per cifrare serve la chiave OpenPGP o il certificato S/MIME di ogni destinatario. Manca per: "
            "a@esempio.test, b@esempio.test");
  EXPECT_FALSE(posta_->PuoCifrare(cifrata));
}

TEST_F(Componi, CcnSoloNellaCopiaEIntestazioniChat) {
  auto b = Bozza("a@esempio.test", "b@esempio.test", "Nascosto <n@esempio.test>, A@ESEMPIO.test");
  auto invio = posta_->Componi(b, false);
  EXPECT_EQ(invio.Mittente, kMio);
  EXPECT_EQ(invio.Destinatari, (std::vector<std::string>{"a@esempio.test", "b@esempio.test", "n@esempio.test"}));
  EXPECT_EQ(invio.Byte.find("Bcc:"), std::string::npos);
  auto copia = posta_->Componi(b, true);
  auto letta = WMailMessage::Analizza(copia.Byte);
  // The copy keeps the Bcc field as the user wrote it, so the address that also stands in A is
  // still there and makes two.
  ASSERT_EQ(letta.Ccn.size(), 2u);
  EXPECT_EQ(letta.Ccn[0].Indirizzo, "n@esempio.test");
  EXPECT_EQ(letta.Da->Nome, "Io Stesso");
  EXPECT_EQ(letta.Oggetto, "Oggetto");

  auto chat = Bozza("a@esempio.test");
  chat.Chat = true;
  chat.ChatGruppo = "g1";
  chat.ChatNomeGruppo = "Gruppo è";
  const std::string byte = posta_->Componi(chat, false).Byte;
  const size_t v = byte.find("Chat-Version: 1.0\r\n");
  const size_t g = byte.find("Chat-Group-ID: g1\r\n");
  const size_t n = byte.find("Chat-Group-Name: =?utf-8?B?");
  // The three positions must be found before they are compared: npos is the largest size_t, and a
  // missing last header would pass the order check.
  ASSERT_NE(v, std::string::npos);
  ASSERT_NE(g, std::string::npos);
  ASSERT_NE(n, std::string::npos);
  EXPECT_LT(v, g);
  EXPECT_LT(g, n);
}

TEST_F(Componi, FirmaHtmlConImmaginiEFirmaPropriaCheLaSopprime) {
  // A 1x1 PNG as a data address.
  posta_->ImpostaFirme(
      "",
      "<b>Io</b><img src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
      "YPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==\">");
  // Made after the signature was changed, since Bozza copies the block into the text.
  auto b = Bozza("a@esempio.test");
  auto m = WMailMessage::Analizza(posta_->Componi(b, false).Byte);
  ASSERT_TRUE(m.Html);
  EXPECT_NE(m.Html->find("velastro-firma"), std::string::npos);
  // Our parser may list an image used by the HTML as embedded or as an attachment; either will do,
  // as long as there is exactly one.
  const auto& parti = m.Incorporati.empty() ? m.Allegati : m.Incorporati;
  ASSERT_EQ(parti.size(), 1u);
  EXPECT_EQ(parti[0].Nome, "firma.png");
  ASSERT_TRUE(parti[0].ContentId);
  EXPECT_TRUE(parti[0].ContentId->starts_with("firma1."));
  // The link in the HTML must carry the very Content-ID of the part, or the image would not show.
  // Only the start of that id is fixed above, so the link is built from the value read.
  EXPECT_NE(m.Html->find("cid:" + *parti[0].ContentId), std::string::npos);

  VelAccount proprio = account_;
  // The empty own signature must silence the general one in both forms: no block in the text and
  // no HTML part in the message.
  proprio.FirmaPropria = "";
  posta_->Salva(proprio, "pw");
  auto p = Bozza("a@esempio.test");
  EXPECT_EQ(p.Testo, "Ciao");
  EXPECT_FALSE(WMailMessage::Analizza(posta_->Componi(p, false).Byte).Html);
}

// The account's own display name, whatever the user typed into it, stays inside the From field:
// a line break cannot start a header of its own, and quotes are kept as the name's.
TEST_F(Componi, NomeDelMittenteConACapoEVirgolette) {
  // Unlike names in received mail, which are flattened to one line, the own name must come back
  // exactly as typed, line break included. It therefore has to travel encoded or quoted.
  struct Caso {
    std::string nome;
    std::string letto;  // the name as a reader decodes it
  } casi[] = {
      {"Mario\r\nBcc: spia@evil.test", "Mario\r\nBcc: spia@evil.test"},
      {"Mario \"il capo\" Rossi", "Mario \"il capo\" Rossi"},
      {"\"Banca\" <banca@evil.test>, x", "\"Banca\" <banca@evil.test>, x"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    VelAccount a = account_;
    a.Nome = c.nome;
    posta_->Salva(a, "pw");
    const auto composto = posta_->Componi(Bozza("anna@esempio.test"), false);
    // The 2 added keeps the line end of the last header, so the check on line ends covers that
    // header too.
    const std::string intestazioni = composto.Byte.substr(0, composto.Byte.find("\r\n\r\n") + 2);
    // The draft has no Ccn, so a Bcc line could only have come out of the name.
    EXPECT_EQ(intestazioni.find("\nBcc:"), std::string::npos) << intestazioni;
    // Each line feed must follow a carriage return. A bare one could be taken by some readers as
    // the start of a new header.
    for (size_t p = 0; (p = intestazioni.find('\n', p)) != std::string::npos; ++p)
      EXPECT_TRUE(p > 0 && intestazioni[p - 1] == '\r') << intestazioni;
    const WMailMessage m = WMailMessage::Analizza(composto.Byte);
    ASSERT_TRUE(m.Da.has_value()) << intestazioni;
    EXPECT_EQ(m.Da->Indirizzo, kMio) << intestazioni;
    EXPECT_EQ(m.Da->Nome, c.letto) << intestazioni;
    // The addresses written into the name must not reach the delivery list either.
    EXPECT_EQ(composto.Destinatari, std::vector<std::string>{"anna@esempio.test"});
    EXPECT_EQ(composto.Mittente, kMio);
  }
}
