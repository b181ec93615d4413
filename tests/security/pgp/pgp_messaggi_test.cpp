// Keys, signatures and messages made here: shapes, round trips and the refusals of hostile input.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <functional>

#include "foundation/base/WCasuale.h"
#include "security/pgp/WCurve25519.h"
#include "security/pgp/WPgp.h"
#include "security/pgp/WPgpChiave.h"
#include "security/pgp/WPgpCifra.h"
#include "security/pgp/WPgpFirma.h"

namespace {

// In hex this time is 65 92 00 80, the four octets that the tests below write or expect wherever a
// creation date is stored.
constexpr int64_t k2024 = 1704067200;  // 2024-01-01T00:00:00Z
constexpr int64_t kOra = 1780000000;   // a fixed "now" in 2026

// Runs f and returns the text of the WErrore it throws. If nothing is thrown the result is empty,
// so a test that expects a refusal text fails when the call succeeds. Exceptions not derived from
// WErrore pass through to the test framework.
std::string MessaggioErrMsg(const std::function<void()>& f) {
  try {
    f();
  } catch (const WErrore& e) {
    return e.Messaggio();
  }
  return "";
}

std::shared_ptr<WPgpChiave> Nuova(const std::string& nome, int64_t t = k2024) {
  return WPgpChiave::Crea(nome, nome + "@prova.it", "", t);
}

// Exports and reads back instead of stripping the key in memory, so the result is a separate
// object. Compare it with the original by fingerprint, not by pointer. If nothing is read back,
// at(0) throws.
std::shared_ptr<WPgpChiave> Pubblica(const WPgpChiave& k) {
  auto v = WPgpChiave::Leggi(PgpByte(k.EsportaPubblica()));
  return v.at(0);
}

// Serialises the packets in the order given. The tests take a message apart, alter or reorder
// single packets and join them again here.
WPgpByte Unisci(const std::vector<WPgpPacchetto>& p) {
  WPgpByte out;
  for (const auto& x : p) WPgpFlusso::ScriviIn(out, x.Tag, x.Corpo);
  return out;
}

// Builds the body of a session key packet: version octet 3, the key id as eight octets with the
// highest first, the algorithm, then the encrypted fields. The fields therefore start at octet 10.
// The id is a separate parameter and is not checked against the material.
WPgpByte Pkesk(const WPgpChiaveMateriale& m, const WPgpByte& sessione, uint64_t id) {
  WPgpByte c{3};
  for (int i = 7; i >= 0; --i) c.push_back(static_cast<uint8_t>(id >> (8 * i)));
  c.push_back(static_cast<uint8_t>(m.Algoritmo));
  const WPgpByte f = m.CifraSessione(9, sessione);
  c.insert(c.end(), f.begin(), f.end());
  return c;
}

// The six octets before the text are the format letter 'b', an empty file name (length 0) and a
// zero date of four octets.
WPgpByte Letterale(std::string_view testo) {
  WPgpByte c{'b', 0, 0, 0, 0, 0};
  c.insert(c.end(), testo.begin(), testo.end());
  return WPgpFlusso::Scrivi(WPgpTag::Letterale, c);
}

// A signature over raw data with a chosen hash (the engine itself always writes SHA-256).
WPgpByte FirmaConHash(uint8_t hash, uint8_t tipo, const WPgpChiaveMateriale& m, const WPgpFirma::DatiDaHashare& d,
                      uint32_t t) {
  WPgpFirma f;
  f.Tipo = tipo;
  f.Algoritmo = static_cast<uint8_t>(m.Algoritmo);
  f.Hash = hash;
  // Each subpacket starts with a length that counts its type octet too: 5 is the type plus a
  // four-octet time, and 22 is the type, the key version 4 and a 20-octet fingerprint. The area is
  // 6 + 23 = 29 octets, so its size fits the low octet written below.
  f.Hashati = {5, 2};
  WPgpFlusso::ScriviU32(f.Hashati, t);
  f.Hashati.insert(f.Hashati.end(), {22, 33, 4});
  f.Hashati.insert(f.Hashati.end(), m.Impronta.begin(), m.Impronta.end());
  // The fields above must be filled in first, because a version 4 signature hashes its own type,
  // algorithms and hashed area along with the data.
  const WPgpByte dig = f.Impronta(d);
  WPgpByte c{4, tipo, f.Algoritmo, hash, 0, static_cast<uint8_t>(f.Hashati.size())};
  c.insert(c.end(), f.Hashati.begin(), f.Hashati.end());
  // The two zeros are the length of an empty unhashed area. The first two digest octets follow as
  // the quick check, and then the signature numbers as MPIs.
  c.insert(c.end(), {0, 0, dig[0], dig[1]});
  for (const auto& v : m.FirmaImpronta(hash, dig)) WPgpFlusso::ScriviMpi(c, v);
  return c;
}

// Checks a new key from outside: trimmed identity, lower-cased address, a signing primary and one
// encryption subkey, the public copy, and the effect of a validity.
TEST(PgpChiave, CreatedKeyShape) {
  const auto k = WPgpChiave::Crea("  Mario Rossi ", " Mario@Esempio.IT ", "", k2024);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Identita, std::vector<std::string>{"Mario Rossi <Mario@Esempio.IT>"});
  EXPECT_EQ(k->Email(), std::vector<std::string>{"mario@esempio.it"});
  EXPECT_EQ(k->Primaria->Algoritmo, WPgpAlgoritmo::EdDsa);
  // The primary's usage bits 0x03 and the subkey's 0x0C below do not overlap, so encryption has to
  // select the subkey and signing the primary.
  EXPECT_EQ(k->UsiDi(*k->Primaria), 0x03);
  ASSERT_EQ(k->Sottochiavi.size(), 1u);
  EXPECT_EQ(k->Sottochiavi[0]->Algoritmo, WPgpAlgoritmo::Ecdh);
  EXPECT_EQ(k->UsiDi(*k->Sottochiavi[0]), 0x0C);
  EXPECT_FALSE(k->Scadenza);
  // Both selections are compared as shared pointers: they must return the key's own objects, not
  // copies.
  EXPECT_EQ(k->PerCifrare(kOra), k->Sottochiavi[0]);
  EXPECT_EQ(k->PerFirmare(kOra), k->Primaria);
  EXPECT_TRUE(k->Segreta());
  // The stored ECDH secret is the clamped scalar reversed: its last octet has the low bits clear.
  EXPECT_EQ(k->Sottochiavi[0]->Valori->at(0).back() & 7, 0);
  // The id is the last eight octets of the 20-octet fingerprint, octets 12 to 19, read with the
  // highest first.
  EXPECT_EQ(k->Primaria->Id(), [&] {
    uint64_t v = 0;
    for (size_t i = 12; i < 20; ++i) v = (v << 8) | k->Primaria->Impronta[i];
    return v;
  }());
  const auto p = Pubblica(*k);
  EXPECT_FALSE(p->Segreta());
  EXPECT_EQ(p->ImprontaEsadecimale(), k->ImprontaEsadecimale());
  // The public copy holds other objects, so the fingerprints are compared here instead of the
  // pointers.
  EXPECT_EQ(p->PerCifrare(kOra)->Impronta, k->Sottochiavi[0]->Impronta);
  // Without the secret part there is nothing to sign with, so the selection returns null although
  // the key has not expired.
  EXPECT_FALSE(p->PerFirmare(kOra));
  // With a validity: usable before the expiry only.
  const auto s = WPgpChiave::Crea("", "a@b.it", "", k2024, 86400);
  EXPECT_EQ(s->Identita, std::vector<std::string>{"<a@b.it>"});
  ASSERT_TRUE(s->Scadenza);
  EXPECT_EQ(*s->Scadenza, k2024 + 86400);
  EXPECT_TRUE(s->PerCifrare(k2024 + 100));
  // The expiry second itself already counts as expired: creation plus 86400 is refused, creation
  // plus 100 is accepted.
  EXPECT_FALSE(s->PerCifrare(k2024 + 86400));
  EXPECT_FALSE(s->PerFirmare(k2024 + 90000));
}

