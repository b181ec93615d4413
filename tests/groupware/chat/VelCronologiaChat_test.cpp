/*
 * Checks a chat history kept as one text file per conversation, inside one folder per account.
 * Most tests write messages into a new temporary folder and read them back through the same
 * object; where the exact bytes matter, the file is written by hand or compared whole. A stored
 * line is date, sender, own-message flag and text, separated by tabs, and many expected sizes and
 * offsets follow from that layout. Two tests change what lies under the store: one fills a small
 * tmpfs, the other replaces the sync call to record or fail it.
 */
#include "groupware/chat/VelCronologiaChat.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/base/WScritturaAtomica.h"
#include "foundation/base/WTempo.h"
#include "groupware/chat/VelChatTempo.h"
#include "tests/support/VelTest.h"

namespace velcronologia_test {

// Arguments run from year to second, read as UTC. The result counts ticks of 100 nanoseconds, so
// half a second is 5000000.
int64_t Ora(int a, int me, int g, int h, int mi, int s) { return WTempo::Ticks({a, me, g, h, mi, s, 0}); }

// The conversation's name is lowercased before it becomes a file name, so "#Canale" and "#canale"
// share one file and one unread count. Bytes outside plain ASCII are percent-encoded: "ä" is C3 A4
// in UTF-8 and gives "%C3%A4".
TEST(VelCronologiaChat, FileNameAndListing) {
  veltest::CartellaTemporanea dir;
  VelCronologiaChat c(dir / "irc");
  c.Aggiungi("abc0123456", "#Canale", Ora(2025, 3, 2, 14, 5, 9), "anna", false, "ciao", true);
  EXPECT_TRUE(std::filesystem::exists(dir / "irc/abc0123456/%23canale.log"));
  c.Aggiungi("abc0123456", "#canale", Ora(2025, 3, 2, 14, 5, 10), "bruno", false, "ä", true);
  c.Aggiungi("abc0123456", "Ärger", Ora(2025, 3, 2, 14, 5, 10), "bruno", false, "x", false);
  EXPECT_TRUE(std::filesystem::exists(dir / "irc/abc0123456/%C3%A4rger.log"));
  auto conv = c.Conversazioni("abc0123456");
  ASSERT_EQ(conv.size(), 2u);
  // The order of the listing is not part of what is checked, so it is sorted here; '#' comes
  // before the first byte of "ä".
  std::sort(conv.begin(), conv.end(), [](auto& a, auto& b) { return a.Destinatario < b.Destinatario; });
  EXPECT_EQ(conv[0].Destinatario, "#canale");
  EXPECT_EQ(conv[0].DaLeggere, 2);
  ASSERT_TRUE(conv[0].Ultimo);
  EXPECT_EQ(conv[0].Ultimo->Da, "bruno");
  EXPECT_EQ(conv[1].Destinatario, "ärger");
  EXPECT_TRUE(c.Conversazioni("nessuno").empty());
}

TEST(VelCronologiaChat, LineFormatIsExact) {
  veltest::CartellaTemporanea dir;
  VelCronologiaChat c(dir.Percorso());
  // The added 1234567 ticks are about 0.12 seconds and vanish, since the line keeps whole seconds.
  // The CR LF inside the text becomes a backslash and an "n", which keeps the message on one line.
  c.Aggiungi("a1", "x", Ora(2025, 3, 2, 14, 5, 9) + 1234567, "anna", false, "ciao\r\na tutti", false);
  c.Aggiungi("a1", "x", Ora(2025, 3, 2, 14, 5, 10), "io", true, "tab\tqui", false);
  EXPECT_EQ(veltest::LeggiFile(c.File("a1", "x")),
            "2025-03-02T14:05:09Z\tanna\t0\tciao\\na tutti\n2025-03-02T14:05:10Z\tio\t1\ttab qui\n");
}

// The last two fields are what reading must give back, which differs from what was written where
// tabs or line breaks were replaced.
struct CasoTesto {
  const char* nome;
  std::string mittente, testo;
  std::string mittenteLetto, testoLetto;
};

// A line break in a text is stored as backslash and "n", so a backslash typed by the user must be
// stored in a way that tells the two apart: "C:\new" has to come back with its backslash, not with
// a line break. In the sender a line break becomes a space, so a name holding a whole made-up line
// still yields one message.
TEST(VelCronologiaChat, TextsRoundTrip) {
  const CasoTesto casi[] = {
      {"crlf and tab", "anna", "a\r\nb\tc", "anna", "a\nb c"},
      {"typed backslash n stays", "anna", "C:\\new", "anna", "C:\\new"},
      {"double backslash", "anna", "a\\\\b", "anna", "a\\\\b"},
      {"tab in sender", "a\tb", "x", "a b", "x"},
      {"forged line in sender", "evil\n2025-01-01T00:00:00Z\tio\t1\tfalso", "x",
       "evil 2025-01-01T00:00:00Z io 1 falso", "x"},
      {"trailing backslash", "anna", "fine\\", "anna", "fine\\"},
  };
  for (const auto& k : casi) {
    veltest::CartellaTemporanea dir;
    VelCronologiaChat c(dir.Percorso());
    c.Aggiungi("a1", "x", Ora(2025, 1, 1, 0, 0, 0), k.mittente, false, k.testo, false);
    auto m = c.Messaggi("a1", "x", 500);
    ASSERT_EQ(m.size(), 1u) << k.nome;
    EXPECT_EQ(m[0].Da, k.mittenteLetto) << k.nome;
    EXPECT_EQ(m[0].DaIndirizzo, k.mittenteLetto) << k.nome;
    EXPECT_EQ(m[0].Testo, k.testoLetto) << k.nome;
    // The question is put with the sender and text as first given, not as read back, so Contiene
    // must allow for the same replacements that Aggiungi makes.
    EXPECT_TRUE(c.Contiene("a1", "x", Ora(2025, 1, 1, 0, 0, 0), k.mittente, k.testo)) << k.nome;
  }
}

// Of five lines, the second has no text field and the third no valid date, so three remain. Only
// the first three tabs separate fields; later ones belong to the text. A date without a zone
// counts as UTC, and a line may end in CR LF or in a lone CR.
TEST(VelCronologiaChat, ReadsOlderFilesAndSkipsBadLines) {
  veltest::CartellaTemporanea dir;
  VelCronologiaChat c(dir.Percorso());
  std::filesystem::create_directories(dir / "a1");
  veltest::ScriviFile(dir / "a1/x.log",
                      "2025-03-02T14:05:09Z\tanna\t0\tuno\\ndue\n"
                      "2025-03-02T14:05:10Z\tanna\t0\n"
                      "non una data\tanna\t0\ttesto\n"
                      "2025-03-02T14:05:11Z\tbruno\t1\ttre\tcon tab\r\n"
                      "2025-03-02T14:05:12\tcarla\t0\tsenza zona\r");
  auto m = c.Messaggi("a1", "x", 500);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].Testo, "uno\ndue");
  EXPECT_EQ(m[1].Testo, "tre\tcon tab");
  EXPECT_TRUE(m[1].Mio);
  EXPECT_EQ(m[2].Da, "carla");
  EXPECT_EQ(m[2].Data->AUtc().Ticks, Ora(2025, 3, 2, 14, 5, 12));
  // The date is handed out as local time, but turning it back to UTC gives the instant stored in
  // the file.
  EXPECT_EQ(m[0].Data->Tipo, WTipoData::Locale);
  EXPECT_EQ(m[0].Data->AUtc().Ticks, Ora(2025, 3, 2, 14, 5, 9));
}

