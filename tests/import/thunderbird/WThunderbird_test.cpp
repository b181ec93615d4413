/*
 * Checks the layer that reads a Thunderbird installation from disk: profiles, locks, mail folders,
 * message status, headers, preferences, accounts and address books. Each test writes a small tree
 * or text and compares the parsed result with a complete expected value, so an entry too many
 * fails as surely as a missing one. The tests share no state beyond the Scrivi helper. The lock
 * test also needs real processes, which Detentore and PidMorto supply by forking.
 */
#include "import/thunderbird/WThunderbird.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/VelTest.h"

namespace wthunderbird_test {

namespace fs = std::filesystem;

void Scrivi(const fs::path& p, std::string_view testo) {
  fs::create_directories(p.parent_path());
  veltest::ScriviFile(p, testo);
}

TEST(WThunderbird, ProfilesIniInstallDefaultsRelativeAndAbsolutePaths) {
  veltest::CartellaTemporanea t;
  fs::path base = t / "tb";
  fs::create_directories(base / "Profiles/uno.default");
  fs::create_directories(base / "Profiles/due.release");
  fs::create_directories(t / "assoluto");
  // The text starts with a byte order mark, a comment and a key outside any section, none of which
  // may disturb what follows. Profile1 writes "name" in lower case and has no IsRelative, which
  // then counts as relative. Profile3 points to a folder that doesn't exist and is left out.
  Scrivi(base / "profiles.ini",
         "\xEF\xBB\xBF; commento\r\n"
         "Ignorata=prima di ogni sezione\r\n"
         "[Profile0]\r\nName=uno\r\nIsRelative=1\r\nPath=Profiles/uno.default\r\nDefault=1\r\n\r\n"
         "[Profile1]\r\nname=due\r\nPath=Profiles/due.release\r\n"
         "[Profile2]\r\nName=assoluto\r\nIsRelative=0\r\nPath=" +
             (t / "assoluto").string() +
             "\r\n"
             "[Profile3]\r\nName=sparito\r\nPath=Profiles/non-esiste\r\n"
             "[Install4F96D1932A9F858E]\r\nDefault=Profiles/due.release\r\nLocked=1\r\n");
  auto profili = WThunderbird::Profili(base.string());
  // The default profile comes first and the others keep the order of the file. The Install section
  // names "due", which overrides the Default=1 of "uno".
  std::vector<WThunderbirdProfilo> attesi = {
      {"due", (base / "Profiles/due.release").string(), true},
      {"uno", (base / "Profiles/uno.default").string(), false},
      {"assoluto", (t / "assoluto").string(), false},
  };
  EXPECT_EQ(profili, attesi);

  // Without an Install section the profile's own Default=1 decides.
  auto senza = WThunderbird::AnalizzaProfiliIni("[Profile0]\nPath=a\n[Profile1]\nPath=b\nDefault=1\n[General]\nX=1\n", "/p");
  // The parser works on text alone: these folders don't exist and are still returned. A profile
  // without a Name takes the name of its section, and the General section is no profile.
  ASSERT_EQ(senza.size(), 2u);
  EXPECT_EQ(senza[0], (WThunderbirdProfilo{"Profile1", "/p/b", true}));
  EXPECT_EQ(senza[1], (WThunderbirdProfilo{"Profile0", "/p/a", false}));
  EXPECT_TRUE(WThunderbird::Profili((t / "vuota").string()).empty());

  // A profile folder reached through a link is listed.
  fs::create_directories(t / "altrove/vero");
  fs::create_directories(t / "tb2");
  fs::create_directory_symlink(t / "altrove/vero", t / "tb2/collegato");
  // The path reported is that of the link, not of its target. A lone profile without any Default
  // mark is not flagged as the default.
  Scrivi(t / "tb2/profiles.ini", "[Profile0]\nName=c\nPath=collegato\n");
  EXPECT_EQ(WThunderbird::Profili((t / "tb2").string()),
            (std::vector<WThunderbirdProfilo>{{"c", (t / "tb2/collegato").string(), false}}));
}

// Damaged entries (a NUL byte in the path, an empty absolute path) are no profiles; the good ones
// beside them are still listed, and reading never throws.
TEST(WThunderbird, DamagedProfileEntriesAreLeftOut) {
  veltest::CartellaTemporanea t;
  fs::path base = t / "tb";
  fs::create_directories(base / "buono");
  const std::string buono = "[Profile9]\nName=buono\nPath=buono\n";
  struct Caso {
    const char* nome;
    std::string voce;
  };
  // The lengths are given explicitly because a string built from the bare literal would stop at
  // the NUL byte. In the first case 11 bytes of section line, 7 of name and 9 of path make 27, and
  // they must be counted again if the text changes.
  const std::vector<Caso> casi = {
      {"NUL in a relative path", std::string("[Profile0]\nName=x\nPath=a\0b\n", 27)},
      {"NUL in an absolute path", std::string("[Profile0]\nName=x\nIsRelative=0\nPath=/tmp\0/x\n", 44)},
      {"only a NUL", std::string("[Profile0]\nName=x\nIsRelative=0\nPath=\0\n", 38)},
      {"empty absolute path", "[Profile0]\nName=x\nIsRelative=0\nPath=\n"},
      {"NUL in the install default", std::string("[Install1]\nDefault=b\0uono\n", 26)},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    // The damaged entry stands before the good one, so the reader has to get past it to find the
    // other.
    Scrivi(base / "profiles.ini", c.voce + buono);
    std::vector<WThunderbirdProfilo> profili;
    EXPECT_NO_THROW(profili = WThunderbird::Profili(base.string()));
    ASSERT_EQ(profili.size(), 1u);
    EXPECT_EQ(profili[0].Nome, "buono");
    EXPECT_EQ(profili[0].Percorso, (base / "buono").string());
    // The parser is also called by itself, without the check for existing folders, which could
    // otherwise hide a path with a NUL in it.
    for (const auto& p : WThunderbird::AnalizzaProfiliIni(c.voce, "/p"))
      EXPECT_EQ(p.Percorso.find('\0'), std::string::npos);
  }
}

// A process that holds a POSIX lock on `file` until its pipe closes.
struct Detentore {
  // A separate process is needed because POSIX record locks belong to the process: one that asks
  // about a file never sees its own lock as a conflict.
  pid_t pid = -1;
  int scrivi = -1;
  explicit Detentore(const fs::path& file) {
    // This pipe keeps the child alive, and the second one tells the parent when the lock has been
    // taken. Without that signal the test could look before the lock exists.
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    int pronto[2];
    EXPECT_EQ(pipe(pronto), 0);
    pid = fork();
    if (pid == 0) {
      // The child must give up its copy of the write end, or its own read would never see the end
      // of the pipe when the parent closes it.
      close(p[1]);
      close(pronto[0]);
      int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
      // Zeroed start and length, counted from the beginning of the file, cover the whole of it.
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      // Leaving through _exit skips the exit handlers and buffered output inherited from the test
      // process.
      if (fd < 0 || fcntl(fd, F_SETLK, &l) != 0) _exit(2);
      (void)!write(pronto[1], "x", 1);
      // The read below blocks until the parent closes its end, and the child's exit then releases
      // the lock.
      char c;
      (void)!read(p[0], &c, 1);
      _exit(0);
    }
    close(p[0]);
    // If the child fails and exits, the read below returns 0 instead of waiting forever, because
    // no write end is left open.
    close(pronto[1]);
    char c;
    EXPECT_EQ(read(pronto[0], &c, 1), 1);
    close(pronto[0]);
    scrivi = p[1];
  }
  ~Detentore() {
    // The order matters: waiting before closing would hang, as the child ends only when the pipe
    // closes. After the wait the process is gone and so is its lock.
    close(scrivi);
    waitpid(pid, nullptr, 0);
  }
};

// The child is waited for before its number is returned; otherwise it would remain a zombie, and
// its pid would still look alive.
pid_t PidMorto() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(WThunderbird, InUseFollowsLiveLocksOnly) {
  // One byte is held back from the call, so the zeroed array stays terminated even if the name is
  // cut short.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // Each case becomes the target of a symbolic link called "lock", holding a host address and a
  // pid. The target is plain text and need not exist as a path. A dead process on this computer
  // frees the profile; a process on another computer or a target that can't be parsed counts as in
  // use.
  struct Caso {
    std::string nome;
    std::optional<std::string> collegamento;
    bool atteso;
  } casi[] = {
      {"senza blocchi", std::nullopt, false},
      {"processo vivo qui", "127.0.0.1:+" + std::to_string(getpid()), true},
      {"processo morto qui", "127.0.0.1:+" + std::to_string(PidMorto()), false},
      {"processo morto, nome del computer", std::string(host) + ":+" + std::to_string(PidMorto()), false},
      {"altro computer", "192.0.2.77:+1", true},
      {"bersaglio illeggibile", "qualcosa", true},
  };
  for (const auto& c : casi) {
    veltest::CartellaTemporanea t;
    if (c.collegamento) fs::create_symlink(*c.collegamento, t / "lock");
    EXPECT_EQ(WThunderbird::InUso(t.Percorso().string()), c.atteso) << c.nome;
  }
  veltest::CartellaTemporanea t;
  veltest::ScriviFile(t / ".parentlock", "");
  veltest::ScriviFile(t / "parent.lock", "");
  // The mere presence of the lock files means nothing: only a lock held on one of them counts.
  EXPECT_FALSE(WThunderbird::InUso(t.Percorso().string()));
  {
    Detentore d(t / ".parentlock");
    EXPECT_TRUE(WThunderbird::InUso(t.Percorso().string()));
  }
  EXPECT_FALSE(WThunderbird::InUso(t.Percorso().string()));
  // Asking whether the profile is in use must leave the lock file in place.
  EXPECT_TRUE(fs::exists(t / ".parentlock"));
}

TEST(WThunderbird, WalksMailAndImapMailWithoutIndexesOrLinks) {
  veltest::CartellaTemporanea t;
  fs::path p = t / "profilo";
  fs::path locali = p / "Mail/Local Folders";
  Scrivi(locali / "Inbox", "From a\n\nx\n");
  Scrivi(locali / "Inbox.msf", "indice");
  Scrivi(locali / "Inbox.sbd/Work", "From b\n\nyy\n");
  Scrivi(locali / "Inbox.sbd/Vuota", "");
  Scrivi(locali / "Inbox.sbd/Work.sbd/Sotto", "From c\n\nz\n");
  Scrivi(locali / "Trash.mab", "rubrica");
  Scrivi(locali / "msgFilterRules.dat", "regole");
  Scrivi(locali / "msgFilterRules", "regole");
  Scrivi(locali / ".nascosto", "x");
  Scrivi(locali / "filtri.JSON", "x");
  // One link leads back to the parent folder and the other to the root of the file system.
  // Following the first would make the walk go round in circles, and following the second would
  // take it out of the profile.
  fs::create_directory_symlink("..", locali / "giro.sbd");
  fs::create_directory_symlink("/", locali / "radice");
  Scrivi(p / "Mail/pop.example.com/Inbox", "From d\n\n1234\n");
  Scrivi(p / "Mail/pop.example.com/md/cur/1:2,S", "12");
  Scrivi(p / "Mail/pop.example.com/md/new/2", "345");
  Scrivi(p / "Mail/pop.example.com/md/tmp/3", "nope");
  Scrivi(p / "Mail/pop.example.com/vuota-md/cur/0", "");
  Scrivi(p / "Mail/pop.example.com/vuota-md/figlia.sbd/F", "ff");
  Scrivi(p / "Mail/pop.example.com/ignota/Dentro", "mai vista");
  Scrivi(p / "ImapMail/imap.example.com/INBOX", "From e\n\nimap\n");
  using T = WThunderbirdTipo;
  auto cart = [](std::string acc, T tipo, std::vector<std::string> per, fs::path orig, bool md, int64_t dim) {
    return WThunderbirdCartella{std::move(acc), tipo, std::move(per), orig.string(), md, dim};
  };
  // An mbox has its file length as size, 10 bytes for the first one. The maildir adds up "cur" and
  // "new", 2 + 3 = 5, and leaves out "tmp". Empty folders are not listed, yet the subfolder below
  // an empty maildir still is. The plain directory "ignota" is neither a maildir nor an ".sbd", so
  // nothing inside it is seen.
  std::vector<WThunderbirdCartella> attese = {
      cart("Local Folders", T::Locale, {"Inbox"}, locali / "Inbox", false, 10),
      cart("Local Folders", T::Locale, {"Inbox", "Work"}, locali / "Inbox.sbd/Work", false, 11),
      cart("Local Folders", T::Locale, {"Inbox", "Work", "Sotto"}, locali / "Inbox.sbd/Work.sbd/Sotto", false, 10),
      cart("pop.example.com", T::Pop, {"Inbox"}, p / "Mail/pop.example.com/Inbox", false, 13),
      cart("pop.example.com", T::Pop, {"md"}, p / "Mail/pop.example.com/md", true, 5),
      cart("pop.example.com", T::Pop, {"vuota-md", "figlia", "F"}, p / "Mail/pop.example.com/vuota-md/figlia.sbd/F",
           false, 2),
      cart("imap.example.com", T::Imap, {"INBOX"}, p / "ImapMail/imap.example.com/INBOX", false, 13),
  };
  auto cartelle = WThunderbird::Cartelle(p.string());
  EXPECT_EQ(cartelle, attese);
  // The comparison above doesn't stop the test on failure, so the size is asserted before an
  // element is used.
  ASSERT_GE(cartelle.size(), 3u);
  EXPECT_EQ(cartelle[2].Nome(), "Inbox/Work/Sotto");
  EXPECT_TRUE(WThunderbird::Cartelle((t / "manca").string()).empty());

  // This file is created after "new/2" but must be listed before it: all of "cur" comes first,
  // then "new", each ordered by name.
  Scrivi(p / "Mail/pop.example.com/md/new/1:2,S", "b");
  auto file = WThunderbird::FileMaildir((p / "Mail/pop.example.com/md").string());
  EXPECT_EQ(file, (std::vector<std::string>{(p / "Mail/pop.example.com/md/cur/1:2,S").string(),
                                            (p / "Mail/pop.example.com/md/new/1:2,S").string(),
                                            (p / "Mail/pop.example.com/md/new/2").string()}));
}

TEST(WThunderbird, StatusBitsAndMaildirLetters) {
  using F = WMailFlags;
  // The header is hexadecimal: 0001 read, 0002 replied, 0004 flagged, 0008 deleted, 1000
  // forwarded. So 0006 gives replied and flagged, and 0009 read and deleted. Text that is no
  // number and the five-digit value give no flags. A maildir name adds its letters to the header's
  // bits, and "!" is accepted in place of ":" before the "2".
  struct Caso {
    std::string stato;
    std::optional<std::string> nome;
    WThunderbirdStato atteso;
  } casi[] = {
      {"0009", std::nullopt, {F::Letto, true}},
      {"1001", std::nullopt, {F::Letto | F::Inoltrato, false}},
      {" 0006 ", std::nullopt, {F::Risposto | F::Contrassegnato, false}},
      {"zz", std::nullopt, {F::Nessuno, false}},
      {"10000", std::nullopt, {F::Nessuno, false}},
      {"", "123.host:2,ST", {F::Letto, true}},
      {"", "123.host!2,RFP", {F::Risposto | F::Contrassegnato | F::Inoltrato, false}},
      {"0001", "x:2,F", {F::Letto | F::Contrassegnato, false}},
      {"0000", "senza-marcatore", {F::Nessuno, false}},
  };
  for (const auto& c : casi) {
    // With no status given, the header line is put after the blank line instead. It is body text
    // there, and its 0009 must not mark the message as deleted.
    std::string m = c.stato.empty() ? "Subject: x\n\nX-Mozilla-Status: 0009\n"
                                    : "Subject: x\nX-Mozilla-Status: " + c.stato + "\r\n\r\ncorpo\n";
    auto nome = c.nome ? std::optional<std::string_view>(*c.nome) : std::nullopt;
    EXPECT_EQ(WThunderbird::Stato(m, nome), c.atteso) << c.stato << " " << c.nome.value_or("-");
  }
}

TEST(WThunderbird, HeaderLookupAndMozillaLinesRemoved) {
  const std::string m =
      "X-Mozilla-Status: 0001\r\n"
      "X-Mozilla-Status2: 00000000\r\n"
      "X-Mozilla-Keys: $label1 lavoro\r\n"
      "                                 \r\n"
      "Subject: Prova\r\n"
      "\tpiegata\r\n"
      "X-Account-Key: account3\r\n"
      "x-mozilla-draft-info: internal/draft; vcard=0\r\n"
      "\tcontinua\r\n"
      "From: a@example.com\r\n"
      "\r\n"
      "X-Mozilla-Status: nel corpo\r\n";
  // A removed header takes its folded lines with it, even one made only of blanks, which must not
  // be mistaken for the end of the headers. The match ignores case, the fold of Subject is kept,
  // and the body line stays as it is.
  EXPECT_EQ(WThunderbird::SenzaIntestazioniMozilla(m),
            "Subject: Prova\r\n"
            "\tpiegata\r\n"
            "From: a@example.com\r\n"
            "\r\n"
            "X-Mozilla-Status: nel corpo\r\n");
  // Only the first line of a folded header is returned.
  EXPECT_EQ(WThunderbird::Intestazione(m, "subject"), "Prova");
  EXPECT_EQ(WThunderbird::Intestazione(m, "X-Mozilla-Keys"), "$label1 lavoro");
  EXPECT_EQ(WThunderbird::Intestazione(m, "To"), std::nullopt);
  // The single byte E8 is not valid UTF-8, so it is read in a one-byte Western encoding and comes
  // back as UTF-8.
  EXPECT_EQ(WThunderbird::Intestazione("Subject: caff\xE8\n\n", "Subject"), "caffè");
  // The result is the offset of the blank line itself: two lines of 5 bytes give 10, and one line
  // with CRLF gives 6. Without a blank line it is the length of the text, 9 here.
  EXPECT_EQ(WThunderbird::FineIntestazioni("A: b\nC: d\n\ncorpo"), 10u);
  EXPECT_EQ(WThunderbird::FineIntestazioni("A: b\r\n\r\ncorpo"), 6u);
  EXPECT_EQ(WThunderbird::FineIntestazioni("A: b\nC: d"), 9u);
  // Without a header block end the whole text is the header block.
  EXPECT_EQ(WThunderbird::SenzaIntestazioniMozilla("X-Mozilla-Status: 1\nA: b"), "A: b");
}

TEST(WThunderbird, PreferencesParseQuotedBareAndEscapedValues) {
  auto p = WThunderbird::AnalizzaPreferenze(
      "// Mozilla User Preferences\n"
      "user_pref(\"a.percorso\", \"C:\\\\Users\\\\io\");\n"
      "user_pref(\"a.riga\", \"uno\\ndue\\ttre\");\n"
      "user_pref(\"a.unicode\", \"caff\\u00e8 \\ud83d\\ude00\");\n"
      "user_pref(\"a.virgolette\", \"di \\\"lui\\\"\");\n"
      "user_pref(\"a.numero\",   -42 );\n"
      "user_pref(\"a.vero\", true);\n"
      "user_pref(\"a.doppia\", \"prima\");\n"
      "user_pref(\"a.doppia\", \"seconda\");\n"
      "user_pref(\"A.Doppia\", \"altra chiave\");\n"
      "user_pref(\"rotta\", \"senza fine);\n"
      "user_pref (\"spazio.prima\", 1);\n"
      "user_pref(\"senza.punto.e.virgola\", 1)\n"
      "user_pref(\"a.utf8\", \"città\");\n");
  // Thirteen lines give nine entries. The unclosed string, the space before the parenthesis and
  // the missing semicolon are each dropped without harming the lines after them. A repeated key
  // keeps its last value, but keys differing in case are separate. The two halves of the surrogate
  // pair become one character.
  WThunderbirdPreferenze attese = {
      {"a.percorso", "C:\\Users\\io"},
      {"a.riga", "uno\ndue\ttre"},
      {"a.unicode", "caffè 😀"},
      {"a.virgolette", "di \"lui\""},
      {"a.numero", "-42"},
      {"a.vero", "true"},
      {"a.doppia", "seconda"},
      {"A.Doppia", "altra chiave"},
      {"a.utf8", "città"},
  };
  EXPECT_EQ(p, attese);
}

TEST(WThunderbird, AccountsFromPreferences) {
  veltest::CartellaTemporanea t;
  Scrivi(t / "prefs.js",
         "\xEF\xBB\xBF"
         "user_pref(\"mail.accountmanager.accounts\", \"account1, account2,account3,,account4,account5,account6\");\n"
         "user_pref(\"mail.account.account1.server\", \"server1\");\n"
         "user_pref(\"mail.account.account1.identities\", \"id1,id9\");\n"
         "user_pref(\"mail.server.server1.type\", \"imap\");\n"
         "user_pref(\"mail.server.server1.hostname\", \"imap.example.com\");\n"
         "user_pref(\"mail.server.server1.userName\", \"io\");\n"
         "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]ImapMail/imap.example.com\");\n"
         "user_pref(\"mail.identity.id1.useremail\", \"io@example.com\");\n"
         "user_pref(\"mail.identity.id1.fullName\", \"Io Stesso\");\n"
         "user_pref(\"mail.identity.id1.smtpServer\", \"smtp1\");\n"
         "user_pref(\"mail.smtpserver.smtp1.hostname\", \"smtp.example.com\");\n"
         "user_pref(\"mail.smtpserver.smtp1.port\", 587);\n"
         "user_pref(\"mail.smtpserver.smtp1.try_ssl\", 2);\n"
         "user_pref(\"mail.account.account2.server\", \"server2\");\n"
         "user_pref(\"mail.account.account2.identities\", \"id2\");\n"
         "user_pref(\"mail.server.server2.type\", \"pop3\");\n"
         "user_pref(\"mail.server.server2.socketType\", 3);\n"
         "user_pref(\"mail.server.server2.directory\", \"/home/io/pop\");\n"
         "user_pref(\"mail.identity.id2.useremail\", \"pop@example.com\");\n"
         "user_pref(\"mail.smtp.defaultserver\", \"smtp1\");\n"
         "user_pref(\"mail.account.account3.server\", \"server3\");\n"
         "user_pref(\"mail.server.server3.type\", \"pop3\");\n"
         "user_pref(\"mail.server.server3.socketType\", 0);\n"
         "user_pref(\"mail.server.server3.port\", \"x\");\n"
         "user_pref(\"mail.account.account4.server\", \"server4\");\n"
         "user_pref(\"mail.server.server4.type\", \"none\");\n"
         "user_pref(\"mail.account.account5.server\", \"server5\");\n"
         "user_pref(\"mail.server.server5.type\", \"nntp\");\n"
         "user_pref(\"mail.account.account6.identities\", \"id1\");\n");
  auto acc = WThunderbird::Account(t.Percorso().string());
  // Six accounts are named, and the blank item in the list is ignored. The fourth and fifth have
  // types that aren't mail servers to import, and the sixth has no server, so three remain.
  ASSERT_EQ(acc.size(), 3u);
  // With neither port nor socket type set, IMAP gets port 993 and security 3. The first of the two
  // identities supplies name, address and outgoing server, and the profile marker in the relative
  // directory is replaced by the profile folder.
  WThunderbirdAccount a1{"account1", "io@example.com", "Io Stesso", "imap", "imap.example.com", 993, 3, "io",
                         (t / "ImapMail/imap.example.com").string(), "smtp.example.com", 587, 2};
  EXPECT_EQ(acc[0], a1);
  EXPECT_EQ(acc[1].Porta, 995);
  EXPECT_EQ(acc[1].Cartella, "/home/io/pop");
  EXPECT_EQ(acc[1].ServerSmtp, "smtp.example.com");  // the default outgoing server
  // The port in the file is not a number, so the default for POP3 with security 0 is used. The
  // account has no identity either, which leaves the address empty and falls back to the default
  // outgoing server.
  EXPECT_EQ(acc[2].Porta, 110);
  EXPECT_EQ(acc[2].Sicurezza, 0);
  EXPECT_EQ(acc[2].Cartella, std::nullopt);
  EXPECT_EQ(acc[2].Indirizzo, "");
  EXPECT_EQ(acc[2].ServerSmtp, "smtp.example.com");
  EXPECT_EQ(acc[2].PortaSmtp, 587);
  EXPECT_TRUE(WThunderbird::Account((t / "manca").string()).empty());
}

TEST(WThunderbird, AddressBooksNamedAndOrdered) {
  veltest::CartellaTemporanea t;
  Scrivi(t / "prefs.js",
         "user_pref(\"ldap_2.servers.pab.filename\", \"abook.sqlite\");\n"
         "user_pref(\"ldap_2.servers.pab.description\", \"chrome://messenger/locale/addressbook/addressBook.properties\");\n"
         "user_pref(\"ldap_2.servers.lavoro.filename\", \"ABOOK-2.sqlite\");\n"
         "user_pref(\"ldap_2.servers.lavoro.description\", \"Lavoro\");\n"
         "user_pref(\"ldap_2.servers.history.filename\", \"history.sqlite\");\n"
         "user_pref(\"ldap_2.servers.history.description\", \"Aaa raccolti\");\n");
  for (const char* f : {"abook.sqlite", "abook-2.sqlite", "abook-1.sqlite", "history.sqlite", "places.sqlite",
                        "abook.sqlite-wal"})
    Scrivi(t / f, "x");
  auto r = WThunderbird::Rubriche(t.Percorso().string());
  // The personal book comes first and the collected one last, whatever their names: "Aaa raccolti"
  // would otherwise lead the list. A book without preferences is named after its file. The
  // preference "ABOOK-2.sqlite" is matched ignoring case, and the path keeps the spelling on disk.
  // Other databases and the "-wal" file are left out.
  std::vector<WThunderbirdRubrica> attese = {
      {"Rubrica personale", (t / "abook.sqlite").string(), false},
      {"abook-1", (t / "abook-1.sqlite").string(), false},
      {"Lavoro", (t / "abook-2.sqlite").string(), false},
      {"Aaa raccolti", (t / "history.sqlite").string(), true},
  };
  EXPECT_EQ(r, attese);
}

}  // namespace wthunderbird_test