TEST(PgpChiave, AddressOfAUserId) {
  EXPECT_EQ(WPgpChiave::EmailDi("Nome <Mix@Case.IT>"), "mix@case.it");
  EXPECT_EQ(WPgpChiave::EmailDi(" solo@indirizzo.it "), "solo@indirizzo.it");
  EXPECT_EQ(WPgpChiave::EmailDi("Solo Nome"), "");
  // Both brackets are present but in the wrong order, which must give an empty address and not a
  // bad substring.
  EXPECT_EQ(WPgpChiave::EmailDi("a > b < c"), "");
}

// The key is created at the first call and shared by the tests that use it. They work on copies
// read back from its export, so unlocking a copy does not change the shared object.
const std::shared_ptr<WPgpChiave>& ChiaveProtetta() {
  // One protected key for the program: its S2K runs 65 million octets through SHA-256.
  static const auto k = WPgpChiave::Crea("Protetta", "protetta@prova.it", "giusta", k2024);
  return k;
}

TEST(PgpChiave, ProtectedKeyUnlocksOnlyWithItsPassphrase) {
  const auto letta = WPgpChiave::Leggi(PgpByte(ChiaveProtetta()->EsportaSegreta())).at(0);
  EXPECT_TRUE(letta->Segreta());
  EXPECT_FALSE(letta->Primaria->Sbloccata());
  EXPECT_EQ(letta->Primaria->UsoS2k, 254);
  // The iterated S2K count comes from one coded octet as (16 + low four bits) << (high four bits +
  // 6). With all bits set this is 31 << 21 = 65011712.
  EXPECT_EQ(letta->Primaria->ConteggioS2k, 65011712);
  // Protecting the key again needs the clear secret, so a copy that is still locked is refused
  // before any new protection is made.
  EXPECT_EQ(MessaggioErrMsg([&] { (void)letta->EsportaSegretaCon("nuova"); }), "chiave bloccata: serve la passphrase attuale");
  EXPECT_FALSE(letta->Sblocca("sbagliata"));
  EXPECT_FALSE(letta->Primaria->Sbloccata());
  EXPECT_TRUE(letta->Sblocca("giusta"));
  // Once unlocked, the call succeeds whatever the passphrase. A true result therefore does not
  // prove that this passphrase is the right one.
  EXPECT_TRUE(letta->Sblocca("qualsiasi"));  // already unlocked
  // Re-protected without a pass phrase: clear and readable as it is.
  const auto chiara = WPgpChiave::Leggi(PgpByte(letta->EsportaSegretaCon(""))).at(0);
  EXPECT_TRUE(chiara->Primaria->Sbloccata());
  EXPECT_EQ(*chiara->Primaria->Valori, *letta->Primaria->Valori);
}

// Secret key bodies protected in the other ways OpenPGP allows.
TEST(PgpChiave, SecretKeyProtectionForms) {
  // One clear key supplies the secret for all the cases. Each case wraps the same secret by hand
  // in a different way, and the reader has to recover it.
  const auto m = WPgpChiaveMateriale::Nuova(WPgpAlgoritmo::EdDsa, k2024);
  WPgpByte valori;
  WPgpFlusso::ScriviMpi(valori, m->Valori->at(0));
  const struct {
    uint8_t uso, cifrario, tipo, hash, conteggio;
  } casi[] = {
      {254, 9, 3, 10, 96}, {254, 7, 1, 2, 0}, {255, 2, 1, 10, 0}, {255, 8, 0, 8, 0}, {254, 2, 3, 9, 0},
  };
  for (const auto& c : casi) {
    // Packs the case into one number for the failure message: cipher 9, S2K type 3 and hash 10
    // give 9310.
    SCOPED_TRACE(int(c.cifrario) * 1000 + c.tipo * 100 + c.hash);
    WPgpByte corpo = m->CorpoPubblico;
    corpo.insert(corpo.end(), {c.uso, c.cifrario, c.tipo, c.hash});
    const WPgpByte sale(8, 0x11);
    // The fields present depend on the S2K type: type 0 has no salt, type 1 has a salt, and type 3
    // has a salt and a coded count. A field too many or too few would shift the IV and all that
    // follows.
    if (c.tipo != 0) corpo.insert(corpo.end(), sale.begin(), sale.end());
    if (c.tipo == 3) corpo.push_back(c.conteggio);
    // The IV is one cipher block long, so its size changes with the cipher of the case.
    const WPgpByte iv(WPgpCifra::Blocco(c.cifrario), 0x22);
    corpo.insert(corpo.end(), iv.begin(), iv.end());
    WPgpByte chiaro = valori;
    // Usage 254 protects the secret with a 20-octet digest, usage 255 with a 16-bit sum of its
    // octets. Either check is appended before encryption, since it is how a wrong passphrase is
    // noticed.
    if (c.uso == 254) {
      const WPgpByte h = WPgpCifra::Digest(2, valori);
      chiaro.insert(chiaro.end(), h.begin(), h.end());
    } else {
      uint32_t s = 0;
      for (uint8_t b : valori) s += b;
      chiaro.insert(chiaro.end(), {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)});
    }
    // The coded count is expanded for type 3 only: 96 has high bits 6 and low bits 0, so 16 << 12
    // = 65536 octets are hashed.
    const WPgpByte k = WPgpCifra::S2k(c.tipo, c.hash, sale, c.tipo == 3 ? WPgpCifra::Conteggio(c.conteggio) : 0,
                                      "parola", WPgpCifra::LunghezzaChiave(c.cifrario));
    const WPgpByte cif = WPgpCifra::CfbCifra(c.cifrario, k, iv, chiaro);
    corpo.insert(corpo.end(), cif.begin(), cif.end());
    auto a = WPgpChiaveMateriale::Leggi(corpo, true);
    // The wrong passphrase differs only in the case of one letter. The failed attempt must leave
    // the material locked and still able to accept the right passphrase afterwards.
    EXPECT_FALSE(a->Sblocca("Parola"));
    EXPECT_FALSE(a->Sbloccata());
    EXPECT_TRUE(a->Sblocca("parola"));
    // The secret travels as a number: a leading zero byte (one key in 256) is not written.
    ASSERT_EQ(a->Valori->size(), 1u);
    EXPECT_EQ(WPgpFlusso::Lungo(a->Valori->at(0), 32), m->Valori->at(0));
  }
  // A stub without secret (S2K type 101), and clear data with a wrong sum.
  WPgpByte stub = m->CorpoPubblico;
  // The body ends with the S2K specifier: no IV and no ciphertext follow. Reading must succeed
  // without a secret, and unlocking must then report failure.
  stub.insert(stub.end(), {254, 9, 101, 2, 'G', 'N', 'U', 1});
  auto s = WPgpChiaveMateriale::Leggi(stub, true);
  EXPECT_FALSE(s->HaSegreto);
  EXPECT_FALSE(s->Sblocca("x"));
  // An empty passphrase writes the secret in clear with its sum at the end, so the flipped octet
  // belongs to the sum. Clear data is checked while reading, which is why Leggi itself refuses it.
  WPgpByte rotta = m->CorpoSegreto("");
  rotta.back() ^= 1;
  EXPECT_EQ(MessaggioErrMsg([&] { (void)WPgpChiaveMateriale::Leggi(rotta, true); }), "passphrase errata");
}

