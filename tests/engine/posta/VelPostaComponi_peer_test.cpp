// Outgoing messages checked by other programs: Python's email package and GMime read what we build
// as our own parser does, gpg opens the encrypted and signed output, and an encrypted draft is never stored
// in clear.

#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WFileAtomico.h"
#include "mail/model/WMailMessage.h"
#include "mail/store/WMailStore.h"
#include "security/stores/VelCertificati.h"
#include "security/stores/VelChiaviPgp.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/GnuPg.h"
#include "tests/peers/Peer.h"

namespace velpostacomponipeer_test {

// Takes drafts from VelPosta to message bytes and lets outside programs judge them. A test opens
// its own profile, saves one account, fills a VelBozza and passes it to Componi; the bytes go to a
// file that the outside program reads. The two reader scripts print one line per field, in the
// same order as a string built from our parser's result, so the three can be compared as plain
// text. The encryption tests must first place keys or certificates on both sides, then check
// Controlla before composing. SalvaBozzaAsync sets the draft's BozzaId, through which the stored
// bytes are read raw and the draft is reopened.
const char* const kIo = "io@esempio.test";

// What Python's email package reads in a message file: one line per field.
const char* const kLettore = R"(import sys, email
from email import policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)
def indirizzi(n):
    v = m.get(n)
    return ', '.join(a.addr_spec for a in v.addresses) if v else ''
print('oggetto=' + str(m['subject']))
print('da=' + indirizzi('from'))
print('a=' + indirizzi('to'))
print('cc=' + indirizzi('cc'))
print('ccn=' + indirizzi('bcc'))
print('testo=' + m.get_body(('plain',)).get_content().replace('\r\n', '\n').replace('\n', '|'))
print('html=' + str(m.get_body(('html',)) is not None))
for p in m.iter_attachments():
    print('allegato=%s %s %d' % (p.get_filename(), p.get_content_type(), len(p.get_content())))
)";

// The same fields as GMime reads them.
const char* const kLettoreGmime = R"(import sys, gi
gi.require_version('GMime', '3.0')
from gi.repository import GMime
GMime.init()
stream = GMime.StreamFs.open(sys.argv[1], 0, 0)
msg = GMime.Parser.new_with_stream(stream).construct_message(None)
def indirizzi(l):
    r = []
    for i in range(l.length()):
        a = l.get_address(i)
        if isinstance(a, GMime.InternetAddressMailbox):
            r.append(a.get_addr())
    return ', '.join(r)
print('oggetto=' + (msg.get_subject() or ''))
print('da=' + indirizzi(msg.get_from()))
print('a=' + indirizzi(msg.get_to()))
print('cc=' + indirizzi(msg.get_cc()))
print('ccn=' + indirizzi(msg.get_bcc()))
it = GMime.PartIter.new(msg)
testo = None; html = False; allegati = []
while True:
    p = it.get_current()
    if isinstance(p, GMime.Part):
        ct = p.get_content_type()
        tipo = ct.get_mime_type()
        disp = p.get_disposition()
        mem = GMime.StreamMem.new()
        p.get_content().write_to_stream(mem)
        b = bytes(mem.get_byte_array())
        if p.get_filename() or (disp == 'attachment'):
            if not p.get_content_id():
                allegati.append('allegato=%s %s %d' % (p.get_filename(), tipo, len(b)))
        elif tipo == 'text/plain' and testo is None:
            testo = b.decode('utf-8').replace('\r\n', '\n').replace('\n', '|')
        elif tipo == 'text/html':
            html = True
    if not it.next():
        break
print('testo=' + (testo or ''))
print('html=' + str(html))
for a in allegati: print(a)
)";

// Joins bare addresses with ", " and leaves out display names, just as both scripts do. An empty
// list gives "", which matches a script's line such as "cc=" with nothing after it.
std::string Indirizzi(const std::vector<WMailAddress>& v) {
  std::string r;
  for (const auto& a : v) r += (r.empty() ? "" : ", ") + a.Indirizzo;
  return r;
}

}  // namespace velpostacomponipeer_test

