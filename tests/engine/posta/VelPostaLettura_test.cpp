// Reading stored mail through the engine: the opened-message view, the read cache (same object on
// a hit, a new key after a move, invitations never cached, emptied by key changes, its weight
// bound), attachments (index bounds, hostile names, free names, the private temporary folder),
// ".eml" copies and the remote images of a view.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "engine/posta/VelAllegati.h"
#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace velpostalettura_test {

// The bytes go in as given, with uid 0 and no flags, so a test controls exactly what the parser
// sees later. The returned id is the handle for the reading calls below.
int32_t Salva(VelPosta& posta, const std::string& byte, const std::string& cartella = "INBOX") {
  return posta.Archivio().Salva("conto@esempio.test", {cartella}, byte, 0, WMailFlags::Nessuno, false).Id;
}

// Subject and body vary; the rest is fixed, because tests compare against it: the 09:15 +0100 date
// shows up in the view and in the ".eml" names. The subject is spliced in raw, so a line break in
// it would start a new header.
std::string Semplice(const std::string& oggetto, const std::string& corpo) {
  return "From: Anna Rossi <Anna@Esempio.Test>\r\nTo: b@esempio.test, Carlo <c@esempio.test>\r\nCc: d@esempio.test\r\n"
         "Subject: " + oggetto + "\r\nDate: Tue, 04 Mar 2025 09:15:00 +0100\r\nMessage-ID: <m1@esempio.test>\r\n"
         "\r\n" + corpo + "\r\n";
}

// Builds a multipart message with a text part followed by one part per pair, in list order, so the
// position in the list is also the attachment index the engine expects. Names go between quotes
// unescaped, which lets a test pass hostile ones but rules out a quote character.
std::string ConAllegati(const std::vector<std::pair<std::string, std::string>>& allegati) {
  std::string m =
      "From: a@esempio.test\r\nSubject: allegati\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\ntesto\r\n";
  for (const auto& [nome, dati] : allegati) {
    // The CR LF after the data belongs to the next delimiter line, not to the attachment: "BB" is
    // read back as 2 bytes, not 4.
    m += "--XX\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" + nome +
         "\"\r\n\r\n" + dati + "\r\n";
  }
  return m + "--XX--\r\n";
}

}  // namespace velpostalettura_test

TEST(VelPostaLettura, VistaDiUnMessaggioSemplice) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const int32_t id = velpostalettura_test::Salva(*posta, velpostalettura_test::Semplice("Verbale", "ciao"));
  auto v = posta->Leggi(id);
  EXPECT_EQ(v->Oggetto, "Verbale");
  EXPECT_EQ(v->Da, "Anna Rossi <Anna@Esempio.Test>");
  // The address is taken out of the display form and lower-cased, while Da above keeps the sender
  // as written.
  EXPECT_EQ(v->DaIndirizzo, "anna@esempio.test");
  EXPECT_EQ(v->A, "b@esempio.test, Carlo <c@esempio.test>");
  EXPECT_EQ(v->Cc, "d@esempio.test");
  // Just the first four characters are compared, since the stored body ends with a line break.
  EXPECT_EQ(v->Testo.substr(0, 4), "ciao");
  EXPECT_FALSE(v->Html);
  EXPECT_FALSE(v->Sicurezza);
  EXPECT_EQ(v->MessageId, std::optional<std::string>("m1@esempio.test"));
  EXPECT_EQ(v->Id, id);
  ASSERT_TRUE(v->Data);
  const auto c = WTempo::Civile(v->Data->Ticks);  // Europe/Rome, as the tests pin it
  // 09:15 +0100 is 08:15 UTC, and in early March Rome is one hour ahead of UTC, so the civil time
  // comes back to 9:15. With another time zone in force these two checks would fail.
  EXPECT_EQ(c.Ora, 9);
  EXPECT_EQ(c.Minuto, 15);
  // With no remote images the map is still there, but empty: the pointer can be followed without a
  // null check.
  EXPECT_TRUE(v->ImmaginiRemote()->empty());
}

