// Symmetric helpers, X25519, Ed25519 and OCB against the published test vectors.

#include <gtest/gtest.h>

#include "security/pgp/WCurve25519.h"
#include "security/pgp/WPgpCifra.h"

namespace {

// Feeds fixed inputs to the helpers of WPgpCifra and WCurve25519 and to a WOcb object, then
// compares the bytes, verdicts or error texts that come back. H turns the hex vectors into bytes,
// and MessaggioErrPrim turns a thrown WErrore into its text, so refusals can be compared like
// ordinary values. Bad input is reported in two ways, and the tests tell them apart: wrong sizes
// or keys mostly throw, while a failed signature or OCB tag gives a false or empty result. The
// tests share no state and can run in any order.
WPgpByte H(std::string_view hex) {
  WPgpByte r;
  // The bound on i + 1 ignores an odd last digit, so "abc" gives the single byte 0xAB, and an
  // empty string gives no bytes. stoi accepts upper and lower case, which the vectors mix.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) r.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return r;
}

// Gives "" when f does not throw, so comparing with an expected message also fails if the refusal
// is missing. An exception that is not a WErrore passes through and fails the test.
std::string MessaggioErrPrim(const std::function<void()>& f) {
  try {
    f();
  } catch (const WErrore& e) {
    return e.Messaggio();
  }
  return "";
}

TEST(PgpCifra, CountOctet) {
  // The octet codes (16 + low four bits) << (high four bits + 6): 0 gives 16 << 6 = 1024, 96
  // (0x60) gives 16 << 12 = 65536, and 255 gives 31 << 21 = 65011712, the largest count.
  EXPECT_EQ(WPgpCifra::Conteggio(0), 1024);
  EXPECT_EQ(WPgpCifra::Conteggio(96), 65536);
  EXPECT_EQ(WPgpCifra::Conteggio(255), 65011712);
}

TEST(PgpCifra, S2kForms) {
  // S2k takes the form, hash number, salt, octet count, pass phrase and wanted key length. Hash 8
  // yields 32 octets, so one digest fills a 32-octet key exactly.
  const WPgpByte sale = H("0102030405060708");
  // Simple: the hash of the pass phrase; salted: of salt and pass phrase.
  EXPECT_EQ(WPgpCifra::S2k(0, 8, {}, 0, "abc", 32), WPgpCifra::Digest(8, PgpByte("abc")));
  WPgpByte sp = sale;
  sp.insert(sp.end(), {'a', 'b', 'c'});
  EXPECT_EQ(WPgpCifra::S2k(1, 8, sale, 0, "abc", 32), WPgpCifra::Digest(8, sp));
  // Iterated with a count below salt plus pass phrase: hashed once.
  EXPECT_EQ(WPgpCifra::S2k(3, 8, sale, 4, "abc", 32), WPgpCifra::Digest(8, sp));
  // Iterated: the repeated data cut at the count.
  WPgpByte rip;
  while (rip.size() < 1024) rip.insert(rip.end(), sp.begin(), sp.end());
  // Salt plus pass phrase is 11 octets, so the loop stops at 94 copies, 1034 octets. The cut at
  // 1024 leaves 93 whole copies and one octet of the next, which checks that the count may end
  // inside a copy.
  rip.resize(1024);
  const WPgpByte dr = WPgpCifra::Digest(2, rip);
  // Hash 2 yields 20 octets; a 16-octet key is the leftmost part of them.
  EXPECT_EQ(WPgpCifra::S2k(3, 2, sale, 1024, "abc", 16), WPgpByte(dr.begin(), dr.begin() + 16));
  // 32 octets from SHA-1: a second context preloaded with one zero octet.
  const WPgpByte k = WPgpCifra::S2k(1, 2, sale, 0, "abc", 32);
  WPgpByte z{0};
  z.insert(z.end(), sp.begin(), sp.end());
  WPgpByte atteso = WPgpCifra::Digest(2, sp);
  const WPgpByte d2 = WPgpCifra::Digest(2, z);
  // 32 octets are the 20 of the first digest followed by the first 12 of the second.
  atteso.insert(atteso.end(), d2.begin(), d2.begin() + 12);
  EXPECT_EQ(k, atteso);
}

TEST(PgpCifra, CfbKeepsTheLengthAndInverts) {
  const WPgpByte k(32, 7), iv(16, 1);
  // 21 octets: one 16-octet block and 5 over, so the last block is partial and must be neither
  // padded nor lost.
  const WPgpByte d = H("00112233445566778899aabbccddeeff0011223344");
  const WPgpByte c = WPgpCifra::CfbCifra(9, k, iv, d);
  EXPECT_EQ(c.size(), d.size());
  EXPECT_EQ(WPgpCifra::CfbDecifra(9, k, iv, c), d);
  // Cipher 2 works on 8-octet blocks, hence the shorter IV and the 24-octet key; the same data now
  // makes two blocks and 5 octets over.
  const WPgpByte k3(24, 3), iv3(8, 2);
  EXPECT_EQ(WPgpCifra::CfbDecifra(2, k3, iv3, WPgpCifra::CfbCifra(2, k3, iv3, d)), d);
}

TEST(PgpCifra, UnknownAlgorithms) {
  EXPECT_EQ(MessaggioErrPrim([] { (void)WPgpCifra::LunghezzaChiave(3); }), "cifrario non gestito (3)");
  EXPECT_EQ(MessaggioErrPrim([] { (void)WPgpCifra::NomeHash(12); }), "impronta non gestita (12)");
  // STREQ compares the characters; EXPECT_EQ on C strings would compare addresses.
  EXPECT_STREQ(WPgpCifra::NomeHash(10), "SHA512");
}

TEST(PgpCifra, KeyWrapRfc3394) {
  // Wrapping adds one 8-octet integrity block: 16 octets become 24 here, and 32 become 40 below.
  EXPECT_EQ(WPgpCifra::Avvolgi(H("000102030405060708090A0B0C0D0E0F"), H("00112233445566778899AABBCCDDEEFF")),
            H("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"));
  const WPgpByte kek256 = H("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  const WPgpByte dati = H("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
  const WPgpByte atteso = H("28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");
  EXPECT_EQ(WPgpCifra::Avvolgi(kek256, dati), atteso);
  EXPECT_EQ(WPgpCifra::Svolgi(kek256, atteso), dati);
  // 40 octets give 48; another key fails the integrity value.
  const WPgpByte q(40, 0x5A);
  const WPgpByte w = WPgpCifra::Avvolgi(kek256, q);
  EXPECT_EQ(w.size(), 48u);
  EXPECT_EQ(WPgpCifra::Svolgi(kek256, w), q);
  // The length is well formed, so the failure comes from the integrity value and carries a
  // different message from the malformed lengths below.
  EXPECT_EQ(MessaggioErrPrim([&] { (void)WPgpCifra::Svolgi(WPgpByte(32, 1), w); }),
            "chiave di sessione non corrispondente (chiave privata sbagliata?)");
  // 20 is not a multiple of 8. The next case, 8, is a multiple but has room only for the integrity
  // block and no key.
  EXPECT_EQ(MessaggioErrPrim([&] { (void)WPgpCifra::Svolgi(kek256, WPgpByte(20, 1)); }), "chiave avvolta non valida");
  EXPECT_EQ(MessaggioErrPrim([&] { (void)WPgpCifra::Svolgi(kek256, WPgpByte(8, 1)); }), "chiave avvolta non valida");
}

TEST(Curve25519, X25519Rfc7748) {
  // This scalar is not clamped yet: the first byte 0xa5 must become 0xa0 and the last 0xc4 must
  // become 0x44 before the multiplication, or the result differs.
  EXPECT_EQ(WCurve25519::X25519(H("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                                H("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")),
            H("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
  const WPgpByte a = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const WPgpByte b = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(WCurve25519::X25519Pubblica(a), H("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(WCurve25519::X25519Pubblica(b), H("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const WPgpByte k = H("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own secret with the other's public value, and both must reach the same
  // k.
  EXPECT_EQ(WCurve25519::X25519(a, WCurve25519::X25519Pubblica(b)), k);
  EXPECT_EQ(WCurve25519::X25519(b, WCurve25519::X25519Pubblica(a)), k);
}

TEST(Curve25519, X25519Refusals) {
  EXPECT_EQ(MessaggioErrPrim([] { (void)WCurve25519::X25519(WPgpByte(31, 1), WPgpByte(32, 9)); }), "X25519: servono 32 byte");
  // The message check above accepts any WErrore; this one also fixes the exception type.
  EXPECT_THROW((void)WCurve25519::X25519(WPgpByte(31, 1), WPgpByte(32, 9)), WArgomentoNonValido);
  // A point of small order gives an all-zero secret: refused.
  EXPECT_THROW((void)WCurve25519::X25519(WPgpByte(32, 0x55), WPgpByte(32, 0)), WPgpException);
  // Little-endian 1, a point of order 4. A clamped scalar is a multiple of 8, so the product is
  // the neutral element and the secret comes out as zero, as with the zero point.
  WPgpByte uno(32, 0);
  uno[0] = 1;
  EXPECT_THROW((void)WCurve25519::X25519(WPgpByte(32, 0x55), uno), WPgpException);
}

TEST(Curve25519, Ed25519Rfc8032) {
  const struct {
    const char *seme, *pub, *msg, *firma;
  } casi[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : casi) {
    const WPgpByte seme = H(c.seme), pub = H(c.pub), msg = H(c.msg), firma = H(c.firma);
    EXPECT_EQ(WCurve25519::Ed25519Pubblica(seme), pub);
    // Ed25519 signing uses no random input, so the signature can be compared byte for byte.
    EXPECT_EQ(WCurve25519::Ed25519Firma(seme, msg), firma);
    EXPECT_TRUE(WCurve25519::Ed25519Verifica(pub, msg, firma));
    WPgpByte altro = msg;
    // One extra byte turns even the empty message of the first case into a different one, so the
    // signature must no longer match.
    altro.push_back(1);
    EXPECT_FALSE(WCurve25519::Ed25519Verifica(pub, altro, firma));
    // S replaced by the group order L: refused.
    WPgpByte l = firma;
    // L in little-endian order, as S is stored. S must be below L, so this is the smallest value
    // out of range.
    const WPgpByte ordine = H("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // A signature is 32 bytes of R followed by 32 of S; writing from offset 32 leaves R as it was.
    std::copy(ordine.begin(), ordine.end(), l.begin() + 32);
    EXPECT_FALSE(WCurve25519::Ed25519Verifica(pub, msg, l));
    // A signature of 63 bytes gives false, not an exception.
    EXPECT_FALSE(WCurve25519::Ed25519Verifica(pub, msg, WPgpByte(firma.begin(), firma.begin() + 63)));
  }
}

TEST(Ocb, Rfc7253AppendixA) {
  const WPgpByte k = H("000102030405060708090A0B0C0D0E0F");
  const struct {
    const char *nonce, *ad, *testo, *cifrato;
  } casi[] = {
      {"BBAA99887766554433221100", "", "", "785407BFFFC8AD9EDCC5520AC9111EE6"},
      {"BBAA99887766554433221101", "0001020304050607", "0001020304050607",
       "6820B3657B6F615A5725BDA0D3B4EB3A257C9AF1F8F03009"},
      {"BBAA99887766554433221102", "0001020304050607", "", "81017F8203F081277152FADE694A0A00"},
      {"BBAA99887766554433221103", "", "0001020304050607", "45DD69F8F5AAE72414054CD1F35D82760B2CD00D2F99BFA9"},
  };
  // One object serves the whole table: the key is set once and the nonce comes with each call.
  WOcb ocb(k);
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nonce);
    const WPgpByte n = H(c.nonce), ad = H(c.ad), p = H(c.testo), ct = H(c.cifrato);
    const auto r = ocb.Decifra(n, ct, ad);
    // ASSERT, since the next line dereferences r, which is empty when the tag does not match.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, p);
    // The output is the encrypted text followed by a 16-byte tag, so an empty text gives 16 bytes
    // and 8 bytes give 24.
    EXPECT_EQ(ocb.Cifra(n, p, ad), ct);
    WPgpByte rotto = ct;
    // The last byte belongs to the tag; a single changed bit must make Decifra return nothing.
    rotto.back() ^= 1;
    EXPECT_FALSE(ocb.Decifra(n, rotto, ad));
  }
  EXPECT_EQ(MessaggioErrPrim([&] { (void)ocb.Decifra(WPgpByte(16, 1), WPgpByte(20, 0), {}); }), "OCB: nonce da 1 a 15 byte");
  // 15 bytes is the longest nonce accepted, so this call gets past the nonce check. The input is
  // one byte shorter than a tag and gives an empty result instead of an exception.
  EXPECT_FALSE(ocb.Decifra(WPgpByte(15, 1), WPgpByte(15, 0), {}));
}

}  // namespace
