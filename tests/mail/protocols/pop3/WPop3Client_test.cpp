// The POP3 client against scripted servers (what a real server will not do) and its reader fed from
// memory, whole and in small chunks.

#include "mail/protocols/pop3/WPop3Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "net/conn/WXOAuth2.h"
#include "tests/mail/protocols/imap/FlussoProva.h"
#include "tests/peers/ServerFinto.h"
#include "tests/support/VelTest.h"

namespace {

using namespace std::chrono_literals;
using velpeer::Canale;
using velpeer::ServerFinto;

// This list holds neither STLS nor SASL, so a client asked for StartTls stops after CAPA, while a
// plain connection goes on to the next scripted reply.
const std::string kCapa = "+OK elenco\r\nUSER\r\nUIDL\r\n.\r\n";

std::string S(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Greets, then answers each line the client sends with the next text of `risposte` (sent as is;
// the first answers CAPA), then waits for the client to go.
std::function<void(Canale&)> Copione(std::vector<std::string> risposte, std::string saluto = "+OK pronto\r\n") {
  // Captured by value: the script runs after Copione has returned, when references to `risposte`
  // and `saluto` would dangle.
  return [=](Canale& c) {
    c.Invia(saluto);
    for (const auto& r : risposte) {
      // Replies go out by position, whatever the command was, so a test must make its calls in the
      // order of its script. When no further line comes, the remaining replies are dropped.
      if (!c.LeggiRiga()) return;
      c.Invia(r);
    }
    // Returning from a script hangs up on the client. Waiting here keeps the connection open, so a
    // test can still find it usable after the last reply.
    c.AttendiChiusura(3s);
  };
}

using Log = veltest::RegistroProva;

// Puts the exception's type name and text in one string, so a single comparison pins both. A call
// that throws nothing gives "(nessun errore)", which shows up as a mismatch where a failure was
// expected. Only WErrore is caught; anything else escapes and fails the test.
template <class F>
std::string Messaggio(F&& f) {
  try {
    f();
  } catch (const WErrore& e) {
    return std::string(e.NomeTipo()) + ": " + e.Messaggio();
  }
  return "(nessun errore)";
}

// These readers are static and take one line as text, so odd server replies are checked here
// without a stream.
TEST(WPop3Lettore, SenzaStatoEUid) {
  // The prefix is matched by its exact case and without asking for a word end, so "-ERRORE" leaves
  // "ORE". What follows it is trimmed on both sides, and a line without the prefix comes back
  // whole.
  struct {
    const char* riga;
    const char* senza;
  } senza[] = {
      {"-ERR  non c'e' \t", "non c'e'"}, {"-ERR", ""}, {"-ER", "-ER"}, {"-err minuscolo", "-err minuscolo"},
      {"+OK va bene", "+OK va bene"},    {"-ERRORE", "ORE"},
  };
  for (const auto& c : senza) EXPECT_EQ(WPop3Lettore::Senza(c.riga), c.senza) << c.riga;

  // The line is cut at every single space, and each field falls back to 0 by itself when its piece
  // does not parse or overflows. In "+OK 2147483648 9223372036854775807" the count is one past the
  // 32-bit maximum and gives 0, yet the size is still read. Signs are accepted here, but a lone
  // "+" is not a number.
  struct {
    const char* riga;
    int32_t numero;
    int64_t dimensione;
  } stato[] = {
      {"+OK 2 320", 2, 320},
      {"+OK 5", 5, 0},
      {"+OK  5 1000", 0, 5},  // the empty second piece does not parse; the count's digits become the size
      {"+OK", 0, 0},
      {"+OK x y", 0, 0},
      {"+OK -3 +7 altro", -3, 7},
      {"+OK 2147483648 9223372036854775807", 0, INT64_MAX},
      {"+OK -2147483648 -9223372036854775808", INT32_MIN, INT64_MIN},
      {"+OK 4\t 12\t", 4, 12},
      {"+OK 1x 2", 0, 2},
      {"+OK + 2", 0, 2},
  };
  for (const auto& c : stato)
    EXPECT_EQ(WPop3Lettore::Stato(c.riga), (std::pair<int32_t, int64_t>{c.numero, c.dimensione})) << c.riga;

  using U = std::optional<std::pair<std::string, int32_t>>;
  // Stricter than the STAT reading: the number must be bare digits at the very start, so "+4" and
  // " 4" are refused, and an overflow drops the line instead of giving 0. The space is what makes
  // the line valid: "3" gives nothing, while "4 " gives number 4 with an empty id.
  struct {
    const char* riga;
    U atteso;
  } uid[] = {
      {"1 abc", U{{"abc", 1}}},
      {"2  def ", U{{"def", 2}}},
      {"3", std::nullopt},
      {"x ghi", std::nullopt},
      {"+4 a", std::nullopt},
      {" 4 a", std::nullopt},
      {"4 ", U{{"", 4}}},
      {"2147483648 grande", std::nullopt},
      {"07 zero", U{{"zero", 7}}},
  };
  for (const auto& c : uid) EXPECT_EQ(WPop3Lettore::Uid(c.riga), c.atteso) << c.riga;

  using D = std::optional<std::pair<int32_t, int64_t>>;
  // Both numbers must be bare digits in range, or the whole line is dropped. Extra spaces between
  // them and text after the size are tolerated, so "3 400 altro" gives 3 and 400.
  struct {
    const char* riga;
    D atteso;
  } dimensione[] = {
      {"1 120", D{{1, 120}}},
      {"2  300 ", D{{2, 300}}},
      {"3 400 altro", D{{3, 400}}},
      {"4 9223372036854775807", D{{4, INT64_MAX}}},
      {"4 9223372036854775808", std::nullopt},
      {"5 -1", std::nullopt},
      {"5 +1", std::nullopt},
      {"5 1x", std::nullopt},
      {"5", std::nullopt},
      {"5 ", std::nullopt},
      {" 5 1", std::nullopt},
      {"x 1", std::nullopt},
      {"2147483648 1", std::nullopt},
  };
  for (const auto& c : dimensione) EXPECT_EQ(WPop3Lettore::Dimensione(c.riga), c.atteso) << c.riga;
}

// One reply stream read whole and one byte at a time gives the same listing and message.
TEST(WPop3Lettore, ElencoEMessaggioInteriEAPezzi) {
  // Three replies back to back, so each call must stop exactly at its own end or the next one
  // reads the wrong text. The two kinds undo dots differently: a listing turns "..1 punto" into
  // ".1 punto" but keeps ".x", while a message drops the first dot even from ".c". In "x\r\r\n"
  // only the last CR belongs to the line end; the other stays in the text.
  const std::string dati =
      "ciao\r\n..1 punto\r\n.x\r\n\r\n.\r\n"                                  // listing
      "a\r\n..b\r\n.c\r\n..\r\n\r\nsolo lf\nx\r\r\nfine senza cr\n.\r\n"  // message
      "-ERR caf\xE9\r\n";                                                   // non-UTF-8 status line
  // Size 0 hands out the data whole. The small sizes make CR and LF fall into different reads:
  // with 2, the line "..1 punto" arrives with its CR at the end of one piece and its LF at the
  // start of the next.
  for (size_t pezzo : {0, 1, 2, 7}) {
    FlussoProva f(dati, pezzo);
    WPop3Lettore l(f);
    EXPECT_EQ(l.Multiriga({}), (std::vector<std::string>{"ciao", ".1 punto", ".x", ""})) << pezzo;
    EXPECT_EQ(S(l.Messaggio({})), "a\r\n.b\r\nc\r\n.\r\n\r\nsolo lf\r\nx\r\r\nfine senza cr\r\n") << pezzo;
    // The lone byte E9 is not valid UTF-8, so the status line carries U+FFFD in its place, the
    // bytes EF BF BD.
    EXPECT_EQ(l.Riga({}), "-ERR caf\xEF\xBF\xBD") << pezzo;
    // With the data used up, a further read is an I/O error and not an empty line, which a caller
    // could take for an answer.
    EXPECT_EQ(Messaggio([&] { l.Riga({}); }), "WErroreIO: connessione chiusa dal server");
  }
}

// The line cap counts the text without its end: 16 letters plus CR LF pass, 17 do not. The message
// budget counts line ends: 38 + 2 is exactly 40 and passes, while 22 + 21 is 43 and fails although
// the letters alone are 39. The listing shares that budget: three lines of 12 bytes fit, and six
// more make 42. The inputs with no line end show that the caps act during reading, without waiting
// for an LF.
TEST(WPop3Lettore, LimitiDiRigaElencoEMessaggio) {
  WPop3Limiti lim;
  lim.MaxRiga = 16;
  lim.MaxMessaggio = 40;
  struct {
    const char* nome;
    std::string dati;
    int cosa;  // 0 line, 1 listing, 2 message
    std::string atteso;
  } casi[] = {
      {"riga al limite", std::string(16, 'a') + "\r\n", 0, ""},
      {"riga oltre", std::string(17, 'a') + "\r\n", 0, "WPop3Exception: riga del server POP3 oltre 16 byte"},
      {"riga senza fine", std::string(100000, 'a'), 0, "WPop3Exception: riga del server POP3 oltre 16 byte"},
      {"elenco al limite", "0123456789\r\n0123456789\r\n0123456789\r\n.\r\n", 1, ""},
      {"elenco oltre", "0123456789\r\n0123456789\r\n0123456789\r\n0123\r\n.\r\n", 1,
       "WPop3Exception: elenco del server POP3 oltre 40 byte"},
      // A body line may be longer than a status line, up to the message's budget.
      {"messaggio al limite", std::string(38, 'm') + "\r\n.\r\n", 2, ""},
      {"messaggio oltre", std::string(20, 'm') + "\r\n" + std::string(19, 'm') + "\r\n.\r\n", 2,
       "WPop3Exception: messaggio del server POP3 oltre 40 byte"},
      {"una riga enorme", std::string(1 << 20, 'm'), 2, "WPop3Exception: messaggio del server POP3 oltre 40 byte"},
  };
  for (const auto& c : casi) {
    // Pieces of 5 bytes make each cap be reached across several reads, not within a single one.
    FlussoProva f(c.dati, 5);
    WPop3Lettore l(f, lim);
    std::string esito = Messaggio([&] {
      if (c.cosa == 0) l.Riga({});
      if (c.cosa == 1) l.Multiriga({});
      if (c.cosa == 2) l.Messaggio({});
    });
    EXPECT_EQ(esito, c.atteso.empty() ? "(nessun errore)" : c.atteso) << c.nome;
  }
  // After a message the status-line limit is back.
  FlussoProva f(std::string(30, 'm') + "\r\n.\r\n" + std::string(17, 's') + "\r\n", 3);
  WPop3Lettore l(f, lim);
  EXPECT_EQ(l.Messaggio({}).size(), 32u);
  EXPECT_EQ(Messaggio([&] { l.Riga({}); }), "WPop3Exception: riga del server POP3 oltre 16 byte");
}

// The greeting is quoted whole in the error, "-ERR" included, unlike the refusal of a command,
// whose prefix is stripped. A security value outside the enumeration is a caller's mistake and so
// has an exception type of its own.
TEST(WPop3Connessione, SalutoRifiutatoESicurezzaNonValida) {
  ServerFinto s(Copione({}, "-ERR [SYS/TEMP] troppo occupato\r\n"));
  WPop3Client cl;
  EXPECT_EQ(Messaggio([&] { cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna); }),
            "WPop3Exception: il server non è pronto: -ERR [SYS/TEMP] troppo occupato");
  EXPECT_FALSE(cl.Connesso());
  EXPECT_THROW(cl.ConnettiAsync("127.0.0.1", s.Porta(), static_cast<WImapSicurezza>(3)), WArgomentoNonValido);
}

TEST(WPop3Connessione, CapacitaEStls) {
  {
    // Blank lines are skipped; names ignore case; only the first word counts.
    ServerFinto s(Copione({"+OK\r\nstls\r\nSASL PLAIN XOAUTH2\r\n   \r\nUIDL\r\n.\r\n"}));
    WPop3Client cl;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    EXPECT_EQ(cl.Capacita().size(), 3u);
    for (const char* c : {"STLS", "sasl", "UIDL"}) EXPECT_TRUE(cl.HaCapacita(c)) << c;
    EXPECT_FALSE(cl.HaCapacita("PLAIN"));
  }
  {
    // CAPA refused: no capabilities, and with STLS asked the client tries STLS anyway.
    ServerFinto s(Copione({"-ERR sconosciuto\r\n", "-ERR [SYS/PERM] niente TLS qui\r\n"}));
    WPop3Client cl;
    EXPECT_EQ(Messaggio([&] { cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::StartTls); }),
              "WPop3Exception: STLS: [SYS/PERM] niente TLS qui");
    // A connection left in clear text after a failed STLS is closed: no password may follow.
    EXPECT_FALSE(cl.Connesso());
    // The refused CAPA did not stop the client from trying STLS: with no list at all, it cannot
    // tell whether the server offers it.
    EXPECT_EQ(s.Ricevute(), (std::vector<std::string>{"CAPA", "STLS"}));
  }
  {
    // Capabilities listed without STLS: refused without trying.
    ServerFinto s(Copione({kCapa}));
    WPop3Client cl;
    EXPECT_EQ(Messaggio([&] { cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::StartTls); }),
              "WPop3Exception: il server non offre STLS");
    // Here the list was given and lacks STLS, so the client must stop after CAPA instead of
    // sending a command the server has not announced.
    EXPECT_EQ(s.Ricevute(), (std::vector<std::string>{"CAPA"}));
  }
}