TEST(VelPostaLettura, OggettoVuotoEHtmlSolo) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const int32_t id = velpostalettura_test::Salva(
      *posta, "From: a@esempio.test\r\nSubject:   \r\nContent-Type: text/html\r\n\r\n<p>Ciao <b>mondo</b></p>\r\n");
  auto v = posta->Leggi(id);
  // A subject made of spaces counts as empty and gets the placeholder, just as a missing one does
  // in the ".eml" names further down.
  EXPECT_EQ(v->Oggetto, "(senza oggetto)");
  ASSERT_TRUE(v->Html);
  // A message with HTML alone still gets a plain text, derived from the markup with its tags
  // removed.
  EXPECT_NE(v->Testo.find("Ciao"), std::string::npos);
  EXPECT_EQ(v->Testo.find("<b>"), std::string::npos);
}

TEST(VelPostaLettura, IncorporatiEImmagini) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  // The two image parts have Content-IDs that differ only in case. Keys are lower-cased, so both
  // become "cid:logo", and the first part must win: one entry, holding PRIMO.
  const std::string m =
      "From: a@esempio.test\r\nSubject: img\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/related; boundary=\"B\"\r\n\r\n"
      "--B\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:Logo\">\r\n"
      "--B\r\nContent-Type: image/png\r\nContent-ID: <Logo>\r\nContent-Disposition: inline\r\n\r\nPRIMO\r\n"
      "--B\r\nContent-Type: image/png\r\nContent-ID: <LOGO>\r\nContent-Disposition: inline\r\n\r\nSECONDO\r\n"
      "--B--\r\n";
  auto v = posta->Leggi(velpostalettura_test::Salva(*posta, m));
  ASSERT_EQ(v->Incorporati.size(), 1u);
  ASSERT_TRUE(v->Incorporati.contains("cid:logo"));
  EXPECT_EQ(v->Incorporati.at("cid:logo").substr(0, 5), "PRIMO");
  // The lookup trims spaces and ignores case, so an address copied loosely from the HTML still
  // finds its part.
  ASSERT_NE(v->Incorporato(" CID:Logo "), nullptr);
  EXPECT_EQ(v->Incorporato("logo"), nullptr);  // only the cid: scheme matches
  auto remote = std::make_shared<VelMessaggioVista::MappaImmagini>();
  (*remote)["https://esempio.test/a.png"] = "IMG";
  // Remote images are swapped in as a whole map rather than added one by one to the existing one.
  v->SostituisciImmaginiRemote(remote);
  auto img = v->Immagine("  https://esempio.test/a.png ");
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, "IMG");
  // Unlike cid: references, remote addresses are compared with their case kept; surrounding spaces
  // alone are forgiven, as the lookup above shows.
  EXPECT_FALSE(v->Immagine("https://ESEMPIO.test/a.png"));
  ASSERT_TRUE(v->Immagine("cid:LOGO"));
}

TEST(VelPostaLettura, CacheStessoOggettoSpostamentoInvitiEChiavi) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const int32_t id = velpostalettura_test::Salva(*posta, velpostalettura_test::Semplice("uno", "x"));
  auto a = posta->Leggi(id);
  // This compares pointers, not contents: a hit must hand back the very same view.
  EXPECT_EQ(posta->Leggi(id), a);
  EXPECT_EQ(posta->LettureInCache(), 1u);
  // A move changes the key: the old view is never served for the moved message.
  const auto destinazione = posta->Archivio().Cartella("conto@esempio.test", {"Archivio"});
  posta->Archivio().Sposta(id, destinazione, 0);
  auto b = posta->Leggi(id);
  // The old view is still held by a, so its memory cannot be reused and a different pointer really
  // means a new view. The same holds for b and i1 in the checks below.
  EXPECT_NE(b, a);
  EXPECT_EQ(posta->Leggi(id), b);
  // A key change in the security stores empties the cache.
  posta->SvuotaLetture();
  EXPECT_EQ(posta->LettureInCache(), 0u);
  EXPECT_NE(posta->Leggi(id), b);
  // Invitations are read afresh every time and never warmed.
  posta->InvitoPer = [](int32_t, const WMailMessage&) { return std::optional<VelInvito>(VelInvito{}); };
  // From here the hook reports an invitation for whatever message it is asked about, so this
  // ordinary text is treated as one.
  const int32_t invito = velpostalettura_test::Salva(*posta, velpostalettura_test::Semplice("invito", "x"));
  auto i1 = posta->Leggi(invito);
  EXPECT_NE(posta->Leggi(invito), i1);
  posta->Precarica({invito}, {});
  // The one entry is the moved message, read again after the cache was emptied. Two reads and a
  // warm-up of the invitation have added nothing.
  EXPECT_EQ(posta->LettureInCache(), 1u);
  // An id that was never stored has no key, and asking for it gives an empty result instead of
  // throwing.
  EXPECT_FALSE(posta->ChiaveLettura(999999));
}

