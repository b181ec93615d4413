// Packets, MPIs and armour.

#include <gtest/gtest.h>

#include "security/pgp/WPgpFlusso.h"

namespace {

// Checks OpenPGP packets, multiprecision integers and ASCII armour against handmade bytes and
// through round trips. Bodies come from Serie, whose counting octets make a shift or a loss
// visible. Failures are told apart by the text that Messaggio catches, so rewording an error
// breaks these tests.
WPgpByte Serie(size_t n, uint8_t base = 0) {
  WPgpByte b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(base + i);
  return b;
}

// Returns the message of the WPgpException that f throws, or an empty string when f ends normally.
// Other exception types pass through and fail the calling test.
std::string Messaggio(const std::function<void()>& f) {
  try {
    f();
  } catch (const WPgpException& e) {
    return e.Messaggio();
  }
  return "";
}

TEST(PgpFlusso, EmptyInputGivesNoPackets) { EXPECT_TRUE(WPgpFlusso::Leggi(WPgpByte{}).empty()); }

TEST(PgpFlusso, HeaderFailures) {
  // 0x41 has its top bit clear, and every packet header must have it set.
  EXPECT_EQ(Messaggio([] { (void)WPgpFlusso::Leggi(WPgpByte{0x41, 0x42}); }), "pacchetto OpenPGP non valido");
  // A new-format header whose body runs one octet past the end.
  EXPECT_EQ(Messaggio([] { (void)WPgpFlusso::Leggi(WPgpByte{0xCB, 3, 1, 2}); }), "pacchetto troncato");
  // Old format, two-octet length, body short by one.
  EXPECT_EQ(Messaggio([] { (void)WPgpFlusso::Leggi(WPgpByte{0x89, 0, 2, 7}); }), "pacchetto troncato");
  // Length octets cut off: the range error, not a WPgpException.
  EXPECT_THROW((void)WPgpFlusso::Leggi(WPgpByte{0xCB, 0xFF, 0, 0}), WFuoriIntervallo);
  EXPECT_THROW((void)WPgpFlusso::Leggi(WPgpByte{0xCB}), WFuoriIntervallo);
}

TEST(PgpFlusso, PartialChunksJoinIntoOnePacket) {
  // 0xCB is 0xC0 plus 11, the new-format header of a literal data packet.
  WPgpByte d{0xCB};
  const WPgpByte corpo = Serie(778);
  // A partial length octet gives a power of two in its low five bits: 0xE9 is 2^9 = 512 and 0xE8
  // is 2^8 = 256. The plain length 10 ends the packet, for 778 in all.
  d.push_back(0xE9);  // 512
  d.insert(d.end(), corpo.begin(), corpo.begin() + 512);
  d.push_back(0xE8);  // 256
  d.insert(d.end(), corpo.begin() + 512, corpo.begin() + 768);
  // Marks the end of the second partial chunk. Cutting there leaves the packet without the final
  // length it must end with.
  const size_t taglio = d.size();
  d.push_back(10);
  d.insert(d.end(), corpo.begin() + 768, corpo.end());
  const auto p = WPgpFlusso::Leggi(d);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Tag, WPgpTag::Letterale);
  EXPECT_EQ(p[0].Corpo, corpo);
  d.resize(taglio);
  EXPECT_EQ(Messaggio([&] { (void)WPgpFlusso::Leggi(d); }), "pacchetto troncato");
}

TEST(PgpFlusso, OldFormatIndeterminateLengthTakesTheRest) {
  // 0xAF is an old-format header with tag 11 and length type 3, which has no length octets. The
  // closing 0x80 could pass for another header but belongs to the body.
  const auto p = WPgpFlusso::Leggi(WPgpByte{0xAF, 1, 2, 3, 0x80});
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Tag, WPgpTag::Letterale);
  EXPECT_EQ(p[0].Corpo, (WPgpByte{1, 2, 3, 0x80}));
}

TEST(PgpFlusso, LengthFormsRoundTrip) {
  const struct {
    size_t lunghezza;
    size_t ottetti;
  } casi[] = {{0, 1}, {191, 1}, {192, 2}, {8383, 2}, {8384, 5}};
  for (const auto& c : casi) {
    const WPgpByte corpo = Serie(c.lunghezza, 7);
    const WPgpByte pkt = WPgpFlusso::Scrivi(WPgpTag::Firma, corpo);
    EXPECT_EQ(pkt[0], 0xC2);
    EXPECT_EQ(pkt.size(), 1 + c.ottetti + c.lunghezza) << c.lunghezza;
    const auto p = WPgpFlusso::Leggi(pkt);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].Corpo, corpo);
  }
}

TEST(PgpFlusso, Mpi) {
  size_t pos = 0;
  EXPECT_TRUE(WPgpFlusso::Mpi(WPgpByte{0, 0}, pos).empty());
  EXPECT_EQ(pos, 2u);
  pos = 0;
  // The first two octets count bits, not octets: 9 bits need (9 + 7) / 8 = 2 octets.
  EXPECT_EQ(WPgpFlusso::Mpi(WPgpByte{0, 9, 1, 0xFF}, pos), (WPgpByte{1, 0xFF}));
  pos = 0;
  EXPECT_EQ(Messaggio([&] { (void)WPgpFlusso::Mpi(WPgpByte{0, 9, 1}, pos); }), "MPI troncato");
  pos = 0;
  EXPECT_EQ(Messaggio([&] { (void)WPgpFlusso::Mpi(WPgpByte{0}, pos); }), "MPI troncato");
  WPgpByte out;
  // Leading zero octets are dropped before the bits are counted: 01 02 has 9 significant bits.
  WPgpFlusso::ScriviMpi(out, WPgpByte{0, 0, 0x01, 0x02});
  EXPECT_EQ(out, (WPgpByte{0, 9, 1, 2}));
  out.clear();
  WPgpFlusso::ScriviMpi(out, WPgpByte{0, 0});
  EXPECT_EQ(out, (WPgpByte{0, 0, 0}));
}