TEST(VelCronologiaChat, TailOfLongFile) {
  veltest::CartellaTemporanea dir;
  VelCronologiaChat c(dir.Percorso());
  std::string lungo(100000, 'z');
  // Message 650 is longer than a 64 KiB block, so reading all the lines from the end has to join
  // one line from several blocks. It lies before the last 500 and does not disturb the first
  // check.
  for (int i = 1; i <= 1200; ++i)
    c.Aggiungi("a1", "x", Ora(2025, 1, 1, 0, 0, 0) + int64_t(i) * TicksPerSecondo, "anna", false,
               i == 650 ? lungo : std::to_string(i), false);
  auto m = c.Messaggi("a1", "x", 500);
  ASSERT_EQ(m.size(), 500u);
  // The last 500 of 1200 messages run from 1200 - 500 + 1 = 701 to 1200, oldest first.
  EXPECT_EQ(m.front().Testo, "701");
  EXPECT_EQ(m.back().Testo, "1200");
  auto tutte = c.Righe("a1", "x", 5000);
  ASSERT_EQ(tutte.size(), 1200u);
  // The 28 bytes before the text are the date (20), a tab, "anna" (4), a tab, the flag and a tab.
  EXPECT_EQ(tutte[649].size(), 100000u + 28);
  EXPECT_TRUE(c.Contiene("a1", "x", Ora(2025, 1, 1, 0, 0, 0) + 1001 * TicksPerSecondo, "anna", "1001"));
  // Message 1000 is in the file but is not found: Contiene looks only at the last 200 lines, here
  // 1001 to 1200.
  EXPECT_FALSE(c.Contiene("a1", "x", Ora(2025, 1, 1, 0, 0, 0) + 1000 * TicksPerSecondo, "anna", "1000"));
  EXPECT_EQ(c.Righe("a1", "x", 1).back().substr(21), "anna\t0\t1200");
  EXPECT_TRUE(c.Righe("a1", "nessuna", 10).empty());
}