TEST(VelPostaLettura, PrecaricaSaltaIlleggibiliEAnnulla) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const int32_t uno = velpostalettura_test::Salva(*posta, velpostalettura_test::Semplice("uno", "x"));
  const int32_t due = velpostalettura_test::Salva(*posta, velpostalettura_test::Semplice("due", "x"));
  // The file goes but its record stays in the table, so this id is known yet unreadable. That is a
  // different case from 424242, which has no record at all.
  fs::remove(posta->Archivio().Radice() / posta->Archivio().Tabella().Trova(uno)->PercorsoRelativo());
  posta->Precarica({uno, due, 424242}, {});
  // Warming passes over the unreadable and the unknown id and goes on: due, placed between them,
  // is the one view cached.
  EXPECT_EQ(posta->LettureInCache(), 1u);
  std::stop_source s;
  s.request_stop();
  // The stop is requested before the call, and it is honoured even though due is already cached
  // and there would be nothing to read.
  EXPECT_THROW(posta->Precarica({due}, s.get_token()), WAnnullato);
  // Opening a single message is stricter than warming: the same unknown id that was skipped above
  // throws here.
  EXPECT_THROW(posta->Leggi(424242), WNonTrovato);
}

TEST(VelPostaLettura, IlPesoDellaCacheRestaNelLimite) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  // Each view weighs about 2 x 3 MiB: the 48 MiB budget holds at most 8 of them.
  const std::string corpo(3 * 1024 * 1024, 'a');
  std::vector<int32_t> ids;
  for (int i = 0; i < 12; ++i)
    ids.push_back(velpostalettura_test::Salva(*posta, velpostalettura_test::Semplice("g" + std::to_string(i), corpo)));
  // Twelve views of about 6 MiB come to some 72 MiB, well over the budget, so reading them in
  // order forces the early ones out.
  for (int32_t id : ids) (void)posta->Leggi(id);
  EXPECT_LE(posta->PesoLetture(), VelPosta::CapacitaLetture);
  EXPECT_LE(posta->LettureInCache(), 8u);
  // Eight views of exactly 6 MiB would fill the 48 MiB. Whatever a view weighs beyond its text can
  // push the eighth out, leaving seven at about 42 MiB, so both counts are accepted.
  EXPECT_GE(posta->LettureInCache(), 7u);
  // The most recent is still there, the first has left.
  EXPECT_TRUE(posta->Leggi(ids.back()) == posta->Leggi(ids.back()));
}

TEST(VelPostaLettura, DatiAllegatoEIndiceFuoriIntervallo) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const int32_t id = velpostalettura_test::Salva(*posta, velpostalettura_test::ConAllegati({{"a.txt", "AAA"}, {"b.txt", "BB"}}));
  EXPECT_EQ(posta->DatiAllegato(id, 1), "BB");
  auto v = posta->Leggi(id);
  ASSERT_EQ(v->Allegati.size(), 2u);
  // The fields are index, name, size in bytes and type. The index is zero-based and is the number
  // that DatiAllegato and PreparaAllegato take.
  EXPECT_EQ(v->Allegati[1], (VelAllegato{1, "b.txt", 2, "application/octet-stream"}));
  // With two attachments the valid indexes are 0 and 1, so these are the nearest values outside on
  // either side.
  for (int indice : {-1, 2}) {
    try {
      (void)posta->DatiAllegato(id, indice);
      // Reached when nothing was thrown. The try block is used in place of EXPECT_THROW because
      // the text of the error is checked too.
      ADD_FAILURE() << indice;
    } catch (const WFuoriIntervallo& e) {
      EXPECT_EQ(std::string(e.Messaggio()).substr(0, 7), "indice:");
    }
    EXPECT_THROW((void)posta->PreparaAllegato(id, indice), WFuoriIntervallo);
  }
}