using velpostacomponipeer_test::kIo;

TEST(VelPostaComponiInterop, PythonEGmimeLeggonoComeNoi) {
  // The probe loads GMime 3.0 through Python, so exit code 0 proves the interpreter and the
  // binding at once. The email package needs no probe, as it belongs to Python's standard library.
  VEL_RICHIEDI_PEER(
      velpeer::Esegui({"/usr/bin/python3", "-c",
                       "import gi; gi.require_version('GMime', '3.0'); from gi.repository import GMime"}) == 0,
      "python3 with GMime (python3-gi, gir1.2-gmime-3.0)");
  velpostaprova::Profilo profilo;
  VelPosta::Opzioni o;
  o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
  auto posta = profilo.Apri(std::move(o));
  VelAccount io = velpostaprova::NuovoAccount(kIo);
  io.Nome = "Io Stesso";
  posta->Salva(io, "pw");
  posta->ImpostaFirme("Io", "<b>Io</b>");
  veltest::CartellaTemporanea dir;
  // 5000 bytes of 'x' are no real PDF, so the type application/pdf can only come from the file
  // name. The space in the name tests how the file name parameter is written and read back.
  veltest::ScriviFile(dir / "relazione finale.pdf", std::string(5000, 'x'));
  VelBozza b;
  b.AccountId = io.Id;
  b.A = "\"Rossi, Anna\" <anna@esempio.test>, bruno@esempio.test";
  b.Cc = "Carla Ünal <carla@esempio.test>";
  b.Ccn = "nascosto@esempio.test";
  b.Oggetto = "Perché è così: résumé ✓";
  // The signature block is part of the draft's text, so it has to be appended here. The accent and
  // the line starting with ">" must come through unchanged in the readers.
  b.Testo = "Ciao à tutti,\n> citato\n" + posta->BloccoFirma(posta->AccountDaId(io.Id).get());
  b.FileAllegati = {(dir / "relazione finale.pdf").string()};
  // The first round builds the bytes to send, the second the copy that keeps Bcc. Both go to the
  // same m.eml, so the readers must run inside the loop.
  for (bool copia : {false, true}) {
    const std::string byte = posta->Componi(b, copia).Byte;
    WFileAtomico::ScriviByte(dir / "m.eml", byte);
    veltest::ScriviFile(dir / "leggi.py", velpostacomponipeer_test::kLettore);
    std::string uscita;
    ASSERT_EQ(velpeer::Esegui({"/usr/bin/python3", (dir / "leggi.py").string(), (dir / "m.eml").string()}, &uscita), 0)
        << uscita;
    const WMailMessage m = WMailMessage::Analizza(byte);
    std::string testo = m.Testo.value_or("");
    std::string piano;
    // Folds the body onto one line as the scripts do: "Ciao à tutti,\r\n> citato\r\n" becomes
    // "Ciao à tutti,|> citato|". Without this the body's line breaks would look like further
    // output fields.
    for (size_t i = 0; i < testo.size(); ++i)
      if (testo[i] != '\r') piano += testo[i] == '\n' ? '|' : testo[i];
    // Labels and order must follow the print calls in both scripts; a change in one place has to
    // be made in all three. html=True is fixed because the profile has an HTML signature.
    std::string atteso = "oggetto=" + m.Oggetto + "\nda=" + m.Da->Indirizzo +
                         "\na=" + velpostacomponipeer_test::Indirizzi(m.A) +
                         "\ncc=" + velpostacomponipeer_test::Indirizzi(m.Cc) +
                         "\nccn=" + velpostacomponipeer_test::Indirizzi(m.Ccn) + "\ntesto=" + piano + "\nhtml=True\n";
    // Parts with a Content-ID are images shown inside the HTML, not files for the user, and the
    // GMime script passes over them too. The size is that of the decoded data, so the transfer
    // encoding does not matter.
    for (const auto& a : m.Allegati)
      if (!a.ContentId) atteso += "allegato=" + a.Nome + " " + a.TipoMedia + " " + std::to_string(a.Dati.size()) + "\n";
    EXPECT_EQ(uscita, atteso);
    veltest::ScriviFile(dir / "gmime.py", velpostacomponipeer_test::kLettoreGmime);
    std::string gmime;
    const int esito =
        velpeer::Esegui({"/usr/bin/python3", (dir / "gmime.py").string(), (dir / "m.eml").string()}, &gmime);
    ASSERT_EQ(esito, 0) << gmime;
    EXPECT_EQ(gmime, atteso);
    // The comparisons above show only that the three parsers agree. These fixed values also catch
    // a message that all of them read alike but that has lost its subject, its Bcc or its
    // attachment.
    EXPECT_EQ(m.Oggetto, "Perché è così: résumé ✓");
    EXPECT_EQ(velpostacomponipeer_test::Indirizzi(m.Ccn), copia ? "nascosto@esempio.test" : "");
    EXPECT_NE(uscita.find("allegato=relazione finale.pdf application/pdf 5000"), std::string::npos);
  }
}