TEST(WPop3Accesso, UserPassERegistroMascherato) {
  {
    ServerFinto s(Copione({kCapa, "+OK\r\n", "-ERR [AUTH] credenziali errate \r\n"}));
    WPop3Client cl;
    Log log;
    cl.Registro = log.Funzione();
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    EXPECT_EQ(Messaggio([&] { cl.LoginAsync("mario", "segretissima"); }),
              "WPop3Exception: accesso rifiutato: [AUTH] credenziali errate");
    // The log shows status lines as received, so the trailing space stays here although the error
    // text has it trimmed. The names listed by CAPA are left out, and the password is replaced
    // before the line reaches the hook.
    EXPECT_EQ(log.righe, (std::vector<std::string>{"S: +OK pronto", "C: CAPA", "S: +OK elenco", "C: USER mario",
                                                   "S: +OK", "C: PASS ***", "S: -ERR [AUTH] credenziali errate "}));
    // Masking touches the log alone; the server must still get the real password.
    EXPECT_EQ(s.Ricevute().back(), "PASS segretissima");
    // A refusal leaves the connection usable.
    EXPECT_TRUE(cl.Connesso());
  }
  {
    ServerFinto s(Copione({kCapa, "-ERR utente sconosciuto\r\n"}));
    WPop3Client cl;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    EXPECT_EQ(Messaggio([&] { cl.LoginAsync("nessuno", "x"); }), "WPop3Exception: USER: utente sconosciuto");
  }
}