TEST(PgpChiave, PacketRefusals) {
  // The body starts with the version and four octets of creation time. The sixth octet is the
  // algorithm, which the next check sets to 20.
  EXPECT_EQ(MessaggioErrMsg([] { (void)WPgpChiaveMateriale::Leggi(WPgpByte{3, 0, 0, 0, 0, 1}, false); }),
            "chiave OpenPGP versione 3 non gestita");
  EXPECT_EQ(MessaggioErrMsg([] { (void)WPgpChiaveMateriale::Leggi(WPgpByte{4, 0, 0, 0, 0, 20}, false); }),
            "algoritmo di chiave non gestito (20)");
  // RSA moduli above 16384 bits are refused; the key reader skips such a key and goes on.
  WPgpByte rsa{4, 0, 0, 0, 0, 1};
  // 2049 octets of 0xFF make 16392 significant bits, the first whole-octet size above the limit of
  // 16384.
  WPgpByte n(2049, 0xFF);
  WPgpFlusso::ScriviMpi(rsa, n);
  WPgpFlusso::ScriviMpi(rsa, WPgpByte{1, 0, 1});
  EXPECT_EQ(MessaggioErrMsg([&] { (void)WPgpChiaveMateriale::Leggi(rsa, false); }), "chiave RSA oltre 16384 bit non gestita");
  const auto buona = Nuova("dopo");
  WPgpByte dati = WPgpFlusso::Scrivi(WPgpTag::ChiavePubblica, rsa);
  const WPgpByte resto = PgpByte(buona->EsportaPubblica());
  // The export is armoured text while the RSA packet is binary, so the armour is removed before
  // joining. The refused key comes first: the good one is found only if the reader goes on after
  // it.
  const auto b = WPgpArmatura::Decodifica(PgpTesto(resto)).Dati;
  dati.insert(dati.end(), b.begin(), b.end());
  const auto lette = WPgpChiave::Leggi(dati);
  ASSERT_EQ(lette.size(), 1u);
  EXPECT_EQ(lette[0]->ImprontaEsadecimale(), buona->ImprontaEsadecimale());
}

TEST(PgpChiave, ArmourWithTwoBlocksAndBrokenSecondBlock) {
  const auto a = Nuova("uno"), b = Nuova("due");
  const std::string due = a->EsportaPubblica() + "\r\n" + b->EsportaPubblica();
  EXPECT_EQ(WPgpChiave::Leggi(PgpByte(due)).size(), 2u);
  // Cuts the text at the last END line, so the first block stays whole. Reading must still throw
  // as a whole and not return the first key alone.
  const std::string rotta = due.substr(0, due.rfind("-----END"));
  EXPECT_THROW((void)WPgpChiave::Leggi(PgpByte(rotta)), WPgpException);
  EXPECT_EQ(MessaggioErrMsg([&] { (void)WPgpChiave::Leggi(PgpByte("\n" + due)); }), "pacchetto OpenPGP non valido");
}

// A key with an extra Ed25519 signing subkey, bound with or without its back-signature.
std::shared_ptr<WPgpChiave> ConSottochiaveFirma(const WPgpChiave& base, bool retro,
                                               std::shared_ptr<WPgpChiaveMateriale>& sotto) {
  // The new subkey is handed back through the reference parameter because the caller needs its
  // secret to sign, while the key returned holds public parts only.
  sotto = WPgpChiaveMateriale::Nuova(WPgpAlgoritmo::EdDsa, k2024 + 10);
  std::vector<std::pair<uint8_t, WPgpByte>> non;
  // The back-signature is made by the subkey over the same primary and subkey data as the binding,
  // showing that the subkey's holder accepts the link. It travels embedded in the binding
  // signature as subpacket 32.
  if (retro)
    non.emplace_back(32, WPgpFirma::Crea(0x19, *sotto, WPgpFirma::DatiSottochiave(*base.Primaria, *sotto), k2024 + 10));
  // The binding is signed by the primary and carries usage 0x02 in subpacket 27, so in both
  // variants the subkey claims to be for signing. The variants differ in the back-signature alone.
  const WPgpByte leg = WPgpFirma::Crea(0x18, *base.Primaria, WPgpFirma::DatiSottochiave(*base.Primaria, *sotto),
                                       k2024 + 10, {{27, {0x02}}}, non);
  auto p = base.Pacchetti;
  p.push_back({WPgpTag::SottochiavePubblica, sotto->CorpoPubblico});
  p.push_back({WPgpTag::Firma, leg});
  // Turns the base key's secret packets into public ones. The primary is replaced whole, while the
  // subkeys change only their tag here and still carry secret bodies.
  for (auto& x : p) {
    if (x.Tag == WPgpTag::ChiaveSegreta) {
      x = {WPgpTag::ChiavePubblica, base.Primaria->CorpoPubblico};
    } else if (x.Tag == WPgpTag::SottochiaveSegreta) {
      x.Tag = WPgpTag::SottochiavePubblica;
    }
  }
  // Cuts the old subkey bodies down to their public part. The new subkey is left out because its
  // body is already public and could not be read as a secret one.
  for (auto& x : p)
    if (x.Tag == WPgpTag::SottochiavePubblica && x.Corpo != sotto->CorpoPubblico)
      x.Corpo = WPgpChiaveMateriale::Leggi(x.Corpo, true)->CorpoPubblico;
  return WPgpChiave::Leggi(Unisci(p)).at(0);
}

