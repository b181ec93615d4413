// Attachments read straight from the message file: for realistic and for malformed messages they
// are the ones the full parse gives (names, types, bytes, count); one parse serves every attachment
// of a message, also when workers ask at once; a rewritten, truncated or moved file is parsed again;
// secured messages take the full way; a stopped request ends; a structure too large is not kept.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/posta/VelAllegatiEml.h"
#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailMessage.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/mail/model/CorpusMime.h"
#include "tests/support/VelTest.h"

namespace velallegatieml_test {

namespace fs = std::filesystem;

// Compares attachments read directly from a stored message file with those of a full parse of the
// same bytes. Builders make the messages: base64 text, repeatable random bytes, a list of odd
// structures and a photo message. A common check stores a message, finds its file and compares
// attachments by index, through a reader of its own and through VelPosta. The other tests use the
// counters Analisi and Letture to show when a parsed structure is reused, made again or bypassed.
// These counters belong to one reader, so a test must know which reader served a request.
std::string Base64Righe(const std::string& b, size_t riga) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string piano;
  size_t i = 0;
  // Three bytes make 24 bits and four letters. The highest shift leaves six bits, so it needs no
  // mask.
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8) | uint8_t(b[i + 2]);
    piano += a[v >> 18], piano += a[(v >> 12) & 63], piano += a[(v >> 6) & 63], piano += a[v & 63];
  }
  // One byte left gives two letters and "==". Two bytes left give three letters and a single "=".
  if (b.size() - i == 1) piano += std::string{a[uint8_t(b[i]) >> 2], a[(uint8_t(b[i]) & 3) << 4]} + "==";
  if (b.size() - i == 2) {
    const uint32_t v = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8);
    piano += std::string{a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63]} + "=";
  }
  std::string out;
  // A line length that is no multiple of four splits base64 groups across lines. The last line
  // also gets its CRLF, and empty input gives no line at all.
  for (size_t k = 0; k < piano.size(); k += riga) out += piano.substr(k, riga) + "\r\n";
  return out;
}

// The same seed gives the same bytes, so a failure can be repeated. The top byte is taken because
// the low bits of such a generator repeat after short periods.
std::string Casuali(size_t n, uint32_t seme) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seme = seme * 1664525u + 1013904223u;
    c = static_cast<char>(seme >> 24);
  }
  return s;
}

// Ends without the blank line that closes a header, so that callers can add their Content-Type.
// They must write the blank line themselves.
const std::string kTesta = "From: a@esempio.test\r\nTo: b@esempio.test\r\nSubject: prova\r\nMIME-Version: 1.0\r\n";