// A refused sign-in is told as such (the engine says "wrong user or password" on it) and reads in
// the interface's language around the server's own words.
TEST(WPop3Accesso, AccessoRifiutatoNellaLinguaConLeParoleDelServer) {
  // Only the client's own words follow the language. The text after the colon is the server's and
  // must be the same in both cases.
  const struct {
    const char* lingua;
    std::string atteso;
  } casi[] = {{"it", "accesso rifiutato: [AUTH] credenziali errate"},
              {"en", "sign-in refused: [AUTH] credenziali errate"}};
  for (const auto& c : casi) {
    SCOPED_TRACE(c.lingua);
    VelLingua::Imposta(c.lingua);
    ServerFinto s(Copione({kCapa, "+OK\r\n", "-ERR [AUTH] credenziali errate\r\n"}));
    WPop3Client cl;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    try {
      cl.LoginAsync("mario", "x");
      ADD_FAILURE();
    } catch (const WPop3Exception& e) {
      EXPECT_EQ(e.Messaggio(), c.atteso);
      // The flag lets a caller recognise a refused sign-in without comparing text, which changes
      // with the language.
      EXPECT_TRUE(e.AccessoRifiutato);
    }
  }
  // The language is set for more than this block, so it goes back to Italian: the other tests
  // compare Italian texts.
  VelLingua::Imposta("it");
  // A refusal of the user name alone is not the sign-in's.
  ServerFinto s(Copione({kCapa, "-ERR utente sconosciuto\r\n"}));
  WPop3Client cl;
  cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
  try {
    cl.LoginAsync("nessuno", "x");
    ADD_FAILURE();
  } catch (const WPop3Exception& e) {
    EXPECT_FALSE(e.AccessoRifiutato);
  }
}