TEST(PgpFirma, SigningSubkeyNeedsItsBackSignature) {
  const auto base = Nuova("base");
  const WPgpByte dati = PgpByte("documento");
  for (bool retro : {true, false}) {
    SCOPED_TRACE(retro);
    std::shared_ptr<WPgpChiaveMateriale> sotto;
    const auto k = ConSottochiaveFirma(*base, retro, sotto);
    ASSERT_EQ(k->Sottochiavi.size(), 2u);
    const WPgpByte f = WPgpFirma::Crea(0x00, *sotto, WPgpFirma::DatiGrezzi(dati), k2024 + 20);
    const auto v = WPgp::Verifica(dati, f, {k});
    // The signer's key is reported in both variants. Finding the key and accepting its signature
    // are separate results, so callers must look at Valida.
    EXPECT_EQ(v.Chiave, k);
    EXPECT_EQ(v.Valida, retro) << v.Problema.value_or("");
    if (!retro) {
      EXPECT_EQ(v.Problema, "la sottochiave del firmatario non è abilitata a firmare");
    }
  }
}

TEST(PgpFirma, ReadCreatedSignature) {
  const auto k = Nuova("firmatario");
  const WPgpByte dati = PgpByte("riga\n");
  const WPgpByte pkt = WPgp::FirmaStaccata(dati, *k, k2024);
  const auto p = WPgpFlusso::Leggi(pkt);
  ASSERT_EQ(p.size(), 1u);
  // The detached signature is a framed packet, while this reader takes the bare body, so the
  // packet layer has to be removed first.
  const WPgpFirma f = WPgpFirma::Leggi(p[0].Corpo);
  EXPECT_EQ(f.Creata, static_cast<uint32_t>(k2024));
  EXPECT_EQ(f.ImprontaEmittente, k->Primaria->Impronta);
  EXPECT_EQ(f.IdEmittente, k->Primaria->Id());
  EXPECT_EQ(f.Hash, 8);
  EXPECT_EQ(f.Valori.size(), 2u);
  EXPECT_TRUE(f.Verifica(*Pubblica(*k)->Primaria, WPgpFirma::DatiGrezzi(dati)));
  // Type 0x00 does not canonicalise: CR LF content does not verify.
  EXPECT_FALSE(WPgp::Verifica(WPgp::Canonico(dati), pkt, {k}).Valida);
  // A wrong quick-check octet is rejected before any public-key work.
  WPgpFirma g = f;
  g.Controllo[0] ^= 1;
  EXPECT_FALSE(g.Verifica(*k->Primaria, WPgpFirma::DatiGrezzi(dati)));
  EXPECT_EQ(MessaggioErrMsg([] { (void)WPgpFirma::Leggi(WPgpByte{3, 0, 0}); }), "firma OpenPGP versione 3 non gestita");
}

TEST(PgpFirma, VerdictsOfDocumentSignatures) {
  const auto k = Nuova("verdetti");
  const auto altra = Nuova("altra");
  const WPgpByte dati = PgpByte("riga uno\nriga due\n");
  // SHA-1 data signatures are reported as not valid.
  const WPgpByte sha1 = FirmaConHash(2, 0x00, *k->Primaria, WPgpFirma::DatiGrezzi(dati), k2024);
  auto v = WPgp::Verifica(dati, sha1, {k});
  EXPECT_FALSE(v.Valida);
  EXPECT_EQ(v.Problema, "firma con SHA-1, un algoritmo non più sicuro: non è considerata valida");
  // A text signature is checked over CR LF line ends.
  const WPgpByte testo = FirmaConHash(8, 0x01, *k->Primaria, WPgpFirma::DatiGrezzi(WPgp::Canonico(dati)), k2024);
  // The signer's key is second in the list, so the search has to pass over a key that does not
  // match.
  v = WPgp::Verifica(dati, testo, {altra, k});
  EXPECT_TRUE(v.Valida) << v.Problema.value_or("");
  EXPECT_EQ(v.Quando, k2024);
  EXPECT_EQ(v.IdEmittente, k->Primaria->Id());
  v = WPgp::Verifica(dati, testo, {altra});
  EXPECT_EQ(v.Problema, "chiave del firmatario sconosciuta");
  EXPECT_FALSE(v.Chiave);
  // A well-framed signature packet whose body is the version octet alone. Framing succeeds and the
  // signature reader fails, so only the start of the message is compared.
  v = WPgp::Verifica(dati, WPgpByte{0xC2, 1, 4}, {k});
  EXPECT_FALSE(v.Valida);
  EXPECT_EQ(v.Problema->rfind("firma illeggibile: ", 0), 0u);
  const WPgpByte tipo = FirmaConHash(8, 0x02, *k->Primaria, WPgpFirma::DatiGrezzi(dati), k2024);
  EXPECT_EQ(WPgp::Verifica(dati, tipo, {k}).Problema, "tipo di firma inatteso");
  // Cleartext: trailing blanks do not count.
  const WPgpByte ct = FirmaConHash(8, 0x01, *k->Primaria, WPgpFirma::DatiGrezzi(PgpByte("a\r\nb")), k2024);
  // Removing the blanks and the tab before the line end and turning LF into CR LF gives "a\r\nb",
  // the text signed above.
  EXPECT_TRUE(WPgp::VerificaInChiaro("a  \t\nb", ct, {k}).Valida);
}