// Odd messages as real mail carries them.
std::vector<std::pair<std::string, std::string>> Strani() {
  // 3000 bytes become 4000 letters, on 53 lines of at most 76.
  const std::string foto = Base64Righe(Casuali(3000, 1), 76);
  std::vector<std::pair<std::string, std::string>> r;
  r.emplace_back("boundary mancante",
                 kTesta + "Content-Type: multipart/mixed\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nciao\r\n"
                          "--b1\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: "
                          "attachment; filename=a.png\r\n\r\n" + foto + "--b1--\r\n");
  // The declared boundary "zz" does not occur in the body, whose parts are separated by "b1".
  r.emplace_back("boundary mai trovato",
                 kTesta + "Content-Type: multipart/mixed; boundary=zz\r\n\r\n--b1\r\nContent-Type: application/pdf; "
                          "name=x.pdf\r\n\r\n%PDF-1.4\r\n--b1\r\n");
  // Related inside alternative inside mixed, with text before the first and after the last
  // boundary, two parts with a Content-ID and an enclosed message.
  r.emplace_back("annidati",
                 kTesta + "Content-Type: multipart/mixed; boundary=\"E\"\r\n\r\npreambolo\r\n--E\r\n"
                          "Content-Type: multipart/alternative; boundary=\"A\"\r\n\r\n--A\r\nContent-Type: text/plain\r\n\r\n"
                          "testo\r\n--A\r\nContent-Type: multipart/related; boundary=\"R\"\r\n\r\n--R\r\nContent-Type: "
                          "text/html\r\n\r\n<img src=cid:x>\r\n--R\r\nContent-Type: image/png\r\nContent-ID: <x>\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\n" + foto + "--R\r\nContent-Type: image/gif\r\n"
                          "Content-ID: <y>\r\nContent-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                          "R0lGODlh\r\n--R--\r\n--A--\r\n--E\r\nContent-Type: text/plain; name=note.txt\r\n"
                          "Content-Transfer-Encoding: quoted-printable\r\n\r\nperch=C3=A8 =\r\nsoft=3D\r\n--E\r\n"
                          "Content-Type: message/rfc822\r\n\r\nSubject: dentro\r\n\r\ncorpo\r\n--E--\r\nepilogo\r\n");
  // The first Content-Type says plain text and the second multipart. The expected reading is not
  // written here: it is whatever the full parse decides.
  r.emplace_back("Content-Type doppio",
                 kTesta + "Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=\"D\"\r\n\r\n--D\r\n"
                          "Content-Type: text/plain\r\n\r\ncorpo\r\n--D\r\nContent-Type: application/zip\r\n"
                          "Content-Disposition: attachment; filename=\"a.zip\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                          "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==\r\n--D--\r\n");
  // The second picture stops after 1001 characters, with no closing boundary. That is 12 full
  // lines and 65 letters, 977 letters in all, so one letter is left over after 244 groups.
  r.emplace_back("file troncato",
                 kTesta + "Content-Type: multipart/mixed; boundary=\"T\"\r\n\r\n--T\r\nContent-Type: image/jpeg\r\n"
                          "Content-Disposition: attachment; filename=a.jpg\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                     foto + "--T\r\nContent-Type: image/jpeg\r\nContent-Disposition: attachment; filename=b.jpg\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\n" + foto.substr(0, 1001));
  // Foreign characters and an early "=" inside base64, a group left incomplete ("QUJDR" has five
  // letters), an empty part and broken quoted-printable escapes.
  r.emplace_back("base64 sporco",
                 kTesta + "Content-Type: multipart/mixed; boundary=S\r\n\r\n--S\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Disposition: attachment; filename=s.bin\r\nContent-Transfer-Encoding:  BASE64 \r\n\r\n"
                          "QU*JD\r\nR\tE!V\r\nG=dopo\r\nZm9v\r\n--S\r\nContent-Type: application/octet-stream; name=t.bin\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\nQUJDR\r\n--S\r\nContent-Type: application/octet-stream; "
                          "name=vuoto.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n--S\r\nContent-Type: text/plain; "
                          "name=q.txt\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n=4=41= \r\n== =\r=ZZ=\r\nfine=\r\n--S--\r\n");
  // Does not start from kTesta, whose lines end in CRLF. The binary part holds a lone CR that must
  // not be taken for a line end.
  r.emplace_back("codifiche altre e righe LF",
                 "Subject: lf\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=L\n\n--L\nContent-Type: "
                 "application/octet-stream; name=u.uue\nContent-Transfer-Encoding: x-uuencode\n\nbegin 644 u\n`\nend\n--L\n"
                 "Content-Type: application/octet-stream; name=b.bin\nContent-Transfer-Encoding: binary\n\n\x01\x02\r\x03\n--L--\n");
  // Here the message body itself is the attachment, with no parts around it.
  r.emplace_back("nessun multipart", kTesta + "Content-Type: application/pdf; name=solo.pdf\r\n\r\n%PDF-1.7 solo\r\n");
  std::string profondo = kTesta + "Content-Type: multipart/mixed; boundary=p0\r\n\r\n";
  // Each round opens a part of level i - 1 and declares boundary i. With p0 from the header this
  // makes 45 nested multiparts, none of them closed, and the picture lies in the innermost.
  for (int i = 1; i < 45; ++i)
    profondo += "--p" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=p" + std::to_string(i) + "\r\n\r\n";
  profondo += "--p44\r\nContent-Type: image/png; name=fondo.png\r\n\r\nPNG\r\n";
  r.emplace_back("annidati oltre il limite", profondo);
  // Attachments larger than the read piece, with lines cut so that base64 groups and
  // quoted-printable escapes straddle the pieces.
  std::string qp;
  const std::string grezzo = Casuali(700'000, 9);
  for (size_t i = 0; i < grezzo.size(); ++i) {
    static const char* h = "0123456789ABCDEF";
    const auto c = static_cast<unsigned char>(grezzo[i]);
    // Printable characters other than "=" stay as they are. The rest, spaces included, become "="
    // and two hex digits.
    qp += (c >= 33 && c <= 126 && c != '=') ? std::string(1, static_cast<char>(c)) : std::string{'=', h[c >> 4], h[c & 15]};
    // A soft break follows every 25 source bytes, so a line has at most 75 characters before it.
    // Every second break, as at i = 49, has a space and a tab after the "=", which the decoder
    // must skip.
    if (i % 25 == 24) qp += i % 50 == 49 ? "= \t\r\n" : "=\r\n";
  }
  // 2,500,001 bytes leave two over after the groups of three, so the data ends in one "=". Lines
  // of 73 letters make groups run across line ends.
  r.emplace_back("grandi", kTesta + "Content-Type: multipart/mixed; boundary=G\r\n\r\n--G\r\nContent-Type: image/jpeg; "
                                    "name=g.jpg\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                               Base64Righe(Casuali(2'500'001, 3), 73) +
                               "--G\r\nContent-Type: application/octet-stream; name=q.bin\r\nContent-Transfer-Encoding: "
                               "quoted-printable\r\n\r\n" + qp + "\r\n--G--\r\n");
  return r;
}

// Every attachment through the engine, against the full parse of the same bytes.
void Confronta(VelPosta& posta, const std::string& nome, const std::string& byte) {
  // Names the message in each failure, since many messages pass through this function.
  SCOPED_TRACE(nome);
  const int32_t id = posta.Archivio().Salva("conto@esempio.test", {"INBOX"}, byte, 0, WMailFlags::Nessuno, false).Id;
  const WMailMessage intero = WMailMessage::Analizza(byte);
  const auto r = posta.Archivio().Tabella().Trova(id);
  ASSERT_TRUE(r);
  // The table row holds the folder and the file name, and the archive turns the folder into an
  // absolute path.
  const fs::path file = posta.Archivio().PercorsoAssoluto(r->Cartella) / r->NomeFile();
  // A new reader starts its counter at zero, apart from the one inside posta, so the count at the
  // end covers this function alone.
  VelAllegatiEml eml;
  const auto elenco = eml.Elenco(file);
  ASSERT_TRUE(elenco);
  // Must stop here when the counts differ, because the loop indexes both lists.
  ASSERT_EQ(elenco->size(), intero.Allegati.size());
  for (size_t i = 0; i < intero.Allegati.size(); ++i) {
    const auto& atteso = intero.Allegati[i];
    const auto a = eml.Leggi(file, static_cast<int32_t>(i));
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->Nome, atteso.Nome) << i;
    EXPECT_EQ((*elenco)[i].Nome, atteso.Nome) << i;
    EXPECT_EQ(a->TipoMedia, atteso.TipoMedia) << i;
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes of
    // binary data.
    EXPECT_TRUE(a->Dati == std::string(atteso.Dati.begin(), atteso.Dati.end())) << i << ": " << a->Dati.size() << " vs "
                                                                                << atteso.Dati.size();
    EXPECT_EQ(posta.DatiAllegato(id, static_cast<int32_t>(i)), a->Dati) << i;
  }
  // The index just past the end throws. For a message without attachments that is index 0.
  EXPECT_THROW((void)eml.Leggi(file, static_cast<int32_t>(intero.Allegati.size())), WFuoriIntervallo);
  EXPECT_THROW((void)eml.Leggi(file, -1), WFuoriIntervallo);
  // The list, the reads and the two refused indexes all shared one parse.
  EXPECT_EQ(eml.Analisi(), 1u);
}

// Looks the row up again at each call, so after a move it gives the new path. The id must be in
// the table, since the result is used without a check.
fs::path FileDi(VelPosta& posta, int32_t id) {
  const auto r = posta.Archivio().Tabella().Trova(id);
  return posta.Archivio().PercorsoAssoluto(r->Cartella) / r->NomeFile();
}

// Seeds 100 + i give each photo different bytes, so an attachment returned for the wrong index
// shows up as a mismatch.
std::string Foto(int n, size_t byte) {
  std::string m = kTesta + "Content-Type: multipart/mixed; boundary=\"F\"\r\n\r\n--F\r\nContent-Type: text/plain\r\n\r\nfoto\r\n";
  for (int i = 0; i < n; ++i)
    m += "--F\r\nContent-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
         "filename=\"f" + std::to_string(i) + ".jpg\"\r\n\r\n" + Base64Righe(Casuali(byte, static_cast<uint32_t>(100 + i)), 76);
  return m + "--F--\r\n";
}

}  // namespace velallegatieml_test

TEST(VelAllegatiEml, MessaggiStraniComeLAnalisiIntera) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  for (const auto& [nome, byte] : velallegatieml_test::Strani()) velallegatieml_test::Confronta(*posta, nome, byte);
}