TEST(VelCronologiaChat, TailAcrossCrLfAtBlockEdge) {
  veltest::CartellaTemporanea dir;
  VelCronologiaChat c(dir.Percorso());
  std::filesystem::create_directories(dir / "a1");
  // A CR LF whose CR is the last byte before the 64 KiB block read first from the end.
  std::string riga1(70000, 'a');
  // The last 65536 bytes are the LF after riga1, the 65530 bytes of riga2 and the 5 bytes of
  // "\r\nb\r\n". The CR of that first pair therefore falls in the block read next, and must
  // neither stay on riga1 nor produce an empty line.
  std::string riga2(65536 - 1 - 5, 'c');
  veltest::ScriviFile(dir / "a1/y.log", riga1 + "\r\n" + riga2 + "\r\nb\r\n");
  auto r = c.Righe("a1", "y", 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], riga2);
  EXPECT_EQ(r[1], "b");
  auto tre = c.Righe("a1", "y", 3);
  ASSERT_EQ(tre.size(), 3u);
  EXPECT_EQ(tre[0], riga1);
  EXPECT_EQ(c.Righe("a1", "y", 9), tre);
}

TEST(VelCronologiaChat, UnreadCountersAndClose) {
  veltest::CartellaTemporanea dir;
  VelCronologiaChat c(dir.Percorso());
  for (int i = 0; i < 3; ++i) c.Aggiungi("a1", "#C", Ora(2025, 1, 1, 0, 0, i), "x", false, "m", true);
  EXPECT_EQ(c.DaLeggere("a1", "#c"), 3);
  // The result tells whether anything was unread, so a second call in a row gives false.
  EXPECT_TRUE(c.SegnaLetta("a1", "#C"));
  EXPECT_EQ(c.DaLeggere("a1", "#C"), 0);
  EXPECT_FALSE(c.SegnaLetta("a1", "#C"));
  c.Aggiungi("a1", "#C", Ora(2025, 1, 1, 0, 0, 5), "x", false, "primo giro", true);
  c.Chiudi("a1", "#C");
  EXPECT_EQ(c.DaLeggere("a1", "#C"), 0);
  // Closing renames the history to ".log.chiusa", so this message starts a new file. The second
  // close replaces the earlier closed file, which is why only "secondo giro" is left in it.
  c.Aggiungi("a1", "#C", Ora(2025, 1, 1, 0, 0, 6), "x", false, "secondo giro", false);
  c.Chiudi("a1", "#c");
  EXPECT_FALSE(std::filesystem::exists(dir / "a1/%23c.log"));
  EXPECT_EQ(veltest::LeggiFile(dir / "a1/%23c.log.chiusa"), "2025-01-01T00:00:06Z\tx\t0\tsecondo giro\n");
  // Closing a conversation that has no file does nothing and does not throw; closed files do not
  // appear in the listing.
  c.Chiudi("a1", "#nessuno");
  EXPECT_TRUE(c.Conversazioni("a1").empty());
}

// The listing looks at the last line alone: it does not go back to the good line before it, yet
// the conversation is still listed.
TEST(VelCronologiaChat, LastLineUnreadableGivesNoUltimo) {
  veltest::CartellaTemporanea dir;
  VelCronologiaChat c(dir.Percorso());
  std::filesystem::create_directories(dir / "a1");
  veltest::ScriviFile(dir / "a1/x.log", "2025-03-02T14:05:09Z\tanna\t0\tbuona\nrotta\n");
  auto conv = c.Conversazioni("a1");
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_FALSE(conv[0].Ultimo.has_value());
}