TEST(PgpFlusso, Lungo) {
  const WPgpByte v31 = Serie(31, 1), v33 = Serie(33, 1);
  // A short value is padded on the left, which keeps a big-endian number unchanged.
  const WPgpByte a = WPgpFlusso::Lungo(v31, 32);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a[0], 0);
  EXPECT_TRUE(std::equal(v31.begin(), v31.end(), a.begin() + 1));
  const WPgpByte b = WPgpFlusso::Lungo(v33, 32);
  EXPECT_TRUE(std::equal(v33.begin() + 1, v33.end(), b.begin(), b.end()));
}

TEST(PgpArmatura, Crc24OfNothingIsTheInitialValue) {
  // With no data the checksum stays at its starting value, and twTO in the block below is the
  // base64 of B7 04 CE.
  EXPECT_EQ(WPgpArmatura::Crc24({}), 0xB704CEu);
  EXPECT_EQ(WPgpArmatura::Codifica("MESSAGE", {}),
            "-----BEGIN PGP MESSAGE-----\r\n\r\n=twTO\r\n-----END PGP MESSAGE-----\r\n");
}

TEST(PgpArmatura, RoundTripWithAndWithoutHeaders) {
  const WPgpByte dati = Serie(200, 3);
  const std::string a = WPgpArmatura::Codifica("MESSAGE", dati);
  const auto b = WPgpArmatura::Decodifica(a);
  EXPECT_EQ(b.Tipo, "MESSAGE");
  EXPECT_EQ(b.Dati, dati);
  std::string conIntestazioni = a;
  // The replacement ends with a blank line again, because that line separates the headers from the
  // data.
  conIntestazioni.replace(conIntestazioni.find("\r\n\r\n"), 4, "\r\nVersion: Prova 1.0\r\nComment: commento\r\n\r\n");
  EXPECT_EQ(WPgpArmatura::Decodifica(conIntestazioni).Dati, dati);
  // Lines of the wrong width and surrounding blanks are accepted.
  std::string s = "testo prima\n-----BEGIN PGP MESSAGE-----\n\n" + a.substr(a.find("\r\n\r\n") + 4, 10) + "\n  " +
                  a.substr(a.find("\r\n\r\n") + 14);
  EXPECT_EQ(WPgpArmatura::Decodifica(s).Dati, dati);
}

TEST(PgpArmatura, Failures) {
  const WPgpByte dati = Serie(40);
  const std::string a = WPgpArmatura::Codifica("MESSAGE", dati);
  // No end line.
  EXPECT_EQ(Messaggio([&] { (void)WPgpArmatura::Decodifica(a.substr(0, a.find("-----END"))); }),
            "blocco OpenPGP senza fine");
  // A checksum that does not match the data.
  std::string crc = a;
  const size_t eq = crc.find("\r\n=") + 3;
  // Swaps in another valid base64 character, so decoding still succeeds and only the checksum
  // comparison can fail.
  crc[eq] = crc[eq] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Messaggio([&] { (void)WPgpArmatura::Decodifica(crc); }), "checksum dell'armatura non valido");
  // Characters outside base64.
  std::string rotta = a;
  // The offset 5 skips the blank line and the first character, placing the asterisk inside the
  // data.
  rotta[rotta.find("\r\n\r\n") + 5] = '*';
  EXPECT_EQ(Messaggio([&] { (void)WPgpArmatura::Decodifica(rotta); }), "armatura non valida");
  EXPECT_EQ(Messaggio([] { (void)WPgpArmatura::Decodifica("niente qui"); }), "nessun blocco OpenPGP");
  // The block is intact, but its type is not the one asked for.
  EXPECT_EQ(Messaggio([&] { (void)WPgpArmatura::Decodifica(a, "SIGNATURE"); }), "nessun blocco OpenPGP");
}

TEST(PgpArmatura, ChoosesTheBlockOfTheAskedType) {
  // The wanted block comes second and holds other bytes, so returning the first one would show.
  const std::string t = WPgpArmatura::Codifica("MESSAGE", Serie(5)) + WPgpArmatura::Codifica("SIGNATURE", Serie(6, 9));
  const auto b = WPgpArmatura::Decodifica(t, "SIGNATURE");
  EXPECT_EQ(b.Tipo, "SIGNATURE");
  EXPECT_EQ(b.Dati, Serie(6, 9));
}

TEST(PgpArmatura, CleartextFramework) {
  const std::string firma = WPgpArmatura::Codifica("SIGNATURE", Serie(8));
  // Lines starting with a dash are escaped with a dash and a space, which reading removes. The
  // lone dash has no space after it and stays as it is.
  const std::string t = "-----BEGIN PGP SIGNED MESSAGE-----\r\nHash: SHA256\r\n\r\n- -----non una marca\r\n- parola\r\n-\r\nfine\r\n" + firma;
  const WPgpInChiaro c = WPgpArmatura::InChiaro(t);
  ASSERT_TRUE(c.Trovato);
  // Line ends come back as a bare line feed, and the break before the signature is not part of the
  // text.
  EXPECT_EQ(c.Testo, "-----non una marca\nparola\n-\nfine");
  EXPECT_EQ(c.Firma, Serie(8));
  // A signed message header without a signature block is reported through Trovato, not by an
  // exception.
  EXPECT_FALSE(WPgpArmatura::InChiaro("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\ntesto senza firma\n").Trovato);
  EXPECT_FALSE(WPgpArmatura::InChiaro("testo").Trovato);
}

}  // namespace
