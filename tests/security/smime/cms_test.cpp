// CMS signed and enveloped data made and read here: signatures and their verdicts, chains judged
// against extra authorities, encryption to several recipients and the failures of decryption.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/smime/WCms.h"
#include "tests/security/smime/SmimeProva.h"

namespace cms_test {

using smimeprova::Crea;
using smimeprova::Opzioni;

std::vector<uint8_t> V(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct Pki {
  WCertificatoX509 Radice, Intermedia, Foglia, FogliaEc, Scaduta, Altra;
};

const Pki& CmsPki() {
  static const Pki p = [] {
    Pki k;
    Opzioni r;
    r.Nome = "Radice di prova";
    r.Autorita = true;
    r.Inizio = smimeprova::Adesso() - 1000 * 86400;
    k.Radice = Crea(r);
    Opzioni i;
    i.Nome = "Intermedia di prova";
    i.Autorita = true;
    i.Emittente = &k.Radice;
    k.Intermedia = Crea(i);
    Opzioni f;
    f.Nome = "Anna Rossi";
    f.Email = "anna@prova.it";
    f.Emittente = &k.Intermedia;
    k.Foglia = Crea(f);
    f.Chiave = "p256";
    f.Nome = "Anna EC";
    k.FogliaEc = Crea(f);
    Opzioni s;
    s.Nome = "Scaduta";
    s.Email = "scaduta@prova.it";
    s.Emittente = &k.Radice;
    s.Inizio = smimeprova::Adesso() - 400 * 86400;
    s.Fine = smimeprova::Adesso() - 30 * 86400;
    k.Scaduta = Crea(s);
    Opzioni a;
    a.Nome = "Bruno Bianchi";
    a.Email = "bruno@prova.it";
    a.Emittente = &k.Radice;
    k.Altra = Crea(a);
    return k;
  }();
  return p;
}

TEST(Cms, SignatureMadeHereVerifiesWithTheChainThroughTheMessage) {
  const Pki& p = CmsPki();
  const auto contenuto = V("Content-Type: text/plain\r\n\r\nciao\r\n");
  const WCertificatiX509 catena = {p.Intermedia, p.Radice};
  const int64_t quando = 1709209496;
  const WDerByte der = WCms::Firma(contenuto, p.Foglia, &catena, quando);
  EXPECT_EQ(WCms::Tipo(der), std::string(WCmsOid::SignedData));

  const WCmsVerifica v = WCms::Verifica(der, std::span<const uint8_t>(contenuto), std::nullopt, {p.Radice});
  EXPECT_TRUE(v.Firma.Valida) << v.Firma.Problema.value_or("");
  EXPECT_TRUE(v.Firma.Attendibile) << v.Firma.ProblemaCertificato.value_or("");
  ASSERT_TRUE(v.Firma.Certificato);
  EXPECT_EQ(*v.Firma.Certificato, p.Foglia);
  ASSERT_TRUE(v.Firma.Quando);
  EXPECT_EQ(v.Firma.Quando->UtcTicks(), WTempo::DaUnixSecondi(quando));
  EXPECT_TRUE(v.Firma.RevocaNonControllata);
  // The signer first, then the intermediate; the self-signed root is left out.
  ASSERT_EQ(v.Firma.CertificatiInclusi.size(), 2u);
  EXPECT_EQ(v.Firma.CertificatiInclusi[0], p.Foglia);
  EXPECT_EQ(v.Firma.CertificatiInclusi[1], p.Intermedia);
  EXPECT_EQ(v.Contenuto, contenuto);

  // Without the extra authority the chain is not trusted, and the signature is still valid.
  const WCmsVerifica senza = WCms::Verifica(der, std::span<const uint8_t>(contenuto), std::nullopt, {});
  EXPECT_TRUE(senza.Firma.Valida);
  EXPECT_FALSE(senza.Firma.Attendibile);
  EXPECT_EQ(senza.Firma.ProblemaCertificato, "certificato di un'autorità non riconosciuta");
}

TEST(Cms, EcdsaSignatureAndChangedContent) {
  const Pki& p = CmsPki();
  const auto contenuto = V("dati firmati");
  const WCertificatiX509 catena = {p.Intermedia};
  const WDerByte der = WCms::Firma(contenuto, p.FogliaEc, &catena);
  const auto ok = WCms::Verifica(der, std::span<const uint8_t>(contenuto), std::nullopt, {p.Radice});
  EXPECT_TRUE(ok.Firma.Valida);
  EXPECT_TRUE(ok.Firma.Attendibile);
  const auto cambiato = V("dati firmatI");
  const auto ko = WCms::Verifica(der, std::span<const uint8_t>(cambiato), std::nullopt, {p.Radice});
  EXPECT_FALSE(ko.Firma.Valida);
  EXPECT_EQ(ko.Firma.Problema, "il contenuto è stato modificato dopo la firma");
}

TEST(Cms, ChainVerdicts) {
  const Pki& p = CmsPki();
  const auto contenuto = V("x");
  struct Caso {
    const char* nome;
    const WCertificatoX509* firmatario;
    WCertificatiX509 catena, autorita;
    bool attendibile;
    std::optional<std::string> problema;
  };
  const std::vector<Caso> casi = {
      {"expired", &p.Scaduta, {}, {p.Radice}, false, "certificato scaduto o non ancora valido"},
      {"intermediate missing", &p.Foglia, {}, {p.Radice}, false, "certificato di un'autorità non riconosciuta"},
      {"self-signed leaf stored as authority", &p.Radice, {}, {p.Radice}, true, std::nullopt},
      {"other root", &p.Altra, {}, {p.Intermedia}, false, "certificato di un'autorità non riconosciuta"},
  };
  for (const auto& c : casi) {
    const WDerByte der = WCms::Firma(contenuto, *c.firmatario, &c.catena);
    const auto v = WCms::Verifica(der, std::span<const uint8_t>(contenuto), std::nullopt, c.autorita);
    EXPECT_TRUE(v.Firma.Valida) << c.nome;
    EXPECT_EQ(v.Firma.Attendibile, c.attendibile) << c.nome;
    EXPECT_EQ(v.Firma.ProblemaCertificato, c.problema) << c.nome;
  }
}

TEST(Cms, ChainIsJudgedAtTheGivenInstantNotAtTheSigningTime) {
  const Pki& p = CmsPki();
  const auto contenuto = V("x");
  // Signed "while it was valid": the signing time is the signer's claim and changes nothing.
  const int64_t mentreValido = smimeprova::Adesso() - 200 * 86400;
  const WDerByte der = WCms::Firma(contenuto, p.Scaduta, nullptr, mentreValido);
  const auto v = WCms::Verifica(der, std::span<const uint8_t>(contenuto), std::nullopt, {p.Radice});
  EXPECT_FALSE(v.Firma.Attendibile);
  EXPECT_EQ(v.Firma.ProblemaCertificato, "certificato scaduto o non ancora valido");
  // An instant chosen by the caller (the receipt time) is honoured.
  const auto allora = WCms::Verifica(der, std::span<const uint8_t>(contenuto),
                                     WTempo::DaUnixSecondi(mentreValido), {p.Radice});
  EXPECT_TRUE(allora.Firma.Attendibile);
}

TEST(Cms, OpaqueSignatureAndStructuralFailures) {
  const Pki& p = CmsPki();
  const auto contenuto = V("contenuto");
  const WDerByte der = WCms::Firma(contenuto, p.Foglia, nullptr);
  // Detached signature without content.
  EXPECT_THROW(
      {
        try {
          (void)WCms::Verifica(der, std::nullopt, std::nullopt, {});
        } catch (const WCmsException& e) {
          EXPECT_EQ(e.Messaggio(), "firma senza contenuto");
          throw;
        }
      },
      WCmsException);
  // Wrong type.
  const WDerByte env = WCms::Cifra(contenuto, {p.Foglia});
  try {
    (void)WCms::Verifica(env, std::span<const uint8_t>(contenuto), std::nullopt, {});
    FAIL();
  } catch (const WCmsException& e) {
    EXPECT_EQ(e.Messaggio(), "contenuto CMS di tipo 1.2.840.113549.1.7.3, atteso 1.2.840.113549.1.7.2");
  }
  // Garbage around the ContentInfo.
  try {
    (void)WCms::Verifica(V("\x30\x05\x06"), std::nullopt, std::nullopt, {});
    FAIL();
  } catch (const WCmsException& e) {
    EXPECT_EQ(e.Messaggio().rfind("struttura CMS non valida: ", 0), 0u) << e.Messaggio();
  }
  EXPECT_FALSE(WCms::Tipo(V("nonsense")));
}

TEST(Cms, EnvelopedDataForTwoRecipients) {
  const Pki& p = CmsPki();
  const auto contenuto = V("Content-Type: text/plain\r\n\r\nsegreto\r\n");
  // The same certificate twice gives one recipient info.
  const WDerByte der = WCms::Cifra(contenuto, {p.Foglia, p.Altra, p.Foglia});
  EXPECT_EQ(WCms::Tipo(der), std::string(WCmsOid::EnvelopedData));
  EXPECT_EQ(WCms::Decifra(der, {p.Foglia}), contenuto);
  EXPECT_EQ(WCms::Decifra(der, {p.Altra}), contenuto);
  {
    WDerLettore r = WCms::ApriContentInfo(der, WCmsOid::EnvelopedData);
    WDerLettore ed = r.Entra(WDerTag::Sequenza);
    ed.Salta();
    WDerLettore ri = ed.Entra(WDerTag::Insieme);
    int n = 0;
    while (!ri.Fine()) {
      ri.Salta();
      ++n;
    }
    EXPECT_EQ(n, 2);
  }
  // Certificates without private key do not take part.
  WCertificatiX509 soloPubblici;
  for (const auto& c : {p.Foglia, p.Altra}) soloPubblici.push_back(*WCertificatoX509::Carica(c.Der()));
  try {
    (void)WCms::Decifra(der, soloPubblici);
    FAIL();
  } catch (const WCmsException& e) {
    EXPECT_EQ(e.Messaggio(), "il messaggio non è cifrato per nessuno dei tuoi certificati");
  }
  EXPECT_THROW((void)WCms::Cifra(contenuto, {}), WCmsException);
  try {
    (void)WCms::Cifra(contenuto, {p.FogliaEc});
    FAIL();
  } catch (const WCmsException& e) {
    EXPECT_EQ(e.Messaggio(), "il certificato di anna@prova.it non ha una chiave RSA");
  }
}

TEST(Cms, EmptyContentIsOneBlockAndATamperedLastBlockIsCaught) {
  const Pki& p = CmsPki();
  const WDerByte vuoto = WCms::Cifra({}, {p.Foglia});
  EXPECT_TRUE(WCms::Decifra(vuoto, {p.Foglia}).empty());
  // The encrypted content is the last element: 16 octets, primitive [0].
  ASSERT_GT(vuoto.size(), 18u);
  EXPECT_EQ(vuoto[vuoto.size() - 18], 0x80);
  EXPECT_EQ(vuoto[vuoto.size() - 17], 16);

  // 20 octets: two blocks, padding 12. Flipping the last octet of the first block flips the last
  // plaintext octet, which breaks the padding for certain.
  const auto contenuto = V("01234567890123456789");
  WDerByte der = WCms::Cifra(contenuto, {p.Foglia});
  der[der.size() - 17] ^= 0xF0;
  try {
    (void)WCms::Decifra(der, {p.Foglia});
    FAIL();
  } catch (const WCmsException& e) {
    EXPECT_EQ(e.Messaggio(), "contenuto cifrato rovinato");
  }
}

// The signature made by WCms::Firma with the message-digest attribute taken out of its signed
// attributes (everything else copied as it stands).
WDerByte SenzaImpronta(const WDerByte& der) {
  WDerScrittore w;
  WDerLettore r(der);
  WDerLettore ci = r.Entra(WDerTag::Sequenza);
  w.Apri(WDerTag::Sequenza);
  w.Grezzo(ci.Grezzo());  // content type
  WDerLettore esplicito = ci.Entra(WDerTag::ContestoCostruito(0));
  w.Apri(WDerTag::ContestoCostruito(0));
  WDerLettore sd = esplicito.Entra(WDerTag::Sequenza);
  w.Apri(WDerTag::Sequenza);
  for (int i = 0; i < 4; ++i) w.Grezzo(sd.Grezzo());  // version, digests, content, certificates
  WDerLettore firmatari = sd.Entra(WDerTag::Insieme);
  w.Apri(WDerTag::Insieme);
  WDerLettore si = firmatari.Entra(WDerTag::Sequenza);
  w.Apri(WDerTag::Sequenza);
  for (int i = 0; i < 3; ++i) w.Grezzo(si.Grezzo());  // version, signer id, digest algorithm
  WDerLettore attributi = si.Entra(WDerTag::ContestoCostruito(0));
  w.Apri(WDerTag::ContestoCostruito(0));
  while (!attributi.Fine()) {
    const auto a = attributi.Grezzo();
    WDerLettore ar(a);
    WDerLettore seq = ar.Entra(WDerTag::Sequenza);
    if (seq.Oid() != WCmsOid::MessageDigest) w.Grezzo(a);
  }
  w.Chiudi();
  while (!si.Fine()) w.Grezzo(si.Grezzo());
  for (int i = 0; i < 5; ++i) w.Chiudi();
  return w.Finito();
}

TEST(Cms, SignedAttributesWithoutDigest) {
  const Pki& p = CmsPki();
  const auto contenuto = V("contenuto");
  const WDerByte der = SenzaImpronta(WCms::Firma(contenuto, p.Foglia, nullptr));
  const auto v = WCms::Verifica(der, std::span<const uint8_t>(contenuto), std::nullopt, {});
  EXPECT_FALSE(v.Firma.Valida);
  EXPECT_EQ(v.Firma.Problema, "manca l'impronta del contenuto");
  ASSERT_TRUE(v.Firma.Certificato);
  EXPECT_EQ(*v.Firma.Certificato, p.Foglia);
}

TEST(Cms, SharedRoutines) {
  EXPECT_EQ(WCms::Hash("1.3.14.3.2.26"), "SHA1");
  EXPECT_EQ(WCms::Hash("2.16.840.1.101.3.4.2.3"), "SHA512");
  try {
    (void)WCms::Hash("1.2.3");
    FAIL();
  } catch (const WCmsException& e) {
    EXPECT_EQ(e.Messaggio(), "impronta non gestita (1.2.3)");
  }
  EXPECT_EQ(WCms::SenzaZeri(std::vector<uint8_t>{0, 0, 5}), (WDerByte{5}));
  EXPECT_EQ(WCms::SenzaZeri(std::vector<uint8_t>{0, 0}), (WDerByte{0}));
  EXPECT_TRUE(WCms::SenzaZeri(std::vector<uint8_t>{}).empty());
  // PSS / OAEP parameters: empty SEQUENCE is SHA-1, [0] { SEQUENCE { sha256 } } is SHA-256.
  EXPECT_EQ(WCms::HashPss(std::nullopt), "SHA1");
  const std::vector<uint8_t> vuoti = {0x30, 0x00};
  EXPECT_EQ(WCms::Oaep(std::span<const uint8_t>(vuoti)), "SHA1");
  WDerScrittore w;
  w.Apri(WDerTag::Sequenza);
  w.Apri(WDerTag::ContestoCostruito(0));
  w.Apri(WDerTag::Sequenza);
  w.Oid(WCmsOid::Sha256);
  w.Chiudi();
  w.Chiudi();
  w.Chiudi();
  const WDerByte pss = w.Finito();
  EXPECT_EQ(WCms::HashPss(std::span<const uint8_t>(pss)), "SHA256");
}

TEST(Cms, SerialWithLeadingZeroMatches) {
  const Pki& p = CmsPki();
  const WDerByte emittente = p.Foglia.EmittenteDer();
  WDerByte seriale = p.Foglia.Seriale();
  WDerByte conZero = seriale;
  conZero.insert(conZero.begin(), 0);
  WDerScrittore w;
  w.Apri(WDerTag::Sequenza);
  w.Grezzo(emittente);
  w.Primitivo(WDerTag::Intero, conZero);
  w.Chiudi();
  const WDerByte ias = w.Finito();
  WDerLettore r(ias);
  const WCmsEmittenteSeriale es = WCms::EmittenteESeriale(r);
  EXPECT_TRUE(WCms::Uguale(p.Foglia, es.Emittente, es.Seriale));
  EXPECT_FALSE(WCms::Uguale(p.Altra, es.Emittente, es.Seriale));
  const auto ski = p.Foglia.Ski();
  ASSERT_TRUE(ski);
  EXPECT_EQ(WCms::CertificatoPerSki({p.Altra, p.Foglia}, *ski), p.Foglia);
}

}  // namespace cms_test
