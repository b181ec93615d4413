// The ceiling on the bytes an account's downloads hold: shares that fit, waits for room, a share
// larger than the ceiling given alone, the waiting order, growth past the ceiling and a stop while
// waiting, and the count of batches held at once. Waits are observed through the waiting count, never through time.

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "foundation/base/WErrore.h"
#include "mail/protocols/imap/WImapTettoByte.h"
#include "tests/support/VelTest.h"

namespace {

// A share asked for on a thread of its own; `dato` once it was given.
struct Richiesta {
  WImapTettoByte& tetto;
  int64_t byte;
  std::stop_source fermo;
  std::atomic<bool> dato{false};
  std::atomic<bool> annullato{false};
  WImapTettoByte::Quota quota;
  std::jthread filo;

  Richiesta(WImapTettoByte& t, int64_t b) : tetto(t), byte(b) {
    filo = std::jthread([this] {
      try {
        quota = tetto.Prendi(byte, fermo.get_token());
        dato = true;
      } catch (const WAnnullato&) {
        annullato = true;
      }
    });
  }
  // A request left waiting by a failed expectation is stopped, so its thread can be joined.
  ~Richiesta() { fermo.request_stop(); }
  void Attendi() { filo.join(); }
};

bool InAttesa(const WImapTettoByte& t, int n) {
  return veltest::AttendiCondizione([&] { return t.InAttesa() == n; }, std::chrono::seconds(60));
}

TEST(WImapTettoByte, SharesWaitForRoomAndALargeOneComesAlone) {
  WImapTettoByte tetto(100);
  auto a = tetto.Prendi(60, {});
  auto b = tetto.Prendi(40, {});
  EXPECT_EQ(tetto.Tenuti(), 100);
  EXPECT_FALSE(tetto.Prova(1).has_value());

  Richiesta c(tetto, 30);
  ASSERT_TRUE(InAttesa(tetto, 1));
  EXPECT_FALSE(c.dato);
  a.Rendi();
  c.Attendi();
  EXPECT_TRUE(c.dato);
  EXPECT_EQ(tetto.Tenuti(), 70);

  // Larger than the ceiling: given only once nothing else is held, and then alone.
  Richiesta grande(tetto, 250);
  ASSERT_TRUE(InAttesa(tetto, 1));
  b.Rendi();
  EXPECT_EQ(tetto.InAttesa(), 1);
  c.quota.Rendi();
  grande.Attendi();
  EXPECT_TRUE(grande.dato);
  EXPECT_EQ(tetto.Tenuti(), 250);
  EXPECT_FALSE(tetto.Prova(1).has_value());
  grande.quota.Rendi();
  EXPECT_EQ(tetto.Tenuti(), 0);
  EXPECT_EQ(tetto.Picco(), 250);
  // Prova never gives a share larger than the ceiling, even with nothing held.
  EXPECT_FALSE(tetto.Prova(101).has_value());
  EXPECT_TRUE(tetto.Prova(100).has_value());
}

TEST(WImapTettoByte, AnEarlierWaiterIsNotOvertaken) {
  WImapTettoByte tetto(100);
  auto tenuta = tetto.Prendi(50, {});
  Richiesta grande(tetto, 80);
  ASSERT_TRUE(InAttesa(tetto, 1));
  // Room for these, but the large one asked first.
  EXPECT_FALSE(tetto.Prova(10).has_value());
  Richiesta piccola(tetto, 10);
  ASSERT_TRUE(InAttesa(tetto, 2));
  EXPECT_FALSE(piccola.dato);
  tenuta.Rendi();
  grande.Attendi();
  piccola.Attendi();
  EXPECT_TRUE(grande.dato);
  EXPECT_TRUE(piccola.dato);
  EXPECT_EQ(tetto.Tenuti(), 90);
}

TEST(WImapTettoByte, GrowingToWhatArrivedNeverWaitsAndAStoppedWaiterLetsTheNextIn) {
  WImapTettoByte tetto(100);
  auto a = tetto.Prendi(40, {});
  // The server sent more than it reported: the share grows past the ceiling at once.
  a.Adegua(150);
  EXPECT_EQ(tetto.Tenuti(), 150);
  EXPECT_EQ(tetto.Picco(), 150);

  Richiesta prima(tetto, 90);
  ASSERT_TRUE(InAttesa(tetto, 1));
  Richiesta seconda(tetto, 5);
  ASSERT_TRUE(InAttesa(tetto, 2));
  prima.fermo.request_stop();
  prima.Attendi();
  EXPECT_TRUE(prima.annullato);
  ASSERT_TRUE(InAttesa(tetto, 1));
  // Less than it reported: the room comes back, and the next in line gets in.
  a.Adegua(60);
  seconda.Attendi();
  EXPECT_TRUE(seconda.dato);
  EXPECT_EQ(tetto.Tenuti(), 65);

  // A moved share is given back once, by its new holder.
  WImapTettoByte::Quota spostata = std::move(seconda.quota);
  seconda.quota.Rendi();
  EXPECT_EQ(tetto.Tenuti(), 65);
  spostata = WImapTettoByte::Quota();
  EXPECT_EQ(tetto.Tenuti(), 60);
}

TEST(WImapTettoByte, TheBatchCountHoldsSharesBackWhateverTheirBytes) {
  WImapTettoByte tetto(1000, 2);
  auto a = tetto.Prendi(10, {});
  auto b = tetto.Prendi(0, {});  // a batch whose sizes the server never reported counts too
  EXPECT_EQ(tetto.Quote(), 2);
  // Bytes to spare, but no batch more.
  EXPECT_FALSE(tetto.Prova(1).has_value());
  Richiesta c(tetto, 10);
  ASSERT_TRUE(InAttesa(tetto, 1));
  EXPECT_FALSE(c.dato);
  // Growing a share is not one more batch.
  a.Adegua(500);
  EXPECT_EQ(tetto.Quote(), 2);
  EXPECT_EQ(tetto.InAttesa(), 1);
  b.Rendi();
  c.Attendi();
  EXPECT_TRUE(c.dato);
  EXPECT_EQ(tetto.Quote(), 2);
  EXPECT_EQ(tetto.Tenuti(), 510);

  // A moved share is still one batch, given back once.
  WImapTettoByte::Quota spostata = std::move(c.quota);
  c.quota.Rendi();
  EXPECT_EQ(tetto.Quote(), 2);
  spostata = WImapTettoByte::Quota();
  a.Rendi();
  EXPECT_EQ(tetto.Quote(), 0);
  EXPECT_EQ(tetto.Tenuti(), 0);
  EXPECT_EQ(tetto.PiccoQuote(), 2);
  // With nothing held one batch always comes in, larger than the byte ceiling too.
  Richiesta grande(tetto, 5000);
  grande.Attendi();
  EXPECT_TRUE(grande.dato);
  EXPECT_FALSE(tetto.Prova(0).has_value());

  // A count below 1 counts as 1.
  WImapTettoByte uno(1000, 0);
  EXPECT_EQ(uno.MassimoLotti(), 1);
  auto sola = uno.Prova(10);
  ASSERT_TRUE(sola.has_value());
  EXPECT_FALSE(uno.Prova(10).has_value());
}

}  // namespace
