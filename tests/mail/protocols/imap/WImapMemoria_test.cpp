// Memory of the IMAP reader, tokenizer and command layer against a hostile server: a literal
// announced and never sent, a line of tiny atoms, interim replies of a command that never completes.
// Memory is counted in the allocator itself (this program replaces operator new and delete), so the
// checks are on bytes in use, never on timing or on the resident size.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "mail/protocols/imap/WImapClient.h"
#include "mail/protocols/imap/WImapLettore.h"
#include "tests/mail/protocols/imap/FlussoProva.h"
#include "tests/peers/ServerFinto.h"

namespace {

std::atomic<size_t> gInUso{0};
std::atomic<size_t> gPicco{0};

void* Prendi(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) return nullptr;
  size_t ora = gInUso.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t picco = gPicco.load();
  while (ora > picco && !gPicco.compare_exchange_weak(picco, ora)) {
  }
  return p;
}

void Rendi(void* p) noexcept {
  if (!p) return;
  gInUso.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

// The most bytes in use above the level at its construction, while it lived.
class Picco {
 public:
  Picco() : base_(gInUso.load()) { gPicco.store(base_); }
  size_t Salita() const {
    size_t p = gPicco.load();
    return p > base_ ? p - base_ : 0;
  }

 private:
  size_t base_;
};

constexpr size_t kMiB = 1024 * 1024;

}  // namespace