TEST(WPop3Accesso, XOAuth2ConSfidaDiErrore) {
  // The count includes CAPA: 2 means CAPA and AUTH, 3 adds the empty line that answers a "+"
  // challenge. That line is needed for the server to send its final -ERR, and must not follow a
  // direct refusal, where it would be taken for a new command.
  struct {
    const char* nome;
    std::vector<std::string> risposte;
    std::string esito;
    size_t righeInviate;
  } casi[] = {
      {"accettato", {kCapa, "+OK benvenuto\r\n"}, "(nessun errore)", 2},
      {"+ da solo", {kCapa, "+\r\n", "-ERR token scaduto\r\n"}, "WPop3Exception: accesso rifiutato: token scaduto", 3},
      {"+ con testo", {kCapa, "+ eyJzdGF0dXMiOiI0MDEifQ==\r\n", "-ERR no\r\n"}, "WPop3Exception: accesso rifiutato: no",
       3},
      {"rifiuto diretto", {kCapa, "-ERR [AUTH] no\r\n"}, "WPop3Exception: accesso rifiutato: [AUTH] no", 2},
  };
  for (const auto& c : casi) {
    ServerFinto s(Copione(c.risposte));
    WPop3Client cl;
    Log log;
    cl.Registro = log.Funzione();
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    EXPECT_EQ(Messaggio([&] { cl.AutenticaXOAuth2Async("mario@example.test", "tok-123"); }), c.esito) << c.nome;
    auto r = s.Ricevute();
    // An ASSERT, because the lines below index into `r` and a shorter list would be read past its
    // end.
    ASSERT_EQ(r.size(), c.righeInviate) << c.nome;
    EXPECT_EQ(r[1], "AUTH XOAUTH2 " + XOAuth2("mario@example.test", "tok-123"));
    if (c.righeInviate == 3) {
      EXPECT_EQ(r[2], "");
    }
    // The encoded string contains the token, so it has to stay out of the log just like a
    // password.
    for (const auto& l : log.righe) EXPECT_EQ(l.find(XOAuth2("mario@example.test", "tok-123")), std::string::npos);
    EXPECT_NE(std::find(log.righe.begin(), log.righe.end(), "C: AUTH XOAUTH2 ***"), log.righe.end());
  }
}