TEST(VelAllegatiEml, CorpusEFixtureComeLAnalisiIntera) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  for (const auto& m : corpusmime::Generato()) velallegatieml_test::Confronta(*posta, m.nome, m.byte);
  // The folders are listed at run time, so a message file added there is covered without a change
  // here.
  for (const char* cartella : {"tests/mail/model/data/composer", "tests/fuzz/corpus/mail_message"})
    for (const auto& f : std::filesystem::directory_iterator(veltest::Sorgenti() / cartella))
      velallegatieml_test::Confronta(*posta, f.path().filename().string(), veltest::LeggiFile(f.path()));
}

TEST(VelAllegatiEml, UnaAnalisiPerMessaggioAncheConPiuLavoratori) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const std::string byte = velallegatieml_test::Foto(8, 200'000);
  const int32_t id = posta->Archivio().Salva("conto@esempio.test", {"INBOX"}, byte, 0, WMailFlags::Nessuno, false).Id;
  const WMailMessage intero = WMailMessage::Analizza(byte);
  // The threads only count mismatches, and the check runs in the main thread after the joins.
  std::atomic<int> sbagliati{0};
  std::vector<std::thread> fili;
  for (int i = 0; i < 8; ++i)
    fili.emplace_back([&, i] {
      const auto& atteso = intero.Allegati[static_cast<size_t>(i)].Dati;
      // Thread i asks for attachment i. A default stop_token can never be stopped, so no request
      // ends early.
      if (posta->DatiAllegato(id, i, std::stop_token()) != std::string(atteso.begin(), atteso.end())) ++sbagliati;
    });
  for (auto& f : fili) f.join();
  EXPECT_EQ(sbagliati.load(), 0);
  // Eight requests may arrive before the first parse is done, and they must still share it.
  // Letture counts the attachments served, one per thread.
  EXPECT_EQ(posta->AllegatiEml().Analisi(), 1u);
  EXPECT_EQ(posta->AllegatiEml().Letture(), 8u);
  // Saving and opening use the same structure.
  veltest::CartellaTemporanea dove;
  EXPECT_EQ(posta->SalvaAllegati(id, dove.Percorso()).size(), 8u);
  EXPECT_EQ(veltest::LeggiFile(dove.Percorso() / "f3.jpg").size(), 200'000u);
  EXPECT_EQ(veltest::LeggiFile(posta->PreparaAllegato(id, 5)), std::string(intero.Allegati[5].Dati.begin(), intero.Allegati[5].Dati.end()));
  // Saving eight files and preparing one must not have raised the count.
  EXPECT_EQ(posta->AllegatiEml().Analisi(), 1u);
}

TEST(VelAllegatiEml, FileRiscrittoTroncatoOSpostatoSiRianalizza) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const std::string byte = velallegatieml_test::Foto(3, 5000);
  const int32_t id = posta->Archivio().Salva("conto@esempio.test", {"INBOX"}, byte, 0, WMailFlags::Nessuno, false).Id;
  const auto file = velallegatieml_test::FileDi(*posta, id);
  // The expected bytes come from a full parse. A missing attachment gives "-", so it fails as a
  // mismatch instead of an access out of range.
  const auto dati = [](const std::string& m, size_t i) {
    const auto a = WMailMessage::Analizza(m);
    return i < a.Allegati.size() ? std::string(a.Allegati[i].Dati.begin(), a.Allegati[i].Dati.end()) : std::string("-");
  };
  EXPECT_EQ(posta->DatiAllegato(id, 2), dati(byte, 2));
  // Rewritten in place with other attachments (same path): never the old offsets.
  const std::string altro = velallegatieml_test::Foto(3, 7000);
  // The path stays the same while the photos grow from 5000 to 7000 bytes, so a structure
  // remembered by path alone would give wrong offsets.
  veltest::ScriviFile(file, altro);
  EXPECT_EQ(posta->DatiAllegato(id, 2), dati(altro, 2));
  // Cut short on disk (a damaged file): what the full parse of the shorter file gives.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(altro.size() - 8000)), 0);
  const std::string corto = altro.substr(0, altro.size() - 8000);
  EXPECT_EQ(posta->DatiAllegato(id, 1), dati(corto, 1));
  EXPECT_EQ(posta->DatiAllegato(id, 2), dati(corto, 2));
  // One parse each for the first, the rewritten and the cut file. The two reads after the cut
  // share theirs.
  EXPECT_EQ(posta->AllegatiEml().Analisi(), 3u);
  // Moved to another folder: found at its new path.
  posta->Archivio().Sposta(id, posta->Archivio().Cartella("conto@esempio.test", {"Archivio"}), 0);
  EXPECT_EQ(posta->DatiAllegato(id, 0), dati(corto, 0));
  // A file gone takes the full way, which says why.
  std::filesystem::remove(velallegatieml_test::FileDi(*posta, id));
  EXPECT_THROW((void)posta->DatiAllegato(id, 0), WErrore);
}