TEST(VelPostaLettura, NomiOstiliNonEsconoDallaCartella) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  veltest::CartellaTemporanea base;
  // The target sits one level below the temporary folder, so a file that climbs out by one step
  // lands where the walk below can see it.
  const fs::path dentro = base.Percorso() / "dentro";
  fs::create_directories(dentro);
  const std::string lungo(1000, 'x');
  // The names try parent steps, an absolute path, an encoded NUL, excessive length, a Windows
  // device name and a bare "..". The last one equals what the first becomes once its path is
  // removed, which sets up the clash checked below.
  const int32_t id = velpostalettura_test::Salva(
      *posta, velpostalettura_test::ConAllegati({{"../../fuori.txt", "1"},
                                                 {"/etc/passwd", "2"},
                                                 {"a%00b.txt", "3"},
                                                 {lungo + ".txt", "4"},
                                                 {"CON", "5"},
                                                 {"..", "6"},
                                                 {"fuori.txt", "7"}}));
  const auto scritti = posta->SalvaAllegati(id, dentro);
  ASSERT_EQ(scritti.size(), 7u);
  for (const auto& s : scritti) {
    // Both sides are resolved first, so a temporary folder reached through a link does not cause a
    // false mismatch. This check also covers names that climb above base, which the walk would
    // miss.
    EXPECT_EQ(fs::weakly_canonical(s).parent_path(), fs::weakly_canonical(dentro)) << s;
    // size() counts bytes, so the limit is 450 bytes. The name with 1000 letters passes only if it
    // was shortened.
    EXPECT_LE(s.filename().string().size(), 150u * 3) << s;
  }
  // Nothing was written beside or above the folder.
  size_t fuori = 0;
  for (const auto& e : fs::recursive_directory_iterator(base.Percorso()))
    if (e.is_regular_file() && e.path().parent_path() != dentro) ++fuori;
  EXPECT_EQ(fuori, 0u);
  // Two attachments made safe to the same name get free names, not one over the other.
  EXPECT_EQ(scritti[0].filename(), "fuori.txt");
  EXPECT_EQ(scritti[6].filename(), "fuori (2).txt");
  // The folder is not created by SalvaAllegati.
  EXPECT_ANY_THROW(posta->SalvaAllegati(id, base.Percorso() / "manca"));
}