TEST(PgpFirma, Sha1SelfSignaturesCountOnlyBeforeTheCutoff) {
  const auto m = WPgpChiaveMateriale::Nuova(WPgpAlgoritmo::EdDsa, k2024);
  const WPgpByte uid = PgpByte("Vecchia <v@prova.it>");
  // Tests both sides of the limit: one second before it the self-signature counts, at the limit
  // itself it does not. In the second case the key is still read but has no identity.
  for (const int64_t t : {WPgpChiave::kLimiteSha1 - 1, WPgpChiave::kLimiteSha1}) {
    const WPgpByte cert = FirmaConHash(2, 0x13, *m, WPgpFirma::DatiIdentita(*m, uid), static_cast<uint32_t>(t));
    WPgpByte d = WPgpFlusso::Scrivi(WPgpTag::ChiavePubblica, m->CorpoPubblico);
    WPgpFlusso::ScriviIn(d, WPgpTag::IdUtente, uid);
    WPgpFlusso::ScriviIn(d, WPgpTag::Firma, cert);
    const auto k = WPgpChiave::Leggi(d).at(0);
    EXPECT_EQ(k->Identita.size(), t < WPgpChiave::kLimiteSha1 ? 1u : 0u);
  }
}

TEST(PgpMessaggio, SignedEncryptionRoundTrip) {
  const auto dest = Nuova("destinatario"), mitt = Nuova("mittente");
  const WPgpByte dati = PgpByte("contenuto cifrato e firmato");
  const WPgpByte m = WPgp::Cifra(dati, {Pubblica(*dest), Pubblica(*dest)}, mitt, k2024);
  const auto p = WPgpFlusso::Leggi(m);
  ASSERT_EQ(p.size(), 2u);  // the same recipient twice: one PKESK
  EXPECT_EQ(p[0].Tag, WPgpTag::Pkesk);
  EXPECT_EQ(p[1].Tag, WPgpTag::Seipd);
  // Inside: prefix with its repeated octets, one-pass signature, literal data dated 2024-01-01.
  const WPgpSessione s = dest->Sottochiavi[0]->DecifraSessione(std::span<const uint8_t>(p[0].Corpo).subspan(10));
  EXPECT_EQ(s.Cifrario, 9);
  // The leading octet of the data packet is its version and is not encrypted. The zero IV is
  // harmless to the layout because a random block opens the plaintext.
  const WPgpByte chiaro = WPgpCifra::CfbDecifra(9, s.Chiave, WPgpByte(16, 0), std::span<const uint8_t>(p[1].Corpo).subspan(1));
  EXPECT_EQ(chiaro[14], chiaro[16]);
  EXPECT_EQ(chiaro[15], chiaro[17]);
  // Skips the prefix of 16 random and 2 repeated octets, and leaves out the last 22: the integrity
  // packet, made of a two-octet header and a 20-octet SHA-1.
  const auto interni = WPgpFlusso::Leggi(std::span<const uint8_t>(chiaro).subspan(18, chiaro.size() - 18 - 22));
  ASSERT_EQ(interni.size(), 3u);
  EXPECT_EQ(interni[0].Tag, WPgpTag::UnPassaggio);
  EXPECT_EQ(interni[1].Tag, WPgpTag::Letterale);
  EXPECT_EQ(WPgpByte(interni[1].Corpo.begin(), interni[1].Corpo.begin() + 6), (WPgpByte{'b', 0, 0x65, 0x92, 0x00, 0x80}));
  EXPECT_EQ(interni[2].Tag, WPgpTag::Firma);
  const WPgpEsito e = WPgp::Apri(m, {dest}, {Pubblica(*mitt)});
  ASSERT_FALSE(e.Errore) << *e.Errore;
  EXPECT_TRUE(e.Cifrato);
  EXPECT_TRUE(e.Decifrato);
  EXPECT_EQ(e.Dati, dati);
  ASSERT_TRUE(e.Firma);
  EXPECT_TRUE(e.Firma->Valida);
  EXPECT_EQ(e.Firma->Quando, k2024);
  // An unknown signer still opens.
  const WPgpEsito u = WPgp::Apri(m, {dest}, {});
  EXPECT_TRUE(u.Decifrato);
  EXPECT_EQ(u.Firma->Problema, "chiave del firmatario sconosciuta");
  // Expired encryption subkey: the "la chiave di" refusal.
  const auto scade = WPgpChiave::Crea("", "scade@prova.it", "", k2024, 10);
  EXPECT_EQ(MessaggioErrMsg([&] { (void)WPgp::Cifra(dati, {scade}, nullptr, k2024 + 20); }),
            "la chiave di scade@prova.it non può cifrare (scaduta o revocata?)");
  // The sender is passed as a public copy, so there is no secret to sign with. The call must fail
  // and not send the message unsigned.
  EXPECT_EQ(MessaggioErrMsg([&] { (void)WPgp::Cifra(dati, {dest}, Pubblica(*mitt), k2024); }), "la chiave non può firmare");
  // No recipients: the SEIPD packet alone.
  EXPECT_EQ(WPgpFlusso::Leggi(WPgp::Cifra(dati, {}, nullptr, k2024)).size(), 1u);
}

// A message encrypted for `k`: the PKESK and SEIPD packets.
std::vector<WPgpPacchetto> PerChiave(const std::shared_ptr<WPgpChiave>& k, std::string_view testo,
                                     const std::shared_ptr<WPgpChiave>& firma = nullptr) {
  return WPgpFlusso::Leggi(WPgp::Cifra(PgpByte(testo), {k}, firma, k2024));
}

std::string Errore(const WPgpEsito& e) { return e.Errore.value_or("(nessun errore)"); }

