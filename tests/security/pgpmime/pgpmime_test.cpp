// PGP/MIME and inline OpenPGP over whole messages, and the Autocrypt header, with keys made here.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/WBase64.h"
#include "security/pgpmime/WPgpMime.h"

namespace pgpmime_test {

// Key pairs shared by the tests through K(). Io signs and Tu receives, while Altro is the stranger
// whose key must neither open a message nor confirm a signature.
struct PgpMimeChiavi {
  std::shared_ptr<WPgpChiave> Io, Tu, Altro;
};

// The static local is built on the first call and then reused, so each key is generated once
// however many tests ask for it.
const PgpMimeChiavi& K() {
  static const PgpMimeChiavi k = [] {
    PgpMimeChiavi c;
    c.Io = WPgpChiave::Crea("Io", "io@prova.it", "", 1700000000);
    c.Tu = WPgpChiave::Crea("Tu", "Tu@Prova.it", "", 1700000000);
    c.Altro = WPgpChiave::Crea("Altro", "altro@prova.it", "", 1700000000);
    return c;
  }();
  return k;
}

// Chat-Group-ID is folded onto a second line, so copying it correctly means taking the
// continuation " def" as well. Line ends are CRLF because SignedOnly compares the opened message
// with this text byte for byte.
const std::string kMsg =
    "From: io@prova.it\r\nTo: tu@prova.it\r\nSubject: prova\r\nChat-Version: 1.0\r\nChat-Group-ID: abc\r\n"
    " def\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nTesto segreto.\r\n";

TEST(PgpMime, EncryptedAndSignedRoundTrip) {
  const auto& k = K();
  // The sender is a recipient too; the message is opened below with Tu's key alone, so one
  // matching recipient must be enough.
  const WPgpChiavi dest = {k.Tu, k.Io};
  const std::vector<std::string> copie = {"Chat-"};
  const std::string p = WPgpMime::Proteggi(kMsg, k.Io, &dest, &copie);
  EXPECT_TRUE(WPgpMime::Protetta(p));
  EXPECT_EQ(p.find("Testo segreto"), std::string::npos);
  EXPECT_NE(p.find("Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\";\r\n boundary=\"----=_OpenPGP_"),
            std::string::npos);
  const WPgpMimeEsito e = WPgpMime::Apri(p, {k.Tu}, {k.Io});
  // The streamed text is evaluated only when the assertion fails, which is when Errore holds a
  // value to dereference.
  ASSERT_FALSE(e.Errore) << *e.Errore;
  EXPECT_TRUE(e.Cifrato);
  EXPECT_TRUE(e.Decifrato);
  // ASSERT rather than EXPECT, because the next line dereferences Firma.
  ASSERT_TRUE(e.Firma);
  EXPECT_TRUE(e.Firma->Valida);
  // The chat headers travel inside too: they now stand twice (outer, then copied).
  EXPECT_NE(e.Eml.find("Chat-Version: 1.0\r\nChat-Group-ID: abc\r\n def\r\nContent-Type"), std::string::npos) << e.Eml;
  EXPECT_NE(e.Eml.find("Testo segreto."), std::string::npos);

  // Altro is not among the recipients. The message is still recognised as encrypted, an error is
  // set, and Eml hands back the input unchanged so the caller has something to show.
  const WPgpMimeEsito no = WPgpMime::Apri(p, {k.Altro}, {});
  EXPECT_TRUE(no.Cifrato);
  EXPECT_FALSE(no.Decifrato);
  EXPECT_TRUE(no.Errore);
  EXPECT_EQ(no.Eml, p);
}

// With no recipients Proteggi only signs. Opening must remove the wrapper and give back the very
// bytes that went in, since any change to them would show in the final comparison.
TEST(PgpMime, SignedOnly) {
  const auto& k = K();
  const std::string p = WPgpMime::Proteggi(kMsg, k.Io, nullptr, nullptr);
  EXPECT_NE(p.find("Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\";"),
            std::string::npos);
  const WPgpMimeEsito e = WPgpMime::Apri(p, {}, {k.Io});
  ASSERT_TRUE(e.Firma);
  EXPECT_TRUE(e.Firma->Valida);
  EXPECT_FALSE(e.Cifrato);
  EXPECT_EQ(e.Eml, kMsg);
  // Unknown signer: reported in the signature, not as an error.
  const WPgpMimeEsito u = WPgpMime::Apri(p, {}, {k.Altro});
  ASSERT_TRUE(u.Firma);
  EXPECT_FALSE(u.Firma->Valida);
  EXPECT_FALSE(u.Errore);
  // With neither signer nor recipients there is nothing to do, and the message passes through
  // unchanged.
  EXPECT_EQ(WPgpMime::Proteggi(kMsg, nullptr, nullptr, nullptr), kMsg);
}

TEST(PgpMime, InlineBlocks) {
  const auto& k = K();
  const std::string testo = "Ciao in linea àè\r\n";
  const WPgpByte c = WPgp::Cifra(PgpByte(testo), {k.Tu}, nullptr);
  const std::string blocco = WPgpArmatura::Codifica("MESSAGE", c);
  // The header says us-ascii but the decrypted text holds accented letters, so the opened message
  // must have its charset rewritten to utf-8 and gain an 8bit transfer encoding.
  const std::string testa = "Subject: inline\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
  // Blank lines around the block do not count as other text, and they do not appear in the result.
  const WPgpMimeEsito e = WPgpMime::Apri(testa + "\r\n" + blocco + "\r\n\r\n", {k.Tu}, {});
  ASSERT_FALSE(e.Errore) << *e.Errore;
  EXPECT_TRUE(e.Decifrato);
  EXPECT_EQ(e.Eml, "Subject: inline\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + testo);
  // A block inside other text is not decrypted.
  const std::string mescolato = testa + "Rispondimi citando questo:\r\n" + blocco + "\r\ngrazie\r\n";
  const WPgpMimeEsito m = WPgpMime::Apri(mescolato, {k.Tu}, {});
  EXPECT_EQ(m.Errore, std::string(WPgpMime::kBloccoNelTesto));
  EXPECT_FALSE(m.Decifrato);
  EXPECT_EQ(m.Eml, mescolato);
}

// A multipart/encrypted message naming another protocol is not ours to open: no protection
// reported, no error, and the same text back.
TEST(PgpMime, OtherProtocolAndNonMimeContent) {
  const std::string altro =
      "Subject: x\r\nContent-Type: multipart/encrypted; protocol=\"application/x-altro\"; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\n1\r\n--b\r\nContent-Type: text/plain\r\n\r\n2\r\n--b--\r\n";
  const WPgpMimeEsito e = WPgpMime::Apri(altro, {}, {});
  EXPECT_FALSE(e.Protetto());
  EXPECT_FALSE(e.Errore);
  EXPECT_EQ(e.Eml, altro);
  EXPECT_TRUE(WPgpMime::PareMime("Content-Type: text/plain\r\n"));
  EXPECT_TRUE(WPgpMime::PareMime("X-A:\nx"));
  EXPECT_TRUE(WPgpMime::PareMime("Ciao: come va?"));  // looks like a header line, as the rule says
  // A header name may not start with a digit; the next line fails for lack of a colon.
  EXPECT_FALSE(WPgpMime::PareMime("1abc: x\r\n"));
  EXPECT_FALSE(WPgpMime::PareMime("testo semplice\r\n"));
}

TEST(PgpMime, FiveLayersReported) {
  const auto& k = K();
  std::string m = kMsg;
  // Each pass wraps the previous result in a further signature. Only five layers are tried, so
  // this does not fix the exact limit.
  for (int i = 0; i < 5; ++i) m = WPgpMime::Proteggi(m, k.Io, nullptr, nullptr);
  const WPgpMimeEsito e = WPgpMime::Apri(m, {}, {k.Io});
  EXPECT_EQ(e.Errore, std::string(WPgpMime::kTroppiLivelli));
}

// Names match without regard to case and by prefix: "Chat-" takes chat-group-id with its folded
// line, but not Chatter, which lacks the hyphen. An empty list copies nothing.
TEST(PgpMime, CopieTable) {
  const std::string h = "From: a\r\nChat-Version: 1.0\r\nchat-group-id: x\r\n y\r\nChatter: no\r\nSubject: s\r\n z\r\n";
  EXPECT_EQ(WPgpMime::Copie(h, {"Chat-"}), "Chat-Version: 1.0\r\nchat-group-id: x\r\n y\r\n");
  EXPECT_EQ(WPgpMime::Copie(h, {"subject"}), "Subject: s\r\n z\r\n");
  EXPECT_EQ(WPgpMime::Copie(h, {}), "");
}

TEST(PgpMime, AutocryptTable) {
  const auto& k = K();
  const std::string riga = WPgpMime::IntestazioneAutocrypt("Tu@Prova.it", *k.Tu, true);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(riga.rfind("Autocrypt: addr=Tu@Prova.it; prefer-encrypt=mutual; keydata=\r\n ", 0), 0u);
  // LeggiAutocrypt takes the header value alone, so the name is cut off here.
  const std::string valore = riga.substr(std::string("Autocrypt: ").size());
  // Unfolded keydata is the Base64 of the binary key.
  std::string unfolded = valore.substr(valore.find("keydata=") + 8);
  std::string pulito;
  for (char c : unfolded) {
    if (c != '\r' && c != '\n' && c != ' ') pulito += c;
  }
  EXPECT_EQ(pulito, CodificaBase64(WPgpArmatura::Decodifica(k.Tu->EsportaPubblica()).Dati));
  // Each fold is three characters, CRLF and a space, and the piece after it runs to the next CRLF
  // or the end. With a fold at 60 and the next CRLF at 135, the piece starts at 63 and is 72 long,
  // the most allowed.
  for (size_t p = 0; (p = valore.find("\r\n ", p)) != std::string::npos; p += 3) {
    const size_t fine = valore.find("\r\n", p + 3);
    EXPECT_LE((fine == std::string::npos ? valore.size() : fine) - (p + 3), 72u);
  }
  const std::string kd = "keydata=" + pulito;
  const std::string kdSegreta = "keydata=" + CodificaBase64(WPgpArmatura::Decodifica(k.Tu->EsportaSegreta()).Dati);
  struct Caso {
    std::string nome;
    std::optional<std::string> valore;
    bool accettato;
    bool mutual = false;
  };
  // Unknown attributes reject the header unless their name starts with an underscore, attribute
  // names are case-sensitive, a repeated addr takes the last value, and the address must match the
  // key.
  const std::vector<Caso> casi = {
      {"folded, mutual", valore, true, true},
      {"plain", "addr=tu@prova.it; " + kd, true},
      {"underscore attribute ignored", "addr=tu@prova.it; _verified=1; " + kd, true},
      {"unknown attribute", "addr=tu@prova.it; colour=blue; " + kd, false},
      {"name in other case", "Addr=tu@prova.it; " + kd, false},
      {"duplicate: later wins", "addr=altro@prova.it; addr=tu@prova.it; " + kd, true},
      {"non-matching address", "addr=altro@prova.it; " + kd, false},
      {"missing keydata", "addr=tu@prova.it", false},
      {"missing addr", kd, false},
      {"bad base64", "addr=tu@prova.it; keydata=@@@@", false},
      {"not a key", "addr=tu@prova.it; keydata=" + CodificaBase64(std::string_view("ciao ciao")), false},
      {"secret key", "addr=tu@prova.it; " + kdSegreta, false},
      {"blank", "   ", false},
      {"null", std::nullopt, false},
      {"piece without name", "=x; addr=tu@prova.it; " + kd, true},
  };
  for (const auto& c : casi) {
    const auto a = WPgpMime::LeggiAutocrypt(c.valore ? std::optional<std::string_view>(*c.valore) : std::nullopt);
    EXPECT_EQ(a.has_value(), c.accettato) << c.nome;
    // A row accepted by mistake has already failed above; its fields are compared only where
    // acceptance was expected.
    if (a && c.accettato) {
      EXPECT_EQ(a->Indirizzo, "tu@prova.it") << c.nome;
      EXPECT_EQ(a->Mutual, c.mutual) << c.nome;
      EXPECT_EQ(a->Chiave->ImprontaEsadecimale(), k.Tu->ImprontaEsadecimale()) << c.nome;
    }
  }
}

}  // namespace pgpmime_test