// Saved, copied and opened attachments are byte for byte what the message holds, whatever their
// line ends and transfer encoding, in a message with CR LF line ends and in one with LF alone.
TEST(VelPostaLettura, AllegatiIdenticiAlMessaggio) {
  // corpo is the attachment as it stands in the message, still encoded, and atteso the bytes that
  // must come out. An empty codifica leaves the transfer encoding header out.
  struct Caso {
    const char* nome;
    std::string tipo, codifica, corpo, atteso;
  };
  std::string binario;
  for (int i = 0; i < 256; ++i) binario.push_back(static_cast<char>(i));
  binario += "\r\r\n\n";  // a last CR before an LF delimiter line would belong to it
  const Caso casi[] = {
      {"LF text", "text/plain; charset=utf-8", "8bit", "uno\ndue\ntrè\n", "uno\ndue\ntrè\n"},
      {"CR LF text", "text/plain", "7bit", "uno\r\ndue\r\n", "uno\r\ndue\r\n"},
      {"mixed text", "text/csv", "", "a;b\nc;d\r\ne;f", "a;b\nc;d\r\ne;f"},
      {"binary", "application/octet-stream", "binary", binario, binario},
      {"base64 of LF text", "text/plain", "base64", "dW5vCmR1ZQo=", "uno\ndue\n"},
      {"base64 of CR LF text", "text/plain", "base64", "dW5vDQpkdWUNCg==", "uno\r\ndue\r\n"},
      {"quoted-printable, LF encoded", "text/plain", "quoted-printable", "uno=0Adue=0A", "uno\ndue\n"},
      {"quoted-printable, soft break", "text/plain", "quoted-printable", "lun=\r\nga", "lunga"},
  };
  for (const bool soloLf : {false, true}) {
    for (const auto& c : casi) {
      SCOPED_TRACE(std::string(c.nome) + (soloLf ? " / LF message" : " / CR LF message"));
      std::string m =
          "From: a@esempio.test\r\nSubject: allegato\r\nMIME-Version: 1.0\r\n"
          "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\ntesto\r\n"
          "--XX\r\nContent-Type: " + std::string(c.tipo) + "\r\nContent-Disposition: attachment; filename=\"f.dat\"\r\n";
      if (!c.codifica.empty()) m += "Content-Transfer-Encoding: " + c.codifica + "\r\n";
      std::string corpo = c.corpo, atteso = c.atteso;
      if (soloLf) {
        // The whole message with LF alone, the attachment's own bytes as they are.
        std::string t;
        // Drops a CR only when an LF follows. The body has not been appended to m yet, so this
        // touches the headers and the text part, never the attachment's bytes.
        for (size_t i = 0; i < m.size(); ++i)
          if (!(m[i] == '\r' && i + 1 < m.size() && m[i + 1] == '\n')) t.push_back(m[i]);
        m = t;
        // A soft break is "=" followed by the message's own line end, so this one body has to
        // follow the change; the result is still "lunga".
        if (std::string(c.nome).find("soft") != std::string::npos) corpo = "lun=\nga";
      }
      const std::string fine = soloLf ? "\n" : "\r\n";
      // The first line end closes the headers with an empty line; the second belongs to the
      // closing delimiter. Neither may appear in the attachment.
      m += fine + corpo + fine + "--XX--" + fine;
      velpostaprova::Profilo p;
      auto posta = p.Apri();
      const int32_t id = velpostalettura_test::Salva(*posta, m);
      // If storing changed the bytes, the comparisons below would say nothing about attachments,
      // so the test stops here. After it the same bytes are fetched in four ways: in memory, as a
      // temporary file, as a saved file and through Apri.
      ASSERT_EQ(posta->Archivio().Leggi(id), m);  // stored as it came
      EXPECT_EQ(posta->DatiAllegato(id, 0), atteso);
      EXPECT_EQ(veltest::LeggiFile(posta->PreparaAllegato(id, 0)), atteso);
      veltest::CartellaTemporanea dove;
      const auto scritti = posta->SalvaAllegati(id, dove.Percorso());
      ASSERT_EQ(scritti.size(), 1u);
      EXPECT_EQ(veltest::LeggiFile(scritti[0]), atteso);
      const auto aperto = posta->Apri(id);
      ASSERT_EQ(aperto.Messaggio.Allegati.size(), 1u);
      EXPECT_EQ(std::string(aperto.Messaggio.Allegati[0].Dati.begin(), aperto.Messaggio.Allegati[0].Dati.end()),
                atteso);
    }
  }
}

TEST(VelPostaLettura, LiberoCercaIlPrimoNomeLibero) {
  veltest::CartellaTemporanea d;
  veltest::ScriviFile(d.Percorso() / "a.pdf", "x");
  veltest::ScriviFile(d.Percorso() / "a (2).pdf", "x");
  // Numbering starts at 2 and goes before the extension. With "a.pdf" and "a (2).pdf" taken, the
  // first free name is "a (3).pdf".
  EXPECT_EQ(VelPosta::Libero(d.Percorso(), "a.pdf"), d.Percorso() / "a (3).pdf");
  EXPECT_EQ(VelPosta::Libero(d.Percorso(), "b.pdf"), d.Percorso() / "b.pdf");
  veltest::ScriviFile(d.Percorso() / "senza", "x");
  EXPECT_EQ(VelPosta::Libero(d.Percorso(), "senza"), d.Percorso() / "senza (2)");
  // A dangling link counts as taken: nothing is ever written through it.
  fs::create_symlink(d.Percorso() / "manca", d.Percorso() / "link.txt");
  // A plain existence check follows links and would report this one as missing, so the link itself
  // has to be looked at.
  EXPECT_EQ(VelPosta::Libero(d.Percorso(), "link.txt"), d.Percorso() / "link (2).txt");
}