void* operator new(size_t n) {
  if (void* p = Prendi(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = Prendi(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Prendi(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Prendi(n); }
void operator delete(void* p) noexcept { Rendi(p); }
void operator delete[](void* p) noexcept { Rendi(p); }
void operator delete(void* p, size_t) noexcept { Rendi(p); }
void operator delete[](void* p, size_t) noexcept { Rendi(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Rendi(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Rendi(p); }

namespace {

using namespace std::chrono_literals;
using velpeer::Canale;
using velpeer::ServerFinto;

// The server's side of a session's start: the greeting, then the first command's tag (nothing when
// the client went away).
std::optional<std::string> PrimoComando(Canale& c) {
  c.Invia("* OK [CAPABILITY IMAP4rev1] pronto\r\n");
  auto riga = c.LeggiRiga();
  if (!riga) return std::nullopt;
  return riga->substr(0, riga->find(' '));
}

TEST(ImapMemoria, AnnouncedLiteralIsNotAllocatedBeforeItsBytes) {
  // 35 bytes announce 200 MB; ten arrive, then the stream ends.
  FlussoProva f("* 1 FETCH (BODY[] {200000000}\r\n0123456789");
  WImapLettore l(f);
  Picco picco;
  try {
    l.LeggiConLiteralAsync({});
    FAIL() << "read past the end";
  } catch (const WErroreIO& e) {
    EXPECT_EQ(e.Messaggio(), "connessione chiusa dall'altra parte");
  }
  EXPECT_LT(picco.Salita(), 4 * kMiB);
}

TEST(ImapMemoria, LiteralsSpanningSeveralPiecesArriveIntact) {
  std::string corpo(3 * kMiB + 5, '\0');
  for (size_t i = 0; i < corpo.size(); ++i) corpo[i] = static_cast<char>('a' + i % 23);
  for (size_t pezzo : {size_t{0}, size_t{4093}}) {
    FlussoProva f("* 1 FETCH (BODY[] {" + std::to_string(corpo.size()) + "}\r\n" + corpo + ")\r\n", pezzo);
    WImapLettore l(f);
    Picco picco;
    auto pezzi = l.LeggiConLiteralAsync({});
    ASSERT_EQ(pezzi.size(), 3u);
    const auto& dati = *std::get<WImapDati>(pezzi[1]);
    EXPECT_EQ(std::string(dati.begin(), dati.end()), corpo) << pezzo;
    // Memory follows the bytes received: at most the pieces and the joined whole.
    EXPECT_LT(picco.Salita(), 2 * corpo.size() + 2 * kMiB) << pezzo;
  }
}

TEST(ImapMemoria, TokensOfALineOfTinyAtomsStayWithinTheBudget) {
  // 3 MB of two-byte atoms: some 1.5 million tokens of 80 bytes each without a budget.
  std::string riga = "* SEARCH";
  while (riga.size() < 3'000'000) riga += " a";
  const size_t budget = 8 * kMiB;
  const std::vector<WImapPezzo> pezzi{riga};
  Picco picco;
  try {
    WImapRisposta r(pezzi, 100, budget);
    FAIL() << "tokens past the budget";
  } catch (const WErroreIO& e) {
    EXPECT_EQ(e.Messaggio(), "risposta IMAP oltre 8388608 byte in memoria");
  }
  // The budget holds the tokens and the copy of the text in Riga.
  EXPECT_LT(picco.Salita(), budget + 64 * 1024);

  // An ordinary response is untouched by the default budget and counts what it holds.
  std::string cerca = "* SEARCH";
  for (int i = 1; i <= 10000; ++i) cerca += " " + std::to_string(i);
  WImapRisposta r({cerca}, 100, 128 * kMiB);
  EXPECT_EQ(r.Stato(), "SEARCH");
  EXPECT_EQ(r.Parti.size(), 10001u);
  EXPECT_GE(r.Memoria, cerca.size() + 10001 * sizeof(WImapToken));
}

TEST(ImapMemoria, InterimRepliesOfACommandThatNeverCompletes) {
  // The server answers with untagged data for ever (here: until 24 MB, then the completion).
  std::atomic<size_t> inviati{0};
  ServerFinto srv([&](Canale& c) {
    const auto tag = PrimoComando(c);
    if (!tag) return;
    std::string blocco;
    for (int i = 0; i < 1000; ++i) blocco += "* " + std::to_string(i + 1) + " FETCH (UID 7 FLAGS (\\Seen))\r\n";
    while (inviati.load() < 24 * kMiB) {
      if (!c.Invia(blocco)) return;
      inviati += blocco.size();
    }
    c.Invia(*tag + " OK fatto\r\n");
    c.AttendiChiusura();
  });
  WImapClient client;
  client.TempoLimite = 60s;
  client.Limiti.ComandoMassimo = 2 * static_cast<int64_t>(kMiB);
  client.ConnettiAsync("127.0.0.1", srv.Porta(), WImapSicurezza::Nessuna, {});
  Picco picco;
  try {
    client.StatoMessaggiAsync("1:*", {});
    FAIL() << "the replies were all kept";
  } catch (const WErroreIO& e) {
    EXPECT_EQ(e.Messaggio(), "risposte IMAP a un comando oltre 2097152 byte in memoria");
  }
  EXPECT_FALSE(client.Connesso());
  EXPECT_LT(inviati.load(), 24 * kMiB);
  // The budget, the reader's buffer and what the server thread holds.
  EXPECT_LT(picco.Salita(), 6 * kMiB);
}

// The flags of a large folder come as one FETCH response per message: each is read as it arrives
// and only its flags are kept, not the response's token tree (about 1 KB a message here).
TEST(ImapMemoria, FetchResponsesAreReadAsTheyArrive) {
  constexpr int kMessaggi = 40000;
  ServerFinto srv([&](Canale& c) {
    const auto tag = PrimoComando(c);
    if (!tag) return;
    std::string blocco;
    for (int i = 1; i <= kMessaggi; ++i) {
      blocco += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) +
                " FLAGS (\\Seen \\Answered $Etichetta) RFC822.SIZE 1234)\r\n";
      if (blocco.size() > 65536) {
        if (!c.Invia(blocco)) return;
        blocco.clear();
      }
    }
    c.Invia(blocco + *tag + " OK fatto\r\n");
    c.AttendiChiusura();
  });
  WImapClient client;
  client.TempoLimite = 60s;
  client.ConnettiAsync("127.0.0.1", srv.Porta(), WImapSicurezza::Nessuna, {});
  size_t salita = 0;
  {
    Picco picco;
    auto stato = client.StatoMessaggiAsync("1:*", {});
    EXPECT_EQ(stato.size(), static_cast<size_t>(kMessaggi));
    EXPECT_EQ(stato[kMessaggi].Etichette, std::vector<std::string>{"$Etichetta"});
    salita = picco.Salita();
  }
  // The result (a map node, a label) and the reader's buffer; kept responses would take over 40 MB.
  EXPECT_LT(salita, 16 * kMiB);
  EXPECT_TRUE(client.Connesso());
}

}  // namespace