TEST(VelAllegatiEml, MessaggiProtettiFermatiETroppoGrandi) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  // A signed message is opened the full way (the attachments are those of what it protects).
  const std::string firmato =
      velallegatieml_test::kTesta +
      "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256; boundary=\"s\"\r\n\r\n"
      "--s\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nciao\r\n--m\r\n"
      "Content-Type: application/octet-stream; name=a.bin\r\n\r\nDATI\r\n--m--\r\n\r\n--s\r\n"
      "Content-Type: application/pgp-signature\r\n\r\n-----BEGIN PGP SIGNATURE-----\r\n\r\nAAAA\r\n-----END PGP SIGNATURE-----\r\n--s--\r\n";
  const int32_t f = posta->Archivio().Salva("conto@esempio.test", {"INBOX"}, firmato, 0, WMailFlags::Nessuno, false).Id;
  VelAllegatiEml eml;
  // An empty result, not an exception, tells the caller to take the full way.
  EXPECT_FALSE(eml.Leggi(velallegatieml_test::FileDi(*posta, f), 0));
  EXPECT_EQ(posta->DatiAllegato(f, 0), "DATI");
  // Attachments opened the full way are not counted as reads, so zero proves that the direct path
  // did not serve this one.
  EXPECT_EQ(posta->AllegatiEml().Letture(), 0u);

  // A stopped request ends before reading and between pieces.
  const int32_t g = posta->Archivio().Salva("conto@esempio.test", {"INBOX"}, velallegatieml_test::Foto(1, 3'000'000), 0,
                                            WMailFlags::Nessuno, false).Id;
  std::stop_source fermo;
  // The stop comes before the call, so the request must end with WAnnullato and return no data.
  fermo.request_stop();
  EXPECT_THROW((void)posta->DatiAllegato(g, 0, fermo.get_token()), WAnnullato);

  // Very many attachments with long names: the structure is used but not kept.
  std::string molti = velallegatieml_test::kTesta + "Content-Type: multipart/mixed; boundary=\"M\"\r\n\r\n";
  // 2200 names of more than 4000 characters make over 8.8 million characters of names in the
  // structure.
  const std::string lungo(4000, 'n');
  for (int i = 0; i < 2'200; ++i)
    molti += "--M\r\nContent-Type: application/octet-stream; name=\"" + lungo + std::to_string(i) + "\"\r\n\r\nx" +
             std::to_string(i) + "\r\n";
  molti += "--M--\r\n";
  const int32_t h = posta->Archivio().Salva("conto@esempio.test", {"INBOX"}, molti, 0, WMailFlags::Nessuno, false).Id;
  const auto file = velallegatieml_test::FileDi(*posta, h);
  // Indexes start at zero, so 2199 is the last attachment.
  EXPECT_EQ(eml.Leggi(file, 2'199)->Dati, "x2199");
  EXPECT_EQ(eml.Leggi(file, 7)->Nome, lungo + "7");
  // One parse for the signed message and one for each of the two reads above. A kept structure
  // would give 2.
  EXPECT_EQ(eml.Analisi(), 3u);
}