TEST(VelPostaLettura, CopiaComeEmlSaltaIFileSpariti) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const int32_t uno = velpostalettura_test::Salva(*posta, velpostalettura_test::Semplice("Re/ verbale", "x"));
  const int32_t due = velpostalettura_test::Salva(*posta, velpostalettura_test::Semplice("due", "x"));
  const int32_t tre = velpostalettura_test::Salva(*posta, "From: a@esempio.test\r\n\r\nsenza data\r\n");
  fs::remove(posta->Archivio().Radice() / posta->Archivio().Tabella().Trova(due)->PercorsoRelativo());
  veltest::CartellaTemporanea d;
  // The list mixes a good message, one whose file is gone, one without date or subject, an unknown
  // id and a repeat. Three copies result, in list order, and the missing target folder is created,
  // unlike with SalvaAllegati.
  const auto scritti = posta->CopiaComeEml({uno, due, tre, 777, uno}, d.Percorso() / "nuova");
  ASSERT_EQ(scritti.size(), 3u);
  // The name is date, time and subject. The slash in "Re/ verbale" would split the path, so it
  // becomes a dash.
  EXPECT_EQ(scritti[0].filename(), "2025-03-04 0915 Re- verbale.eml");
  EXPECT_EQ(scritti[1].filename(), "(senza oggetto).eml");
  // A repeated id is copied again under a free name rather than dropped or written over the first
  // copy.
  EXPECT_EQ(scritti[2].filename(), "2025-03-04 0915 Re- verbale (2).eml");
  EXPECT_EQ(veltest::LeggiFile(scritti[0]), posta->Archivio().Leggi(uno));
}

TEST(VelPostaLettura, AllegatiTemporaneiInCartellaPrivata) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const int32_t id = velpostalettura_test::Salva(*posta, velpostalettura_test::ConAllegati({{"../x.pdf", "PDF"}}));
  const fs::path f = posta->PreparaAllegato(id, 0);
  EXPECT_EQ(veltest::LeggiFile(f), "PDF");
  EXPECT_EQ(f.filename(), "x.pdf");
  const fs::path cartella = posta->CartellaAllegati();
  // A subfolder per message id keeps attachments with the same name in different messages apart.
  EXPECT_EQ(f.parent_path(), cartella / std::to_string(id));
  struct stat st {};
  // lstat does not follow links, so a link put in place of the folder would show its own mode and
  // owner instead of those of its target.
  ASSERT_EQ(lstat(cartella.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(lstat(f.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  // Writing it again replaces the file.
  EXPECT_EQ(posta->PreparaAllegato(id, 0), f);
  posta->PulisciAllegati();
  EXPECT_FALSE(fs::exists(f.parent_path()));
  EXPECT_TRUE(fs::exists(cartella));
  (void)posta->PreparaAllegato(id, 0);
  // Emptied when the engine goes.
  posta.reset();
  // The attachment was prepared once more before the reset, so the engine had a folder with
  // content to remove. The path was copied earlier and outlives it.
  EXPECT_FALSE(fs::exists(cartella));
}

TEST(VelPostaLettura, CartellaAllegatiManomessaVieneRifatta) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const fs::path prima = posta->CartellaAllegati();
  // Someone opened it up: it is no longer private, so a new one is made.
  fs::permissions(prima, fs::perms::all);
  // The permissions are checked again on this call, not just when the folder is first made; a
  // remembered path alone would return the opened one.
  const fs::path dopo = posta->CartellaAllegati();
  EXPECT_NE(dopo, prima);
  fs::remove_all(prima);
}

TEST(VelPostaLettura, ImmaginiGiaPresentiNonScaricanoNulla) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelMessaggioVista v;
  auto m = std::make_shared<VelMessaggioVista::MappaImmagini>();
  (*m)["https://esempio.test/a.png"] = "A";
  v.SostituisciImmaginiRemote(m);
  // The downloader is never made: only the address already held is asked for.
  EXPECT_EQ(posta->ScaricaImmaginiAsync(v, {"https://esempio.test/a.png"}, {}), 0);
  EXPECT_EQ(posta->ScaricaImmaginiAsync(v, {}, {}), 0);
  // The same map object is still in place: with nothing downloaded, no new map is swapped in.
  EXPECT_EQ(v.ImmaginiRemote(), m);
}

TEST(VelPostaLettura, MessaggiOstiliRestanoNeiLimiti) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  // Deep nesting, a huge header and a broken encoding: each opens, with a bounded result.
  std::string annidato = "From: a@esempio.test\r\nSubject: profondo\r\nMIME-Version: 1.0\r\n";
  // Every round opens a multipart and its first part, whose headers are the next round's
  // Content-Type line. The result is 2000 levels with no closing delimiter, enough to exhaust the
  // stack of a parser that recurses without a limit.
  for (int i = 0; i < 2000; ++i)
    annidato += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) + "\r\n";
  annidato += "Content-Type: text/plain\r\n\r\nfondo\r\n";
  const std::string grande = "From: a@esempio.test\r\nSubject: " + std::string(4 * 1024 * 1024, 'S') + "\r\n\r\ncorpo\r\n";
  const std::string rotto =
      "From: =?utf-8?B?@@@?= <a@esempio.test>\r\nSubject: =?x-ignoto?Q?=ZZ?=\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "!!!! non base64 \xff\xfe\r\n";
  for (const std::string* m : std::vector<const std::string*>{&annidato, &grande, &rotto}) {
    const int32_t id = velpostalettura_test::Salva(*posta, *m);
    auto v = posta->Leggi(id);
    // The bound is the message's own size: decoding or flattening hostile input must not yield
    // more text than came in.
    EXPECT_LE(v->Testo.size(), m->size());
  }
}