TEST(PgpMessaggio, RefusalsOfEncryptedInput) {
  const auto k = Nuova("negativi"), altra = Nuova("estranea");
  const auto base = PerChiave(k, "segreto");
  // Four cases below expect this same text. The answer thus does not reveal whether the session
  // key or the integrity check failed.
  const std::string uniforme(WPgp::kNonDecifrabile);
  // The message is a function, so it is built only when its case runs. The lambdas capture the
  // keys and packets by reference but change only their own copy of the packets, which keeps the
  // cases independent.
  const struct Caso {
    const char* nome;
    std::function<WPgpByte()> messaggio;
    WPgpChiavi mie;
    std::string atteso;
  } casi[] = {
      {"SED without integrity", [&] { return Unisci({base[0], {WPgpTag::Sed, WPgpByte(40, 7)}}); }, {k},
       "messaggio cifrato senza protezione dell'integrità: non si apre"},
      {"MDC octet flipped",
       [&] {
         auto p = base;
         // The last octet belongs to the encrypted integrity hash, so the content decrypts
         // unchanged and only the comparison fails.
         p[1].Corpo.back() ^= 1;
         return Unisci(p);
       },
       {k}, uniforme},
      {"ciphertext octet flipped",
       [&] {
         auto p = base;
         // Octet 30 is past the version octet and the 18-octet prefix, 11 octets into the
         // encrypted packets. The damage is in the content, not in the prefix or the hash.
         p[1].Corpo[30] ^= 0x40;
         return Unisci(p);
       },
       {k}, uniforme},
      {"wrong session key",
       [&] {
         auto p = base;
         WPgpByte diversa(32);
         WCasuale::Riempi(diversa.data(), diversa.size());
         // A random key is properly encrypted for the right subkey, so this step succeeds and the
         // mistake shows up only when the data is decrypted.
         p[0].Corpo = Pkesk(*k->Sottochiavi[0], diversa, k->Sottochiavi[0]->Id());
         return Unisci(p);
       },
       {k}, uniforme},
      {"session key that does not decrypt",
       [&] {
         auto p = base;
         // The third octet from the end lies inside the wrapped session key, so here the
         // unwrapping itself fails.
         p[0].Corpo[p[0].Corpo.size() - 3] ^= 1;
         return Unisci(p);
       },
       {k}, uniforme},
      {"not for us", [&] { return Unisci(base); }, {altra}, "il messaggio non è cifrato per nessuna delle tue chiavi"},
      {"locked key", [&] { return Unisci(PerChiave(ChiaveProtetta(), "x")); },
       {WPgpChiave::Leggi(PgpByte(ChiaveProtetta()->EsportaSegreta())).at(0)},
       "la tua chiave è bloccata (serve la passphrase)"},
      {"passphrase only",
       [&] { return Unisci({{WPgpTag::Skesk, WPgpByte{4, 9, 3, 8, 1, 2, 3, 4, 5, 6, 7, 8, 96}}, base[1]}); },
       {k}, "il messaggio non è cifrato per nessuna delle tue chiavi"},
      {"no data packet", [&] { return Unisci({base[0]}); }, {k}, "messaggio cifrato senza dati"},
      {"SEIPD version 2",
       [&] {
         auto p = base;
         p[1].Corpo[0] = 2;
         return Unisci(p);
       },
       {k}, "SEIPD versione 2 non gestita"},
      {"AEAD EAX", [&] { return Unisci({base[0], {WPgpTag::Aead, WPgpByte(60, 1)}}); }, {k},
       "messaggio cifrato con AEAD EAX: non gestito"},
      {"AEAD too short", [&] { return Unisci({base[0], {WPgpTag::Aead, WPgpByte{1, 9, 2, 0, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 0, 0}}}); },
       {k}, "messaggio cifrato troncato"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const WPgpEsito e = WPgp::Apri(c.messaggio(), c.mie, {});
    EXPECT_EQ(Errore(e), c.atteso);
    // A refused message is still reported as encrypted, but its data must be empty: plaintext that
    // failed the check must not reach the caller.
    EXPECT_TRUE(e.Cifrato);
    EXPECT_FALSE(e.Decifrato);
    EXPECT_TRUE(e.Dati.empty());
  }
}

TEST(PgpMessaggio, WildcardKeyIdTriesEveryKey) {
  const auto k = Nuova("jolly"), altra = Nuova("prima");
  auto p = PerChiave(k, "per chi?");
  // Octets 1 to 8 of the body hold the recipient's key id. All zeros mean an unnamed recipient, so
  // the keys have to be tried in turn.
  std::fill(p[0].Corpo.begin() + 1, p[0].Corpo.begin() + 9, 0);
  const WPgpEsito e = WPgp::Apri(Unisci(p), {altra, k}, {});
  ASSERT_FALSE(e.Errore) << *e.Errore;
  EXPECT_EQ(PgpTesto(e.Dati), "per chi?");
  // Two PKESKs, ours second.
  auto q = PerChiave(k, "due");
  WPgpByte sk(32, 1);
  // The first packet names another key. Its id does not match ours, and this must not stop the
  // search before the second packet.
  q.insert(q.begin(), WPgpPacchetto{WPgpTag::Pkesk, Pkesk(*altra->Sottochiavi[0], sk, altra->Sottochiavi[0]->Id())});
  EXPECT_EQ(PgpTesto(WPgp::Apri(Unisci(q), {k}, {}).Dati), "due");
  // Wildcard session keys beyond the limit of attempts are not tried.
  WPgpPacchetto falsa = p[0];
  // Keeps the version and the zero id but overwrites everything from the algorithm octet on, so
  // the packet invites an attempt that cannot succeed.
  std::fill(falsa.Corpo.begin() + 9, falsa.Corpo.end(), 1);
  std::vector<WPgpPacchetto> molte(20, falsa);
  molte.push_back(p[0]);
  molte.push_back(p[1]);
  EXPECT_EQ(Errore(WPgp::Apri(Unisci(molte), {k}, {})), std::string(WPgp::kNonDecifrabile));
  // Removes 15 of the 20 false packets. The real one becomes the sixth and is reached, while as
  // the twenty-first it was not.
  molte.erase(molte.begin() + 5, molte.begin() + 20);
  EXPECT_EQ(PgpTesto(WPgp::Apri(Unisci(molte), {k}, {}).Dati), "per chi?");
}

TEST(PgpMessaggio, CompressionDepthAndSizeLimits) {
  WPgpByte m = Letterale("profondo");
  // Wraps the literal packet eight times. Algorithm octet 0 means stored without compression, so
  // each level is that octet followed by the inner packet. Eight levels open, and the ninth added
  // below is refused.
  for (int i = 0; i < 8; ++i) {
    WPgpByte c{0};
    c.insert(c.end(), m.begin(), m.end());
    m = WPgpFlusso::Scrivi(WPgpTag::Compresso, c);
  }
  WPgpEsito e = WPgp::Apri(m, {}, {});
  ASSERT_FALSE(e.Errore) << *e.Errore;
  EXPECT_EQ(PgpTesto(e.Dati), "profondo");
  WPgpByte c{0};
  c.insert(c.end(), m.begin(), m.end());
  e = WPgp::Apri(WPgpFlusso::Scrivi(WPgpTag::Compresso, c), {}, {});
  EXPECT_EQ(Errore(e), "compressione annidata troppo");
  // A zlib bomb: 2 MiB of zeros in a few kilobytes, against a cap of 1 MiB (the default is 512 MiB).
  EXPECT_EQ(WPgpLimiti{}.MaxDecompresso, size_t{512} << 20);
  WPgpByte zeri(2 << 20, 0);
  WPgpByte lett{'b', 0, 0, 0, 0, 0};
  lett.insert(lett.end(), zeri.begin(), zeri.end());
  const WPgpByte pl = WPgpFlusso::Scrivi(WPgpTag::Letterale, lett);
  // n goes in as the room available and comes back as the length written. The buffer has one octet
  // more for the algorithm in front, and it must be cut to n + 1 afterwards or unused octets would
  // follow the stream.
  uLongf n = compressBound(pl.size());
  WPgpByte z(n + 1);
  z[0] = 2;
  ASSERT_EQ(compress2(z.data() + 1, &n, pl.data(), pl.size(), 9), Z_OK);
  z.resize(n + 1);
  const WPgpByte bomba = WPgpFlusso::Scrivi(WPgpTag::Compresso, z);
  e = WPgp::Apri(bomba, {}, {}, WPgpLimiti{1 << 20, 8});
  EXPECT_EQ(Errore(e), "contenuto compresso troppo grande");
  // The same message opens under the default limits, so the refusal above comes from the cap and
  // not from a fault in the data.
  e = WPgp::Apri(bomba, {}, {});
  EXPECT_FALSE(e.Errore);
  EXPECT_EQ(e.Dati.size(), zeri.size());
  // Unknown algorithm and a corrupt stream.
  EXPECT_EQ(Errore(WPgp::Apri(WPgpFlusso::Scrivi(WPgpTag::Compresso, WPgpByte{3, 1, 2}), {}, {})),
            "compressione BZip2 non gestita");
  EXPECT_TRUE(WPgp::Apri(WPgpFlusso::Scrivi(WPgpTag::Compresso, WPgpByte{2, 1, 2, 3}), {}, {}).Errore);
}

TEST(PgpMessaggio, EveryCutOfASmallMessageIsRefused) {
  const auto k = Nuova("tagli"), f = Nuova("firma");
  const WPgpByte m = WPgp::Cifra(PgpByte("breve"), {k}, f, k2024);
  // Tries each proper prefix from one octet up to one short of the whole. A cut may fall inside a
  // packet or exactly between two, and both must give an error without claiming decryption.
  for (size_t n = 1; n < m.size(); ++n) {
    const WPgpEsito e = WPgp::Apri(std::span<const uint8_t>(m).first(n), {k}, {f});
    EXPECT_TRUE(e.Errore) << "cut at " << n;
    EXPECT_FALSE(e.Decifrato) << "cut at " << n;
  }
  // The same for a signed message that is not encrypted.
  WPgpByte s = Letterale("firmato");
  const size_t soloLetterale = s.size();
  const WPgpByte sig = WPgp::FirmaStaccata(PgpByte("firmato"), *f, k2024);
  s.insert(s.end(), sig.begin(), sig.end());
  for (size_t n = 1; n < s.size(); ++n) {
    if (n == soloLetterale) continue;  // the literal packet alone is a whole unsigned message
    const WPgpEsito e = WPgp::Apri(std::span<const uint8_t>(s).first(n), {}, {f});
    // Without encryption a cut may end in an error or in a signature reported as not valid. Either
    // is accepted, as long as the result does not look like a good signature.
    EXPECT_TRUE(e.Errore || (e.Firma && !e.Firma->Valida)) << "cut at " << n;
  }
  const WPgpEsito t = WPgp::Apri(PgpByte("testo normale"), {k}, {});
  EXPECT_EQ(Errore(t), "pacchetto OpenPGP non valido");
  // Input that is not OpenPGP gives an error, yet its octets are handed back unchanged, so Dati
  // being filled does not mean success.
  EXPECT_EQ(PgpTesto(t.Dati), "testo normale");
  EXPECT_EQ(Errore(WPgp::Apri(WPgpFlusso::Scrivi(WPgpTag::Marcatore, PgpByte("PGP")), {}, {})),
            "messaggio senza contenuto");
}

// AEAD (OCB) messages are read only; they are made here with OpenSSL's OCB through WOcb.
WPgpByte Aead(const WPgpByte& sessione, const WPgpByte& chiaro, uint8_t c) {
  // The four header octets are the version, the cipher, the mode and the chunk size code. The
  // 15-octet IV follows, so the ciphertext starts at octet 19.
  WPgpByte corpo{1, 9, 2, c};
  WPgpByte iv(15);
  WCasuale::Riempi(iv.data(), iv.size());
  corpo.insert(corpo.end(), iv.begin(), iv.end());
  WOcb ocb(sessione);
  // The size code is an exponent: 0 gives 64 octets per chunk and 4 gives 1024.
  const size_t chunk = size_t{1} << (c + 6);
  // XORs the chunk index, highest octet first, into octets 7 to 14 of the IV. Each chunk gets its
  // own nonce, as OCB requires under a single key.
  const auto nonce = [&](uint64_t i) {
    WPgpByte n = iv;
    for (int b = 0; b < 8; ++b) n[7 + b] ^= static_cast<uint8_t>(i >> (8 * (7 - b)));
    return n;
  };
  // The associated data ties each chunk to the packet header and to its position. The final tag
  // also includes the total plaintext length, which is passed for that call only.
  const auto ad = [&](uint64_t i, std::optional<uint64_t> totale) {
    WPgpByte a{0xD4, 1, 9, 2, c};
    for (int b = 7; b >= 0; --b) a.push_back(static_cast<uint8_t>(i >> (8 * b)));
    if (totale)
      for (int b = 7; b >= 0; --b) a.push_back(static_cast<uint8_t>(*totale >> (8 * b)));
    return a;
  };
  uint64_t i = 0;
  for (size_t pos = 0; pos < chiaro.size(); pos += chunk, ++i) {
    const auto pezzo = std::span<const uint8_t>(chiaro).subspan(pos, std::min(chunk, chiaro.size() - pos));
    const WPgpByte cif = ocb.Cifra(nonce(i), pezzo, ad(i, std::nullopt));
    corpo.insert(corpo.end(), cif.begin(), cif.end());
  }
  // After the loop i equals the number of chunks, so the closing tag uses the next unused index.
  // It encrypts nothing and authenticates the total length.
  const WPgpByte fine = ocb.Cifra(nonce(i), {}, ad(i, chiaro.size()));
  corpo.insert(corpo.end(), fine.begin(), fine.end());
  return corpo;
}

TEST(PgpMessaggio, AeadOcbMessages) {
  const auto k = Nuova("ocb");
  WPgpByte sk(32);
  WCasuale::Riempi(sk.data(), sk.size());
  std::string testo(150, 'x');
  // The repeating alphabet makes neighbouring chunks differ, because 64 is not a multiple of 26.
  // Chunks joined in the wrong order would therefore show in the comparison.
  for (size_t i = 0; i < testo.size(); ++i) testo[i] = static_cast<char>('a' + i % 26);
  const WPgpByte interni = Letterale(testo);
  const WPgpPacchetto pk{WPgpTag::Pkesk, Pkesk(*k->Sottochiavi[0], sk, k->Sottochiavi[0]->Id())};
  const WPgpByte corpo = Aead(sk, interni, 0);  // 64-octet chunks: three of them
  WPgpEsito e = WPgp::Apri(Unisci({pk, {WPgpTag::Aead, corpo}}), {k}, {});
  ASSERT_FALSE(e.Errore) << *e.Errore;
  EXPECT_EQ(PgpTesto(e.Dati), testo);
  // With 1024-octet chunks the whole plaintext fits in one, which covers the case of a single
  // short chunk followed by the final tag.
  EXPECT_EQ(PgpTesto(WPgp::Apri(Unisci({pk, {WPgpTag::Aead, Aead(sk, interni, 4)}}), {k}, {}).Dati), testo);
  WPgpByte rotto = corpo;
  rotto.back() ^= 1;
  EXPECT_EQ(Errore(WPgp::Apri(Unisci({pk, {WPgpTag::Aead, rotto}}), {k}, {})),
            "il messaggio è stato alterato o troncato (tag finale non valido)");
  rotto = corpo;
  // Octet 40 is 21 octets into the first chunk's ciphertext, after the 19 octets of header and IV.
  // That chunk's own tag fails, hence a different message from the final-tag case.
  rotto[40] ^= 1;
  EXPECT_EQ(Errore(WPgp::Apri(Unisci({pk, {WPgpTag::Aead, rotto}}), {k}, {})),
            "il messaggio è stato alterato (tag OCB non valido)");
  // The last chunk dropped: the final tag no longer matches.
  rotto = corpo;
  rotto.erase(rotto.end() - 16 - 38, rotto.end() - 16);
  EXPECT_TRUE(WPgp::Apri(Unisci({pk, {WPgpTag::Aead, rotto}}), {k}, {}).Errore);
}

TEST(PgpMateriale, SessionKeyRoundTripsAndPointChecks) {
  const auto k = Nuova("sessione");
  const WPgpByte sk(32, 0x42);
  const auto& m = *k->Sottochiavi[0];
  const WPgpSessione s = m.DecifraSessione(m.CifraSessione(9, sk));
  EXPECT_EQ(s.Cifrario, 9);
  EXPECT_EQ(s.Chiave, sk);
  // A P-256 ECDH key made with OpenSSL: round trip, then compressed and off-curve ephemeral points.
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_TRUE(ec);
  // An uncompressed point takes 65 octets: the format octet, then X and Y of 32 octets each.
  WPgpByte pub(65);
  size_t n = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(ec, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub.data(), pub.size(), &n), 1);
  BIGNUM* d = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(ec, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  WPgpByte priv(32);
  // Writes the number at a fixed width of 32 octets with leading zeros, so a short private value
  // still fills the buffer correctly.
  BN_bn2binpad(d, priv.data(), 32);
  BN_clear_free(d);
  EVP_PKEY_free(ec);
  WPgpByte corpo{4, 0x65, 0x92, 0, 0x80, 18, 8, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  WPgpFlusso::ScriviMpi(corpo, pub);
  // The key derivation parameters: a length of 3, the reserved octet 1, then the hash and cipher
  // identifiers.
  corpo.insert(corpo.end(), {3, 1, 8, 7});
  WPgpByte segreto;
  WPgpFlusso::ScriviMpi(segreto, priv);
  uint32_t somma = 0;
  for (uint8_t b : segreto) somma += b;
  // Usage 0 means the secret follows in clear, closed by the 16-bit sum of its octets. That is why
  // the material is unlocked as soon as it is read.
  corpo.push_back(0);
  corpo.insert(corpo.end(), segreto.begin(), segreto.end());
  corpo.insert(corpo.end(), {static_cast<uint8_t>(somma >> 8), static_cast<uint8_t>(somma)});
  const auto p256 = WPgpChiaveMateriale::Leggi(corpo, true);
  ASSERT_TRUE(p256->Sbloccata());
  WPgpByte campi = p256->CifraSessione(9, sk);
  EXPECT_EQ(p256->DecifraSessione(campi).Chiave, sk);
  // Ephemeral point compressed (02 || X) or not on the curve: refused before any derivation.
  size_t pos = 0;
  // Reading the point moves pos past it, so the rest is the wrapped session key. It is reused
  // unchanged in both altered messages, which leaves the point as the only difference.
  const WPgpByte v = WPgpFlusso::Mpi(campi, pos);
  const WPgpByte resto(campi.begin() + static_cast<ptrdiff_t>(pos), campi.end());
  WPgpByte compresso;
  WPgpByte vc{0x02};
  vc.insert(vc.end(), v.begin() + 1, v.begin() + 33);
  WPgpFlusso::ScriviMpi(compresso, vc);
  compresso.insert(compresso.end(), resto.begin(), resto.end());
  EXPECT_EQ(MessaggioErrMsg([&] { (void)p256->DecifraSessione(compresso); }), "punto della curva non valido");
  WPgpByte fuori;
  WPgpByte vf = v;
  // Changes the lowest bit of Y while X stays the same, so the pair keeps a valid length and
  // format but no longer satisfies the curve equation.
  vf[64] ^= 1;
  WPgpFlusso::ScriviMpi(fuori, vf);
  fuori.insert(fuori.end(), resto.begin(), resto.end());
  EXPECT_EQ(MessaggioErrMsg([&] { (void)p256->DecifraSessione(fuori); }), "punto della curva non valido");
  // The recipient's own point compressed: encryption refuses it too.
  WPgpByte corpoC{4, 0x65, 0x92, 0, 0x80, 18, 8, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  WPgpByte pc{0x03};
  pc.insert(pc.end(), pub.begin() + 1, pub.begin() + 33);
  WPgpFlusso::ScriviMpi(corpoC, pc);
  corpoC.insert(corpoC.end(), {3, 1, 8, 7});
  // This body has no secret part and is read as public, which is enough because encrypting needs
  // the recipient's point only.
  EXPECT_EQ(MessaggioErrMsg([&] { (void)WPgpChiaveMateriale::Leggi(corpoC, false)->CifraSessione(9, sk); }),
            "punto della curva non valido");
  // X25519 ephemeral point of small order: the all-zero secret is refused.
  WPgpByte zero;
  WPgpByte vz(33, 0);
  vz[0] = 0x40;
  WPgpFlusso::ScriviMpi(zero, vz);
  zero.push_back(8);
  zero.insert(zero.end(), 40, 1);
  EXPECT_THROW((void)m.DecifraSessione(zero), WPgpException);
}

}  // namespace