TEST(WPop3Casella, StatUidlRetrEDele) {
  // The replies serve, in order, CAPA, STAT, UIDL, RETR 1, RETR 2, RETR 7, DELE 2, DELE 1 and
  // QUIT. Moving one of the calls below without its reply shifts all that follow.
  ServerFinto s(Copione({
      kCapa,
      "+OK 3 1200\r\n",
      "+OK elenco\r\n1 aaa\r\n2  bbb\r\n3\r\nx ccc\r\n..4 ddd\r\n4 ddd\r\n.\r\n",
      "+OK 20 ottetti\r\nSubject: x\r\n\r\n..punto\ncr doppio\r\r\n.\r\n",
      "+OK 99999999999999999999999 ottetti\r\nx\r\n.\r\n",
      "-ERR  nessun messaggio 7 \r\n",
      "-ERR gia' cancellato\r\n",
      "+OK cancellato\r\n",
      "+OK ciao\r\n",
  }));
  WPop3Client cl;
  Log log;
  cl.Registro = log.Funzione();
  cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
  EXPECT_EQ(cl.StatoAsync(), (std::pair<int32_t, int64_t>{3, 1200}));
  // Three lines are dropped without failing the listing: "3" has no id, "x ccc" has no number, and
  // "..4 ddd" loses one dot and becomes ".4 ddd", which does not start with a digit.
  EXPECT_EQ(cl.UidAsync(), (std::vector<std::pair<std::string, int32_t>>{{"aaa", 1}, {"bbb", 2}, {"ddd", 4}}));
  EXPECT_EQ(S(cl.ScaricaAsync(1)), "Subject: x\r\n\r\n.punto\r\ncr doppio\r\r\n");
  // The announced size is a hint only, however wrong.
  EXPECT_EQ(S(cl.ScaricaAsync(2)), "x\r\n");
  EXPECT_EQ(Messaggio([&] { cl.ScaricaAsync(7); }), "WPop3Exception: RETR: nessun messaggio 7");
  // The error names the command word alone, without its argument, while a success returns the
  // whole status line.
  EXPECT_EQ(Messaggio([&] { cl.OkAsync("DELE 2"); }), "WPop3Exception: DELE: gia' cancellato");
  EXPECT_EQ(cl.OkAsync("DELE 1"), "+OK cancellato");
  EXPECT_TRUE(cl.QuitAsync());  // answered +OK: the deletions are carried out
  EXPECT_FALSE(cl.Connesso());
  EXPECT_EQ(s.Ricevute(), (std::vector<std::string>{"CAPA", "STAT", "UIDL", "RETR 1", "RETR 2", "RETR 7", "DELE 2", "DELE 1",
                                                    "QUIT"}));
  // Listing lines and message bodies never reach the log; the body shows as its size.
  for (const auto& l : log.righe) {
    EXPECT_EQ(l.find("aaa"), std::string::npos) << l;
    EXPECT_EQ(l.find("Subject"), std::string::npos) << l;
  }
  // 34 is the size of the text handed to the caller, 12 + 2 + 8 + 12 bytes over its four lines,
  // and not the 20 the server announced.
  EXPECT_NE(std::find(log.righe.begin(), log.righe.end(), "S: <34 byte>"), log.righe.end());
}