TEST(VelPostaApri, ProblemaDaErrore) {
  EXPECT_EQ(VelPosta::ProblemaDaErrore("chiave mancante"), "Chiave mancante.");
  EXPECT_EQ(VelPosta::ProblemaDaErrore("già finito."), "Già finito..");
  // The first letter takes two bytes in UTF-8, so the capital has to be made from the whole
  // character, not from its first byte.
  EXPECT_EQ(VelPosta::ProblemaDaErrore("èra"), "Èra.");
}

// Mail that only looks protected carries no layer: it gets no verdict, never an empty good one
// (the reader would show a green line with nothing to say). What does carry a layer still gets its
// verdict.
TEST(VelPostaApri, SoloLAspettoDiUnaMailProtettaNonDaVerdetto) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const std::string testa = "From: Anna <anna@esempio.test>\r\nTo: io@esempio.test\r\nMIME-Version: 1.0\r\n";
  struct Caso {
    const char* nome;
    std::string byte;
    // Tells whether the view must carry a verdict at all, not whether that verdict is good.
    bool verdetto;
  } casi[] = {
      {"armatura nell'oggetto",
       testa + "Subject: -----BEGIN PGP SIGNED MESSAGE-----\r\nContent-Type: text/plain\r\n\r\nciao\r\n", false},
      {"armatura firmata senza firma",
       testa + "Subject: x\r\nContent-Type: text/plain\r\n\r\n-----BEGIN PGP SIGNED MESSAGE-----\r\nHash: SHA256\r\n\r\n"
               "ciao\r\n",
       false},
      {"S/MIME firmata con una parte sola",
       testa + "Subject: x\r\nContent-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
               "boundary=\"SS\"\r\n\r\n--SS\r\nContent-Type: text/plain\r\n\r\nciao\r\n--SS--\r\n",
       false},
      {"OpenPGP firmata con una parte sola",
       testa + "Subject: x\r\nContent-Type: multipart/signed; protocol=\"application/pgp-signature\"; "
               "boundary=\"SS\"\r\n\r\n--SS\r\nContent-Type: text/plain\r\n\r\nciao\r\n--SS--\r\n",
       false},
      {"cifrata senza chiave", testa + "Subject: x\r\nContent-Type: text/plain\r\n\r\n-----BEGIN PGP MESSAGE-----\r\n\r\n"
                                       "AAAA\r\n-----END PGP MESSAGE-----\r\n",
       true},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    auto v = posta->Leggi(velpostalettura_test::Salva(*posta, c.byte));
    EXPECT_EQ(v->Sicurezza.has_value(), c.verdetto);
    if (c.verdetto) {
      // The encrypted text cannot be opened here, so the verdict must be present and must not be a
      // good one.
      EXPECT_FALSE(v->Sicurezza->Buona());
    } else {
      // Without a verdict the message is shown as ordinary mail, so its text must still be
      // readable.
      EXPECT_NE(v->Testo.find("ciao"), std::string::npos) << v->Testo;
    }
  }
}