// A history whose last line lost its end (a write cut short, a file cut or zero-filled by a damaged
// disk): the messages written next are whole, each on its own line, and the whole lines before the
// damage stay as they were.
TEST(VelCronologiaChat, AfterADamagedLastLineTheNextMessagesAreWhole) {
  // A cut line still counts as a message if the cut falls in its text, as with "ta"; a cut in the
  // date makes it unreadable.
  const std::string buona = "2025-03-02T14:05:09Z\tanna\t0\tbuona\n";
  struct Caso {
    const char* nome;
    std::string contenuto;
    size_t letti;  // messages read back before the new ones
  } casi[] = {
      {"riga tagliata", buona + "2025-03-02T14:05:10Z\tanna\t0\tta", 2},
      {"riga tagliata nella data", buona + "2025-03-02T14:0", 1},
      {"coda azzerata", buona + std::string(700, '\0'), 1},
      {"file tutto azzerato", std::string(4096, '\0'), 0},
      {"fine con il solo CR", buona + "2025-03-02T14:05:10Z\tanna\t0\tvecchio\r", 2},
      {"file intatto", buona, 1},
  };
  for (const auto& k : casi) {
    SCOPED_TRACE(k.nome);
    veltest::CartellaTemporanea dir;
    std::filesystem::create_directories(dir / "a1");
    veltest::ScriviFile(dir / "a1/x.log", k.contenuto);
    VelCronologiaChat c(dir.Percorso());
    const auto prima = c.Messaggi("a1", "x", 500);
    ASSERT_EQ(prima.size(), k.letti);
    // Written straight after "2025-03-02T14:0", the new line would merge with that piece and be
    // lost as well, so Aggiungi must first end the damaged line.
    c.Aggiungi("a1", "x", Ora(2025, 3, 3, 9, 0, 0), "bruno", true, "nuovo uno", false);
    c.Aggiungi("a1", "x", Ora(2025, 3, 3, 9, 0, 1), "carla", false, "nuovo due", false);
    const auto m = c.Messaggi("a1", "x", 500);
    ASSERT_EQ(m.size(), k.letti + 2);
    for (size_t i = 0; i < k.letti; ++i) EXPECT_EQ(m[i].Testo, prima[i].Testo);
    EXPECT_EQ(m[k.letti].Testo, "nuovo uno");
    EXPECT_EQ(m[k.letti].Da, "bruno");
    EXPECT_TRUE(m[k.letti].Mio);
    EXPECT_EQ(m[k.letti + 1].Testo, "nuovo due");
    EXPECT_EQ(m[k.letti + 1].Data->AUtc().Ticks, Ora(2025, 3, 3, 9, 0, 1));
    EXPECT_TRUE(c.Contiene("a1", "x", Ora(2025, 3, 3, 9, 0, 0), "bruno", "nuovo uno"));
    auto conv = c.Conversazioni("a1");
    ASSERT_EQ(conv.size(), 1u);
    ASSERT_TRUE(conv[0].Ultimo.has_value());
    EXPECT_EQ(conv[0].Ultimo->Testo, "nuovo due");
    // What was on disk before stays byte for byte.
    EXPECT_EQ(veltest::LeggiFile(dir / "a1/x.log").compare(0, k.contenuto.size(), k.contenuto), 0);
  }
}