// Line breaks or NUL in an argument would let it send commands of its own: refused before sending.
TEST(WPop3Casella, ArgomentiConACapoRifiutati) {
  // The script holds a single reply after CAPA. Had one of the refused commands gone out, it would
  // have used up that reply and STAT would have got none.
  ServerFinto s(Copione({kCapa, "+OK 0 0\r\n"}));
  WPop3Client cl;
  cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
  EXPECT_EQ(Messaggio([&] { cl.LoginAsync("mario\r\nDELE 1", "x"); }),
            "WPop3Exception: USER: argomento non valido (contiene un a capo o un carattere nullo)");
  EXPECT_EQ(Messaggio([&] { cl.OkAsync("DELE 1\nDELE 2"); }),
            "WPop3Exception: DELE: argomento non valido (contiene un a capo o un carattere nullo)");
  // The explicit length keeps the NUL and the "x" in the argument; built from the literal alone,
  // the string would stop at "NOOP". The error shows the name up to the NUL.
  EXPECT_EQ(Messaggio([&] { cl.OkAsync(std::string("NOOP\0x", 6)); }),
            "WPop3Exception: NOOP: argomento non valido (contiene un a capo o un carattere nullo)");
  EXPECT_TRUE(cl.Connesso());
  EXPECT_EQ(cl.StatoAsync(), (std::pair<int32_t, int64_t>{0, 0}));
  EXPECT_EQ(s.Ricevute(), (std::vector<std::string>{"CAPA", "STAT"}));
}

// CAPA is refused, which leaves the capabilities empty without being an error. The script then
// returns halfway through a message, which hangs up: the part received must not be passed off as a
// whole message, and later calls must fail at once.
TEST(WPop3Casella, ConnessioneChiusaAMetaMessaggio) {
  ServerFinto s([](Canale& c) {
    c.Invia("+OK\r\n");
    c.LeggiRiga();
    c.Invia("-ERR\r\n");
    c.LeggiRiga();
    c.Invia("+OK\r\nFrom: a@b\r\n\r\nmeta' del");
  });
  WPop3Client cl;
  cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
  EXPECT_TRUE(cl.Capacita().empty());
  EXPECT_EQ(Messaggio([&] { cl.ScaricaAsync(1); }), "WErroreIO: connessione chiusa dal server");
  EXPECT_FALSE(cl.Connesso());
  EXPECT_EQ(Messaggio([&] { cl.StatoAsync(); }), "WPop3Exception: non connesso");
}