TEST(VelPostaComponiInterop, GpgApreIlCifratoEBozzaCifrataMaiInChiaro) {
  VEL_RICHIEDI_PEER(velpeer::GnuPg::Disponibile(), "gpg");
  velpostaprova::Profilo profilo;
  auto posta = profilo.Apri();
  VelAccount io = velpostaprova::NuovoAccount(kIo);
  posta->Salva(io, "pw");
  VelChiaviPgp& ring = *posta->ChiaviPgp().Negozio();
  const VelChiaveVista mia = ring.Crea("Io", kIo);
  velpeer::GnuPg gpg;
  // An Ed25519 key can only sign, so encrypting to Anna works only if the cv25519 key is picked.
  // An empty result means that no key was made.
  const std::string anna = gpg.NuovaChiave("Anna <anna@esempio.test>", "ed25519", "sign", "cv25519");
  ASSERT_FALSE(anna.empty());
  std::string log;
  ASSERT_EQ(gpg.Gpg({"--armor", "--export", "--output", gpg.File("anna.asc").string(), anna}, &log), 0) << log;
  ASSERT_EQ(ring.Importa(gpg.File("anna.asc"), std::nullopt), std::nullopt);
  // gpg needs the own public key to encrypt the incoming message further down. Only the public
  // half leaves the ring, so decrypting that message has to happen through the profile.
  ASSERT_TRUE(ring.SalvaPubblica(mia.Impronta, gpg.File("io.pub")));
  ASSERT_EQ(gpg.Gpg({"--import", gpg.File("io.pub").string()}, &log), 0) << log;
  // With "sign new mail" on, a new draft of an account with its own key is signed.
  posta->FirmaSempre = true;
  EXPECT_TRUE(posta->NuovaBozza(std::string(kIo) + "/INBOX").Firma);
  // Switched off again so that the default does not reach the later drafts. The second call also
  // shows that the setting is read when a draft is made, not when the profile is opened.
  posta->FirmaSempre = false;
  EXPECT_FALSE(posta->NuovaBozza(std::string(kIo) + "/INBOX").Firma);

  // A reply to mail that came encrypted is encrypted by default, and quotes the decrypted text.
  gpg.Scrivi("dentro.txt", "Content-Type: text/plain; charset=utf-8\r\n\r\nSegreto per te\r\n");
  // The key was just imported and has no ownertrust in this keyring, hence the trust model option.
  // The encrypted file holds a whole MIME part with its own Content-Type, which is what remains to
  // be parsed after decryption.
  ASSERT_EQ(gpg.Gpg({"--trust-model", "always", "--armor", "--recipient", mia.Impronta, "--encrypt", "--output",
                     gpg.File("dentro.asc").string(), gpg.File("dentro.txt").string()},
                    &log),
            0)
      << log;
  // The control part with "Version: 1" must come before the part with the armored data. The
  // readable text stands nowhere in these bytes, so a quote of it can only come from decryption.
  const std::string ricevuto =
      "From: Anna <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: cifrato\r\nMessage-ID: <c1@esempio.test>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
      "boundary=\"b\"\r\n"
      "\r\n--b\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--b\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      gpg.Leggi("dentro.asc") + "\r\n--b--\r\n";
  const int32_t idCifrato = posta->Archivio().Salva(kIo, {"INBOX"}, ricevuto, 0, WMailFlags::Nessuno, true).Id;
  const VelBozza risposta = posta->Rispondi(idCifrato, false);
  EXPECT_TRUE(risposta.Cifra);
  EXPECT_NE(risposta.Testo.find("> Segreto per te"), std::string::npos) << risposta.Testo;

  VelBozza b;
  b.AccountId = io.Id;
  b.A = "anna@esempio.test";
  b.Oggetto = "Segreto";
  b.Testo = "Testo riservato 4242";
  b.Firma = true;
  b.Cifra = true;
  ASSERT_EQ(posta->Controlla(b), std::nullopt);
  const std::string byte = posta->Componi(b, false).Byte;
  // The Autocrypt header must be the very first thing in the message and name the account's own
  // address.
  EXPECT_TRUE(byte.starts_with("Autocrypt: addr=io@esempio.test;")) << byte.substr(0, 80);
  // This check and the one on the decrypted text belong together: the words must be missing from
  // the bytes and present once gpg has opened them.
  EXPECT_EQ(byte.find("Testo riservato"), std::string::npos);
  const size_t inizio = byte.find("-----BEGIN PGP MESSAGE-----");
  const size_t fine = byte.find("-----END PGP MESSAGE-----");
  ASSERT_NE(inizio, std::string::npos);
  ASSERT_NE(fine, std::string::npos);
  // 25 is the length of the end marker: 5 dashes, 15 characters of text, 5 dashes. Adding it keeps
  // the marker whole, since fine points at its start.
  gpg.Scrivi("m.asc", byte.substr(inizio, fine - inizio + 25) + "\n");
  std::string chiaro;
  ASSERT_EQ(gpg.Gpg({"--trust-model", "always", "--decrypt", "--output", gpg.File("m.txt").string(),
                     gpg.File("m.asc").string()},
                    &chiaro),
            0)
      << chiaro;
  // The decrypted file is again MIME, with headers around the text, so the test searches it rather
  // than comparing it whole.
  const std::string dentro = gpg.Leggi("m.txt");
  EXPECT_NE(dentro.find("Testo riservato 4242"), std::string::npos) << dentro;

  // The draft of that message is stored encrypted to the own key, and opens again.
  posta->Archivio().Cartella(kIo, {"Bozze"});
  // Must succeed before BozzaId is dereferenced. Leggi then gives the bytes as stored, while
  // ApriBozza gives the decrypted draft with Cifra still set.
  ASSERT_EQ(posta->SalvaBozzaAsync(b, {}), std::nullopt);
  const std::string salvata = posta->Archivio().Leggi(*b.BozzaId);
  EXPECT_EQ(salvata.find("Testo riservato"), std::string::npos);
  EXPECT_EQ(salvata.find("anna@esempio.test\r\nBcc"), std::string::npos);
  const VelBozza aperta = posta->ApriBozza(*b.BozzaId);
  EXPECT_EQ(aperta.Testo, "Testo riservato 4242");
  EXPECT_TRUE(aperta.Cifra);
  // Held back in the outbox, it keeps no readable draft beside the encrypted message.
  posta->RitardoInvio = 30;
  // With a delay set, the message waits in the outbox instead of going out, and r.Coda names its
  // JSON file there.
  const auto r = posta->InviaAsync(b, {});
  ASSERT_EQ(r.Esito, VelEsitoInvio::Programmato);
  EXPECT_FALSE(VelPosta::LeggiVoce(posta->CartellaUscita() / (*r.Coda + ".json"))->Bozza);
  // The raw file is searched as well, since the parsed entry would not show text sitting in a
  // field that LeggiVoce does not load.
  const std::string json = veltest::LeggiFile(posta->CartellaUscita() / (*r.Coda + ".json"));
  EXPECT_EQ(json.find("Testo riservato"), std::string::npos);
}