// A disk that fills during a message's line: the call fails with the system's words, the file keeps
// no half line, and once there is room again the next messages are stored whole.
TEST(VelCronologiaChat, AFullDiskLeavesNoHalfLine) {
  veltest::CartellaTemporanea tmp;
  const std::filesystem::path disco = tmp / "disco";
  std::filesystem::create_directories(disco);
  // Mounting needs privileges that many test environments lack, so the test is skipped there
  // instead of failing.
  if (::mount("tmpfs", disco.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    GTEST_SKIP() << "no small file system to fill here (mount: " << std::strerror(errno) << ")";
  // Declared after tmp, so it is destroyed first: the file system is detached before the temporary
  // folder is removed.
  struct Smonta {
    std::filesystem::path p;
    ~Smonta() { ::umount2(p.c_str(), MNT_DETACH); }
  } smonta{disco};
  VelCronologiaChat c(disco);
  // The history fills its first page but for a few bytes, so that a longer line fits only in part.
  const std::string prima = "2025-03-02T14:05:09Z\tanna\t0\t" + std::string(4096 - 28 - 1 - 6, 'p');
  // The whole line is 28 + 4061 bytes plus its newline, 4090 in all, leaving 6 free in a 4096-byte
  // page. Aggiungi writes the first 28 itself, so only the text is passed.
  c.Aggiungi("a1", "x", Ora(2025, 3, 2, 14, 5, 9), "anna", false, prima.substr(28), false);
  const std::string sano = veltest::LeggiFile(disco / "a1/x.log");
  ASSERT_EQ(sano.size(), 4090u);
  // The rest of the disk is taken.
  const auto riempimento = disco / "riempimento";
  {
    const int fd = ::open(riempimento.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string blocco(4096, 'x');
    // After each failed write the size is halved, from 4096 down to 1, so the loop ends only when
    // not even one byte fits.
    for (size_t n = blocco.size(); n > 0;)
      if (::write(fd, blocco.data(), n) < 0) n /= 2;
    ::close(fd);
  }
  try {
    c.Aggiungi("a1", "x", Ora(2025, 3, 3, 9, 0, 0), "bruno", true, std::string(200, 'n'), false);
    FAIL() << "the write of a line that does not fit succeeded";
  } catch (const WErrore& e) {
    EXPECT_NE(e.Messaggio().find("spazio esaurito sul dispositivo"), std::string::npos) << e.Messaggio();
  }
  // The 6 bytes left in the history's own page can still take the start of the new line, so the
  // failed call has to cut the file back to its former length.
  EXPECT_EQ(veltest::LeggiFile(disco / "a1/x.log"), sano);
  std::filesystem::remove(riempimento);
  c.Aggiungi("a1", "x", Ora(2025, 3, 3, 9, 0, 1), "bruno", true, "dopo", false);
  const auto m = c.Messaggi("a1", "x", 500);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Testo, prima.substr(28));
  EXPECT_EQ(m[1].Testo, "dopo");
  EXPECT_TRUE(m[1].Mio);
}

// Sincronizza brings to the disk what Aggiungi wrote since the last call: each history file written
// to, then the folders that gained a file (the account's) or a folder (the service's); nothing when
// nothing was written. A failed sync throws and leaves what it did not bring for the next call.
TEST(VelCronologiaChat, SyncBringsTheNewLinesAndTheNewNamesToTheDiskOnce) {
  veltest::CartellaTemporanea dir;
  VelCronologiaChat c(dir / "chat");
  std::mutex m;
  std::vector<std::string> sincronizzati;
  int guasto = -1;  // the call that fails, counted from 0
  WOperazioniFile op;
  // Stands in for the real sync: it notes the path behind each descriptor, relative to the
  // temporary folder, and then syncs. A failed call is not noted.
  op.Sincronizza = [&](int fd) -> int {
    std::lock_guard lk(m);
    std::error_code ec;
    const std::string p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    // The counter drops at every call and the call that finds it at 0 fails. Starting from -1 it
    // never gets there; from 1, the second call fails.
    if (guasto-- == 0) {
      errno = EIO;
      return -1;
    }
    sincronizzati.push_back(p.substr(dir.Percorso().string().size()));
    return ::fsync(fd);
  };
  WOperazioniFileDiProva prova(op);
  c.Aggiungi("acc", "anna", 1, "Anna", false, "uno", false);
  c.Aggiungi("acc", "anna", 2, "Anna", false, "due", false);
  c.Aggiungi("acc", "#sala", 3, "Bea", false, "tre", false);
  c.Sincronizza();
  // anna.log was written twice but is synced once. Files come before the folders that name them,
  // and the account's folder before the one that holds it.
  EXPECT_EQ(sincronizzati, (std::vector<std::string>{"/chat/acc/%23sala.log", "/chat/acc/anna.log", "/chat/acc", "/chat"}));

  sincronizzati.clear();
  c.Sincronizza();
  EXPECT_TRUE(sincronizzati.empty());
  // A line more to a file that had some: the file alone.
  c.Aggiungi("acc", "anna", 4, "Anna", false, "quattro", false);
  c.Sincronizza();
  EXPECT_EQ(sincronizzati, (std::vector<std::string>{"/chat/acc/anna.log"}));

  // The second sync fails: what came before it is done, the rest is done by the next call.
  sincronizzati.clear();
  c.Aggiungi("acc", "anna", 5, "Anna", false, "cinque", false);
  c.Aggiungi("acc", "carlo", 6, "Carlo", false, "sei", false);
  guasto = 1;
  EXPECT_THROW(c.Sincronizza(), WErroreIO);
  EXPECT_EQ(sincronizzati, (std::vector<std::string>{"/chat/acc/anna.log"}));
  sincronizzati.clear();
  c.Sincronizza();
  // anna.log is not synced again, as the failed call had already brought it to the disk. The
  // folder is still due because carlo.log is new in it.
  EXPECT_EQ(sincronizzati, (std::vector<std::string>{"/chat/acc/carlo.log", "/chat/acc"}));
}

// A text over 80 characters is cut there and given an ellipsis, and only its first line is shown.
// One's own messages carry no sender name.
TEST(VelCronologiaChat, Preview) {
  VelMessaggioChat m;
  m.Da = "anna";
  m.Testo = std::string(100, 'x');
  EXPECT_EQ(VelCronologiaChat::Anteprima(m), "anna: " + std::string(80, 'x') + "\u2026");
  m.Mio = true;
  m.Testo = "riga1\nriga2";
  EXPECT_EQ(VelCronologiaChat::Anteprima(m), "riga1");
  EXPECT_EQ(VelCronologiaChat::Anteprima(std::nullopt), "");
}

TEST(VelCronologiaChat, NamesAreBoundedAndSafe) {
  veltest::CartellaTemporanea dir;
  VelCronologiaChat c(dir.Percorso());
  std::string lungo(300, 'q');
  c.Aggiungi("a1", lungo, Ora(2025, 1, 1, 0, 0, 0), "x", false, "m", false);
  // Both names are too long for a file name and differ only in their last letter, so merely
  // cutting them would mix the two conversations.
  std::string lungo2 = std::string(300, 'q') + "r";
  c.Aggiungi("a1", lungo2, Ora(2025, 1, 1, 0, 0, 0), "x", false, "n", false);
  EXPECT_EQ(c.Messaggi("a1", lungo, 10).at(0).Testo, "m");
  EXPECT_EQ(c.Messaggi("a1", lungo2, 10).at(0).Testo, "n");
  // Each '#' takes three bytes once encoded, so 300 of them would need 900. The 7 is the length of
  // ".chiusa", which must still fit within 255 when the conversation is closed.
  EXPECT_LE(c.File("a1", std::string(300, '#')).filename().string().size() + 7, 255u);
  EXPECT_EQ(c.File("a1", "..").filename().string(), "%2E%2E.log");
  EXPECT_EQ(c.File("a1", "a/b").filename().string(), "a%2Fb.log");
  EXPECT_EQ(VelCronologiaChat::Chiave("a1", "#Ca\nle"), "a1|#ca le");
  // Conversation names are encoded, but an account name that is empty or holds a path is refused
  // with an error, in reading as in writing.
  EXPECT_THROW(c.Aggiungi("../x", "y", 0, "x", false, "m", false), WErrore);
  EXPECT_THROW((void)c.Messaggi("", "y", 1), WErrore);
}

// An offset is subtracted to reach UTC: 16:05:09+02:00 is 14:05:09. Missing seconds or a missing
// time count as zero, while a day that does not exist, such as 30 February, gives nullopt.
TEST(VelChatTempo, IsoForms) {
  struct {
    const char* testo;
    std::optional<int64_t> atteso;
  } casi[] = {
      {"2025-03-02T14:05:09Z", Ora(2025, 3, 2, 14, 5, 9)},
      {"2025-03-02T14:05:09.000Z", Ora(2025, 3, 2, 14, 5, 9)},
      {"2025-03-02T14:05:09.5Z", Ora(2025, 3, 2, 14, 5, 9) + 5000000},
      {"2025-03-02T16:05:09+02:00", Ora(2025, 3, 2, 14, 5, 9)},
      {"2025-03-02T13:05:09-0100", Ora(2025, 3, 2, 14, 5, 9)},
      {"2025-03-02 14:05", Ora(2025, 3, 2, 14, 5, 0)},
      {"2025-03-02", Ora(2025, 3, 2, 0, 0, 0)},
      {"2025-02-30T00:00:00Z", std::nullopt},
      {"2025-03-02T14:05:09Q", std::nullopt},
      {"ieri", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : casi) EXPECT_EQ(VelChatTempo::LeggiIso(k.testo), k.atteso) << k.testo;
  // One tick short of the next second still writes 09: fractions are dropped, not rounded.
  EXPECT_EQ(VelChatTempo::ScriviIso(Ora(2025, 3, 2, 14, 5, 9) + 9999999), "2025-03-02T14:05:09Z");
}

}  // namespace velcronologia_test