TEST(WPop3Casella, RigaEMessaggioOltreILimiteChiudono) {
  {
    // The status line is 5004 bytes long, far over the cap of 1024. Its unread rest would be taken
    // for the next answer, so the connection cannot be kept.
    ServerFinto s(Copione({kCapa, "+OK " + std::string(5000, '9') + "\r\n"}));
    WPop3Client cl;
    cl.Limiti.MaxRiga = 1024;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    EXPECT_EQ(Messaggio([&] { cl.StatoAsync(); }), "WPop3Exception: riga del server POP3 oltre 1024 byte");
    EXPECT_FALSE(cl.Connesso());
  }
  {
    std::string grande = "+OK\r\n";
    // 100 lines of 101 bytes make 10100, about twice the cap of 5000.
    for (int i = 0; i < 100; ++i) grande.append(99, 'x').append("\r\n");
    ServerFinto s(Copione({kCapa, grande + ".\r\n"}));
    WPop3Client cl;
    cl.Limiti.MaxMessaggio = 5000;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    EXPECT_EQ(Messaggio([&] { cl.ScaricaAsync(1); }), "WPop3Exception: messaggio del server POP3 oltre 5000 byte");
    EXPECT_FALSE(cl.Connesso());
  }
  // Only a message over its cap is the message's own fault (the caller may go on without it); an
  // overlong status line or listing is not.
  {
    std::string grande = "+OK\r\n";
    for (int i = 0; i < 100; ++i) grande.append(99, 'x').append("\r\n");
    // Without the final dot line, the error can only come from counting the bytes as they arrive,
    // not from having read the whole message.
    ServerFinto s(Copione({kCapa, grande}));
    WPop3Client cl;
    cl.Limiti.MaxMessaggio = 5000;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    // The type is checked directly because the name Messaggio prints for this same error is plain
    // "WPop3Exception", as the case above shows.
    EXPECT_THROW(cl.ScaricaAsync(1), WPop3OltreIlLimite);
  }
  {
    // The second line has 62 characters and fits MaxRiga, but with its line ends the listing comes
    // to 71 bytes, over the 40 allowed. So it is the listing's cap that acts here, not the line's.
    ServerFinto s(Copione({kCapa, "+OK\r\n1 aaa\r\n2 " + std::string(60, 'b') + "\r\n.\r\n"}));
    WPop3Client cl;
    cl.Limiti.MaxMessaggio = 40;
    cl.Limiti.MaxRiga = 64;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    try {
      cl.UidAsync();
      ADD_FAILURE() << "elenco oltre il limite accettato";
    } catch (const WPop3Exception& e) {
      EXPECT_EQ(dynamic_cast<const WPop3OltreIlLimite*>(&e), nullptr) << e.Messaggio();
    }
  }
}

// LIST: the sizes by number, lines of another form skipped; a refusal leaves the connection usable.
TEST(WPop3Casella, ListDaLeDimensioni) {
  // 4000000000 does not fit in 32 bits, which is why sizes are 64-bit while message numbers are
  // not. "2 x" has no readable size and is left out.
  ServerFinto s(Copione({kCapa, "+OK 3 messaggi\r\n1 120\r\n2 x\r\n3 4000000000 altro\r\n.\r\n",
                         "-ERR non ora\r\n", "+OK 0 0\r\n"}));
  WPop3Client cl;
  cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
  EXPECT_EQ(cl.DimensioniAsync(), (std::vector<std::pair<int32_t, int64_t>>{{1, 120}, {3, 4000000000}}));
  EXPECT_EQ(Messaggio([&] { cl.DimensioniAsync(); }), "WPop3Exception: LIST: non ora");
  EXPECT_EQ(cl.StatoAsync(), (std::pair<int32_t, int64_t>{0, 0}));
  EXPECT_EQ(s.Ricevute(), (std::vector<std::string>{"CAPA", "LIST", "LIST", "STAT"}));
}

