/*
 * Checks which stored messages the engine announces as new mail and how it words the notification.
 * After the pure string cases on senders and folder paths, each test opens an engine on a profile,
 * writes raw messages straight into its archive and asks what is new. The order matters: the first
 * such call only sets a watermark, so every test makes one before storing the messages it expects
 * to see announced. The current time is passed in as a fixed value, which the message dates are
 * chosen around.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WTempo.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"

namespace velpostanotifiche_test {

// 2026-12-17 12:00 UTC, the "now" of these tests.
const int64_t kAdesso = TicksEpocaUnix + int64_t{1797508800} * TicksPerSecondo;

// An empty `data` leaves the Date header out altogether, instead of writing one without a value.
std::string Messaggio(const std::string& da, const std::string& oggetto, const std::string& data) {
  std::string m = "From: " + da + "\r\nTo: io@esempio.test\r\nSubject: " + oggetto + "\r\n";
  if (!data.empty()) m += "Date: " + data + "\r\n";
  return m + "\r\ncorpo\r\n";
}

// The default date is one hour before kAdesso and the default flag is unread, so a message stored
// in INBOX qualifies unless the caller changes something.
int32_t Salva(VelPosta& posta, const std::vector<std::string>& livelli, const std::string& da,
              const std::string& oggetto, const std::string& data = "Thu, 17 Dec 2026 11:00:00 +0000",
              WMailFlags flag = WMailFlags::Nessuno) {
  return posta.Archivio().Salva("conto", livelli, Messaggio(da, oggetto, data), 0, flag, false).Id;
}

TEST(VelPostaNotifiche, MittenteEInArrivo) {
  struct Caso {
    const char* da;
    const char* atteso;
  } casi[] = {
      {"\"Anna Rossi\" <anna@esempio.test>", "Anna Rossi"},
      {"<anna@esempio.test>", "anna@esempio.test"},
      {"  anna@esempio.test  ", "anna@esempio.test"},
      {"Bruno <b@esempio.test>", "Bruno"},
      {"\"\" <c@esempio.test>", "\"\" <c@esempio.test"},
      // A quoted name holding "<" or an escaped quote is the name as written.
      {"\"<b>Banca</b>\" <banca@esempio.test>", "<b>Banca</b>"},
      {"\"Anna \\\"la Rossa\\\" <a@x>\" <anna@esempio.test>", "Anna \"la Rossa\" <a@x>"},
      {"\"<i>\"", "<i>"},
      {"<b>Banca</b> <banca@esempio.test>", "<b>Banca</b>"},
      {"a <b> c", "a"},
      {"", ""},
  };
  for (const auto& c : casi) EXPECT_EQ(VelPosta::Mittente(c.da), c.atteso) << c.da;

  // The path must be a non-empty account followed by INBOX, in any case, and nothing below it.
  struct CasoCartella {
    const char* percorso;
    bool atteso;
  } cartelle[] = {{"conto/INBOX", true}, {"conto/inbox", true},     {"conto/INBOX/Lavoro", false},
                  {"INBOX", false},      {"/INBOX", false},         {"conto/Archivio", false},
                  {"conto/", false}};
  for (const auto& c : cartelle) EXPECT_EQ(VelPosta::InArrivo(c.percorso), c.atteso) << c.percorso;
}

TEST(VelPostaNotifiche, SoloLaPostaNuovaNonLettaDiOggiInArrivo) {
  // Declared before the engine so that it is destroyed after it.
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  Salva(*posta, {"INBOX"}, "Vecchia <v@esempio.test>", "già qui");
  // The first call only sets the watermark: unread mail of today already stored is not announced.
  EXPECT_TRUE(posta->NuoveDaNotificare(kAdesso).empty());
  // Both calls share one watermark: the one above already moved it past the stored message.
  EXPECT_EQ(posta->NotificaPostaNuova(kAdesso), std::nullopt);

  // Nothing of these qualifies, except the one in a top-level "inbox" in lower case.
  Salva(*posta, {"INBOX"}, "Letta <l@esempio.test>", "letta", "Thu, 17 Dec 2026 11:00:00 +0000", WMailFlags::Letto);
  Salva(*posta, {"INBOX", "Lavoro"}, "Sotto <s@esempio.test>", "sottocartella");
  Salva(*posta, {"Archivio"}, "Altra <a@esempio.test>", "altra cartella");
  // This date is 24 hours and one minute before kAdesso.
  Salva(*posta, {"INBOX"}, "Ieri <i@esempio.test>", "vecchia", "Wed, 16 Dec 2026 11:59:00 +0000");
  Salva(*posta, {"INBOX"}, "Senza data <d@esempio.test>", "senza data", "");
  // 12:00 +0100 is 11:00 UTC, an hour before kAdesso. Salva is called directly because the helper
  // always stores under "conto".
  int32_t minuscola = posta->Archivio().Salva("altro", {"inbox"}, Messaggio("\"Carla\" <c@esempio.test>", "ciao", "Thu, 17 Dec 2026 12:00:00 +0100"), 0, WMailFlags::Nessuno, false).Id;
  auto n = posta->NotificaPostaNuova(kAdesso);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Titolo, "Nuova mail da Carla");
  EXPECT_EQ(n->Testo, "ciao");
  EXPECT_EQ(n->Cartella, posta->Archivio().Tabella().Trova(minuscola)->Cartella);
  // Each message at most once, and one that did not qualify when the watermark passed it never.
  EXPECT_EQ(posta->NotificaPostaNuova(kAdesso), std::nullopt);
  // With the clock back at 02:00, the message of 16 December is only about 14 hours old, yet it
  // stays unannounced.
  EXPECT_EQ(posta->NotificaPostaNuova(kAdesso - 10 * TicksPerOra), std::nullopt);
}

TEST(VelPostaNotifiche, TitoloETestoDiPiuMessaggi) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  (void)posta->NuoveDaNotificare(kAdesso);

  Salva(*posta, {"INBOX"}, "Anna <a@esempio.test>", "uno", "Thu, 17 Dec 2026 10:00:00 +0000");
  Salva(*posta, {"INBOX"}, "Anna <a@esempio.test>", "due", "Thu, 17 Dec 2026 10:00:00 +0000");
  auto n = posta->NotificaPostaNuova(kAdesso);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Titolo, "2 messaggi nuovi");
  // A repeated sender is named once; the ellipsis shows that there are more messages than names.
  EXPECT_EQ(n->Testo, "Anna\u2026");

  // Five senders: the three newest, then the ellipsis. Dates out of storing order.
  const char* mittenti[] = {"Uno", "Due", "Tre", "Quattro", "Cinque"};
  // By date the order is Quattro 11:30, Due 11:00, Tre 10:00; Uno and Cinque are left to the
  // ellipsis.
  const char* ore[] = {"09:00", "11:00", "10:00", "11:30", "08:00"};
  for (int i = 0; i < 5; ++i)
    Salva(*posta, {"INBOX"}, std::string(mittenti[i]) + " <x@esempio.test>", "s",
          std::string("Thu, 17 Dec 2026 ") + ore[i] + ":00 +0000");
  n = posta->NotificaPostaNuova(kAdesso);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Titolo, "5 messaggi nuovi");
  EXPECT_EQ(n->Testo, "Quattro, Due, Tre\u2026");

  // All three take the helper's default date, so only the id can order them.
  for (const char* m : {"Primo", "Secondo", "Terzo"}) Salva(*posta, {"INBOX"}, std::string(m) + " <y@esempio.test>", "s");
  n = posta->NotificaPostaNuova(kAdesso);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Titolo, "3 messaggi nuovi");
  // Equal dates: the higher id (stored later) first.
  EXPECT_EQ(n->Testo, "Terzo, Secondo, Primo");
}

// Calls racing with each other and with new mail announce every message once at most.
TEST(VelPostaNotifiche, ChiamateConcorrentiNonAnnuncianoDueVolte) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  (void)posta->NuoveDaNotificare(kAdesso);
  // Guards `annunciati` while the readers run; after the joins the main thread uses it without the
  // lock.
  std::mutex m;
  // A multiset, because a plain set would hide an id announced twice.
  std::multiset<int32_t> annunciati;
  std::atomic<bool> fine{false};
  std::vector<std::thread> lettori;
  for (int t = 0; t < 3; ++t) {
    lettori.emplace_back([&] {
      while (!fine.load()) {
        for (const auto& r : posta->NuoveDaNotificare(kAdesso)) {
          std::lock_guard lk(m);
          annunciati.insert(r.Id);
        }
      }
    });
  }
  std::set<int32_t> salvati;
  for (int i = 0; i < 150; ++i) salvati.insert(Salva(*posta, {"INBOX"}, "Anna <a@esempio.test>", std::to_string(i)));
  fine = true;
  for (auto& t : lettori) t.join();
  // The readers may stop before seeing the last messages stored, so this call collects what is
  // left.
  for (const auto& r : posta->NuoveDaNotificare(kAdesso)) annunciati.insert(r.Id);
  // The sets differ if a message was lost; the sizes differ if one was repeated, such as 151
  // announcements for 150 messages.
  EXPECT_EQ(std::set<int32_t>(annunciati.begin(), annunciati.end()), salvati);
  EXPECT_EQ(annunciati.size(), salvati.size());
}

}  // namespace velpostanotifiche_test