TEST(VelPostaComponiInterop, OpensslApreIlFirmatoECifratoSmime) {
  VEL_RICHIEDI_PEER(velpeer::TrovaProgramma("openssl").has_value(), "openssl");
  veltest::CartellaTemporanea dir;
  // Runs in the temporary directory, so the commands can use bare file names. It returns a string,
  // and a gtest ASSERT works only in a function returning void; a failed command is therefore
  // reported and the test goes on.
  auto openssl = [&](const std::string& riga) {
    std::string uscita;
    EXPECT_EQ(velpeer::Shell("openssl " + riga, dir.Percorso(), &uscita), 0) << riga << "\n" << uscita;
    return uscita;
  };
  for (const char* chi : {"io", "anna"}) {
    const std::string c(chi);
    // The common name is just "io" or "anna"; the mail address stands only in subjectAltName, so
    // matching a certificate to an address depends on that field. Both key usages are needed, as
    // the own certificate signs the message and also receives the encrypted draft.
    openssl("req -x509 -newkey rsa:2048 -nodes -days 30 -keyout " + c + ".key -out " + c + ".pem -subj /CN=" + c +
            " -addext subjectAltName=email:" + c +
            "@esempio.test -addext keyUsage=digitalSignature,keyEncipherment"
            " -addext extendedKeyUsage=emailProtection");
  }
  openssl("pkcs12 -export -in io.pem -inkey io.key -out io.p12 -passout pass:parola");
  velpostaprova::Profilo profilo;
  auto posta = profilo.Apri();
  VelAccount io = velpostaprova::NuovoAccount(kIo);
  posta->Salva(io, "pw");
  VelCertificati& store = *posta->Certificati().Negozio();
  ASSERT_EQ(store.ImportaPersonale(dir / "io.p12", "parola"), std::nullopt);
  // Only Anna's certificate is imported. Her private key stays with openssl, so the profile can
  // encrypt to her but cannot open the result.
  ASSERT_EQ(store.ImportaPubblico(dir / "anna.pem", VelTipoCertificato::Corrispondente), std::nullopt);
  VelBozza b;
  b.AccountId = io.Id;
  b.A = "anna@esempio.test";
  b.Oggetto = "Riservato";
  b.Testo = "Testo S/MIME 777";
  b.Firma = true;
  b.Cifra = true;
  ASSERT_EQ(posta->Controlla(b), std::nullopt);
  EXPECT_TRUE(posta->PuoCifrare(b));
  const std::string byte = posta->Componi(b, false).Byte;
  EXPECT_EQ(byte.find("Testo S/MIME"), std::string::npos);
  // The whole message is written, headers included, because openssl cms expects S/MIME input with
  // its MIME headers unless told otherwise.
  veltest::ScriviFile(dir / "m.eml", byte);
  openssl("cms -decrypt -in m.eml -recip anna.pem -inkey anna.key -out firmato.eml");
  // Takes the output of the decryption step, so the signature must lie inside the encryption.
  // io.pem is self-signed and therefore serves as its own CA file.
  openssl("cms -verify -in firmato.eml -CAfile io.pem -out chiaro.eml");
  EXPECT_NE(veltest::LeggiFile(dir / "chiaro.eml").find("Testo S/MIME 777"), std::string::npos);
  // Without an own OpenPGP key, the draft is stored encrypted to the own certificate.
  posta->Archivio().Cartella(kIo, {"Bozze"});
  ASSERT_EQ(posta->SalvaBozzaAsync(b, {}), std::nullopt);
  EXPECT_EQ(posta->Archivio().Leggi(*b.BozzaId).find("Testo S/MIME"), std::string::npos);
  // Opening works only if the draft was encrypted to the own certificate, as Anna's key is not in
  // the store.
  const VelBozza aperta = posta->ApriBozza(*b.BozzaId);
  EXPECT_EQ(aperta.Testo, "Testo S/MIME 777");
  EXPECT_TRUE(aperta.Cifra);
}