// A limit that runs out ends as a time-out and closes: the rest of that message must never be read
// as the answer to the next command.
TEST(WPop3Tempo, ScadenzaChiudeENonLasciaRisposteVecchie) {
  // The RETR reply starts and never reaches its final dot line, and the server then stays silent
  // with the connection open, so only the client's own limit can end the wait.
  ServerFinto s([](Canale& c) {
    c.Invia("+OK\r\n");
    c.LeggiRiga();
    c.Invia(kCapa);
    c.LeggiRiga();
    c.Invia("+OK\r\nprima parte\r\n");
    c.AttendiChiusura(5s);
  });
  WPop3Client cl;
  cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
  // Shortened only after connecting, so that a slow start cannot use up the 200 ms meant for RETR.
  cl.TempoLimite = 200ms;
  auto inizio = std::chrono::steady_clock::now();
  EXPECT_EQ(Messaggio([&] { cl.ScaricaAsync(1); }), "WTempoScaduto: il server POP3 non risponde");
  // Well under the 5 s for which the server holds the connection: the wait ended by the client's
  // limit and not because the server hung up.
  EXPECT_LT(std::chrono::steady_clock::now() - inizio, 3s);
  EXPECT_FALSE(cl.Connesso());
  EXPECT_EQ(Messaggio([&] { cl.OkAsync("DELE 1"); }), "WPop3Exception: non connesso");
  EXPECT_NO_THROW(cl.QuitAsync());
}

TEST(WPop3Tempo, AnnullamentoAMetaScambioChiude) {
  // Declared before the server, whose script refers to it, so that it is destroyed after it.
  std::atomic<bool> chiesto{false};
  ServerFinto s([&](Canale& c) {
    c.Invia("+OK\r\n");
    c.LeggiRiga();
    c.Invia(kCapa);
    c.LeggiRiga();
    // Set once the server has read UIDL, so the stop arrives while the client is waiting for the
    // answer and not before the command has gone out.
    chiesto = true;
    c.AttendiChiusura(5s);
  });
  WPop3Client cl;
  cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
  std::stop_source sorgente;
  // UidAsync blocks the test's thread, so the stop has to be requested from another one.
  std::thread annulla([&] {
    veltest::AttendiCondizione([&] { return chiesto.load(); });
    sorgente.request_stop();
  });
  std::string esito = Messaggio([&] { cl.UidAsync(sorgente.get_token()); });
  // Joined before the checks: destroying a thread that is still joinable would end the whole
  // program.
  annulla.join();
  EXPECT_EQ(esito.rfind("WAnnullato: ", 0), 0u) << esito;
  EXPECT_FALSE(cl.Connesso());
}

TEST(WPop3Quit, SenzaConnessioneERispostaIgnorata) {
  WPop3Client mai;
  // Starts as true, so that the false found below can only be what QuitAsync returned.
  bool fatto = true;
  EXPECT_NO_THROW(fatto = mai.QuitAsync());
  EXPECT_FALSE(fatto);
  EXPECT_FALSE(mai.Connesso());

  // A server that hangs up instead of answering QUIT: nothing to report.
  ServerFinto s([](Canale& c) {
    c.Invia("+OK\r\n");
    c.LeggiRiga();
    c.Invia(kCapa);
    c.LeggiRiga();
  });
  WPop3Client cl;
  cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
  fatto = true;
  EXPECT_NO_THROW(fatto = cl.QuitAsync());
  EXPECT_FALSE(fatto);  // so the deletions of the session may not have been carried out
  EXPECT_FALSE(cl.Connesso());
  cl.Dispose();

  // A refusal of QUIT: none carried out either.
  ServerFinto rifiuta(Copione({kCapa, "-ERR alcune cancellazioni non riuscite\r\n"}));
  WPop3Client r;
  r.ConnettiAsync("127.0.0.1", rifiuta.Porta(), WImapSicurezza::Nessuna);
  EXPECT_FALSE(r.QuitAsync());
  EXPECT_FALSE(r.Connesso());
}

}  // namespace
