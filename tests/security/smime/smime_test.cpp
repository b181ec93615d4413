// The S/MIME message layer: splitting and rebuilding messages, protecting and opening them, and the
// layer limit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/WBase64.h"
#include "security/smime/WSmime.h"
#include "tests/security/smime/SmimeProva.h"

namespace smime_test {

using smimeprova::Crea;
using smimeprova::Opzioni;

struct SmimeChiavi {
  WCertificatoX509 Radice, Mia, Tua;
};

const SmimeChiavi& Chiavi() {
  static const SmimeChiavi c = [] {
    SmimeChiavi k;
    Opzioni r;
    r.Nome = "Radice S/MIME";
    r.Autorita = true;
    k.Radice = Crea(r);
    Opzioni m;
    m.Nome = "Io";
    m.Email = "io@prova.it";
    m.Emittente = &k.Radice;
    k.Mia = Crea(m);
    m.Nome = "Tu";
    m.Email = "tu@prova.it";
    k.Tua = Crea(m);
    return k;
  }();
  return c;
}

const std::string kMessaggio =
    "From: Io <io@prova.it>\r\n"
    "To: tu@prova.it\r\n"
    "Subject: una prova\r\n"
    " piegata\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain;\r\n"
    " charset=utf-8\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "Ciao,\r\nquesto è il testo.\r\n";

TEST(Smime, DividiTable) {
  struct Caso {
    std::string messaggio, esterne, contenuto, corpo;
  };
  const std::vector<Caso> casi = {
      {kMessaggio,
       "From: Io <io@prova.it>\r\nTo: tu@prova.it\r\nSubject: una prova\r\n piegata\r\nMIME-Version: 1.0\r\n",
       "Content-Type: text/plain;\r\n charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n",
       "Ciao,\r\nquesto è il testo.\r\n"},
      {"Subject: x\n\ncorpo\n", "Subject: x\r\n", "Content-Type: text/plain; charset=us-ascii\r\n", "corpo\n"},
      {" orfana\r\nCONTENT-ID: <a>\r\nX: y\r\n\r\n", "X: y\r\n", "CONTENT-ID: <a>\r\n", ""},
  };
  for (const auto& c : casi) {
    const WSmimeParti d = WSmime::Dividi(c.messaggio);
    EXPECT_EQ(d.Esterne, c.esterne) << c.messaggio;
    EXPECT_EQ(d.Contenuto, c.contenuto) << c.messaggio;
    EXPECT_EQ(d.Corpo, c.corpo) << c.messaggio;
  }
}

TEST(Smime, CrlfAndRiassembla) {
  EXPECT_EQ(WSmime::Crlf("a\nb"), "a\r\nb");
  EXPECT_EQ(WSmime::Crlf("a\r\nb\r\n"), "a\r\nb\r\n");
  EXPECT_EQ(WSmime::Crlf("\n"), "\r\n");
  // Latin-1 header bytes come back unchanged.
  const std::string m = "Subject: caf\xe9\r\nContent-Type: text/plain\r\n\r\nx";
  EXPECT_EQ(WSmime::Riassembla(m, "Content-Type: text/html\r\n\r\ny"),
            "Subject: caf\xe9\r\nContent-Type: text/html\r\n\r\ny");
}

TEST(Smime, SignedMessageOpens) {
  const auto& k = Chiavi();
  const WCertificatiX509 catena = {k.Radice};
  const std::string firmato = WSmime::Proteggi(kMessaggio, &k.Mia, &catena, nullptr);
  EXPECT_TRUE(WSmime::Protetta(firmato));
  EXPECT_NE(firmato.find("Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256;\r\n"
                         " boundary=\"----=_Firma_"),
            std::string::npos);
  EXPECT_EQ(firmato.rfind("From: Io <io@prova.it>\r\n", 0), 0u);
  const WSmimeEsito e = WSmime::Apri(firmato, {}, std::nullopt, {k.Radice});
  ASSERT_FALSE(e.Errore) << *e.Errore;
  ASSERT_TRUE(e.Firma);
  EXPECT_TRUE(e.Firma->Valida);
  EXPECT_TRUE(e.Firma->Attendibile);
  EXPECT_FALSE(e.Cifrato);
  EXPECT_TRUE(e.Protetto());
  EXPECT_EQ(e.Eml, kMessaggio);
}

TEST(Smime, BareLineFeedsAreSignedInCrlfForm) {
  const auto& k = Chiavi();
  std::string lf = kMessaggio;
  for (size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
  const std::string firmato = WSmime::Proteggi(lf, &k.Mia, nullptr, nullptr);
  const WSmimeEsito e = WSmime::Apri(firmato, {}, std::nullopt, {k.Radice});
  ASSERT_TRUE(e.Firma);
  EXPECT_TRUE(e.Firma->Valida);
  EXPECT_EQ(e.Eml, kMessaggio);
}

TEST(Smime, SignedThenEncryptedOpensInTwoRounds) {
  const auto& k = Chiavi();
  const WCertificatiX509 destinatari = {k.Tua, k.Mia};
  const std::string protetto = WSmime::Proteggi(kMessaggio, &k.Mia, nullptr, &destinatari);
  EXPECT_NE(protetto.find("Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n"
                          "Content-Disposition: attachment; filename=\"smime.p7m\"\r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(protetto.find("questo"), std::string::npos);
  for (const auto* mio : {&k.Tua, &k.Mia}) {
    const WSmimeEsito e = WSmime::Apri(protetto, {*mio}, std::nullopt, {k.Radice});
    ASSERT_FALSE(e.Errore) << *e.Errore;
    EXPECT_TRUE(e.Cifrato);
    EXPECT_TRUE(e.Decifrato);
    EXPECT_TRUE(e.SenzaIntegrita);
    ASSERT_TRUE(e.Firma);
    EXPECT_TRUE(e.Firma->Valida);
    EXPECT_EQ(e.Eml, kMessaggio);
  }
  // Not for me: the message stays as received, with the reason.
  const WSmimeEsito no = WSmime::Apri(protetto, {k.Radice}, std::nullopt, {});
  EXPECT_TRUE(no.Cifrato);
  EXPECT_FALSE(no.Decifrato);
  EXPECT_EQ(no.Errore, "il messaggio non è cifrato per nessuno dei tuoi certificati");
  EXPECT_EQ(no.Eml, protetto);
}

TEST(Smime, NonAsciiHeadersBecomeQuestionMarks) {
  const auto& k = Chiavi();
  const std::string m = "Subject: caff\xc3\xa8\r\nContent-Type: text/plain\r\n\r\nx\r\n";
  const WCertificatiX509 destinatari = {k.Tua};
  const std::string p = WSmime::Proteggi(m, nullptr, nullptr, &destinatari);
  EXPECT_EQ(p.rfind("Subject: caff??\r\n", 0), 0u);
}

TEST(Smime, FiveLayersAreReported) {
  const auto& k = Chiavi();
  std::string m = kMessaggio;
  for (int i = 0; i < 5; ++i) m = WSmime::Proteggi(m, &k.Mia, nullptr, nullptr);
  const WSmimeEsito e = WSmime::Apri(m, {}, std::nullopt, {k.Radice});
  EXPECT_EQ(e.Errore, std::string(WSmime::kTroppiLivelli));
  EXPECT_TRUE(WSmime::Protetta(e.Eml));
  // Four layers open fully with no error.
  std::string q = kMessaggio;
  for (int i = 0; i < 4; ++i) q = WSmime::Proteggi(q, &k.Mia, nullptr, nullptr);
  const WSmimeEsito f = WSmime::Apri(q, {}, std::nullopt, {k.Radice});
  EXPECT_FALSE(f.Errore);
  EXPECT_EQ(f.Eml, kMessaggio);
}

TEST(Smime, OneChildSignedAndSignatureFirst) {
  const auto& k = Chiavi();
  const std::string solo =
      "Subject: s\r\nContent-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--\r\n";
  const WSmimeEsito e = WSmime::Apri(solo, {}, std::nullopt, {});
  EXPECT_FALSE(e.Protetto());
  EXPECT_EQ(e.Eml, solo);

  // Signature part first: found by its type.
  const std::string entita = "Content-Type: text/plain\r\n\r\nciao";
  const std::vector<uint8_t> dati(entita.begin(), entita.end());
  const WDerByte firma = WCms::Firma(dati, k.Mia, nullptr);
  const std::string m = "Subject: s\r\nContent-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; "
                        "boundary=b\r\n\r\n--b\r\nContent-Type: application/x-pkcs7-signature\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n" +
                        WSmime::Base64Righe(firma) + "\r\n--b\r\n" + entita + "\r\n--b--\r\n";
  // The signature part is found by its type wherever it stands, and its signer is known.
  const WSmimeEsito f = WSmime::Apri(m, {}, std::nullopt, {k.Radice});
  ASSERT_TRUE(f.Firma);
  ASSERT_TRUE(f.Firma->Certificato);
  EXPECT_EQ(*f.Firma->Certificato, k.Mia);
}

TEST(Smime, ProtettaTable) {
  const std::vector<std::pair<std::string, bool>> casi = {
      {"Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n\r\n", true},
      {"Content-Type: Application/X-PKCS7-MIME\r\n\r\n", true},
      {"Content-Type: multipart/signed; PROTOCOL=\"Application/PKCS7-Signature\"; boundary=x\r\n\r\n", true},
      {"Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=x\r\n\r\n", false},
      {"Content-Type: text/plain\r\n\r\n", false},
      {"Subject: nessun tipo\r\n\r\n", false},
  };
  for (const auto& [m, atteso] : casi) EXPECT_EQ(WSmime::Protetta(m), atteso) << m;
}

}  // namespace smime_test
