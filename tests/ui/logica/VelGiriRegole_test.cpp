/*
 * Checks the rules that decide, at each periodic round, what is due: an update check, undo for a
 * sent mail, calendar reminders, notices of snoozed mail, and which jobs are running. The texts
 * for found import data and the feed and news entries of the folder menu are checked too. Each
 * rule gets the current time as an argument, so no case depends on the clock of the machine. Most
 * tests are tables of cases, while the reminder test drives one registry through successive times,
 * and its steps must stay in order because each call changes what later ones return.
 */
#include "ui/logica/VelGiriRegole.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/base/WTempo.h"

namespace velgiriregoletest {

// Times are counted from 08:00 on 10 March 2026. Ticks hold the local time and the second field
// the offset in minutes, so Ora(0) is 07:00 UTC and Ora(0, 7) is 08:07 local.
WDataOraOffset Ora(int64_t ore, int64_t minuti = 0, int64_t secondi = 0) {
  const int64_t base = WTempo::Ticks({2026, 3, 10, 8, 0, 0, 0});
  return WDataOraOffset{base + ore * TicksPerOra + minuti * TicksPerMinuto + secondi * TicksPerSecondo, 60};
}

// The event starts one hour after its reminder, so the two times cannot be mixed up unnoticed.
VelPromemoria P(const std::string& uid, int64_t ore, bool suono = false) {
  VelPromemoria p;
  p.Occorrenza.Calendario = "casa";
  p.Occorrenza.Uid = uid;
  p.Occorrenza.Inizio = Ora(ore + 1).Ticks;
  p.Quando = Ora(ore);
  p.Suono = suono;
  return p;
}

// Keeps the order of the list, so the comparisons below check the order as well as the content.
std::vector<std::string> Uid(const std::vector<VelPromemoria>& v) {
  std::vector<std::string> u;
  for (const auto& p : v) u.push_back(p.Occorrenza.Uid);
  return u;
}

TEST(VelGiriRegole, RitmoDeiControlliAggiornamenti) {
  struct Caso {
    const char* nome;
    bool forza;
    bool automatici;
    std::optional<WDataOraOffset> ultimo;
    WDataOraOffset adesso;
    bool atteso;
  };
  // The limit is 20 hours and inclusive: 19:59:59 is refused, 20:00:00 accepted. With automatic
  // checks off even a first check is refused, and forcing wins over both the switch and the
  // elapsed time.
  const Caso casi[] = {
      {"mai controllato", false, true, std::nullopt, Ora(0), true},
      {"5 ore dopo", false, true, Ora(0), Ora(5), false},
      {"19 ore dopo", false, true, Ora(0), Ora(19), false},
      {"un secondo prima delle 20 ore", false, true, Ora(0), Ora(19, 59, 59), false},
      {"20 ore dopo", false, true, Ora(0), Ora(20), true},
      {"automatici spenti", false, false, std::nullopt, Ora(100), false},
      {"forzato con automatici spenti", true, false, Ora(0), Ora(1), true},
      {"forzato subito dopo", true, true, Ora(0), Ora(0), true},
      // The same instant at another offset is the same instant.
      {"20 ore con un altro fuso", false, true, WDataOraOffset{Ora(0).Ticks - 60 * TicksPerMinuto, 0}, Ora(20), true},
  };
  for (const auto& c : casi)
    EXPECT_EQ(VelControlloDovuto(c.forza, c.automatici, c.ultimo, c.adesso), c.atteso) << c.nome;
}

TEST(VelGiriRegole, FinestraDiAnnullaInvio) {
  const WDataOra adesso = WDataOra::Locale(Ora(0).Ticks);
  // Leaving out the seconds or the queue name leaves that field unset, which gives the two
  // incomplete results at the end of the table.
  auto r = [&](std::optional<int64_t> fraSecondi, bool coda = true) {
    VelRisultatoInvio x;
    x.Esito = VelEsitoInvio::Programmato;
    if (coda) x.Coda = "20260310-0800-abc";
    if (fraSecondi) x.Quando = WDataOra::Locale(adesso.Ticks + *fraSecondi * TicksPerSecondo);
    return x;
  };
  struct Caso {
    const char* nome;
    VelRisultatoInvio risultato;
    // In milliseconds, while r takes seconds: r(10) must give 10'000.
    std::optional<int64_t> attesa;
    bool conta;
  };
  // Undo is offered up to 60 seconds ahead; at 61 the mail counts as scheduled and has no wait,
  // though it still counts after sending. A time already reached gives 100 ms rather than zero or
  // a negative wait. Without a queue name or a time there is neither a wait nor a count.
  const Caso casi[] = {
      {"ritardo di 10 s", r(10), 10'000, true},
      {"ritardo di 60 s", r(60), 60'000, true},
      {"61 s: programmato", r(61), std::nullopt, true},
      {"domani alle 8", r(24 * 3600), std::nullopt, true},
      {"già scaduto", r(-3), 100, true},
      {"proprio adesso", r(0), 100, true},
      {"senza coda", r(10, false), std::nullopt, false},
      {"senza ora", r(std::nullopt), std::nullopt, false},
  };
  for (const auto& c : casi) {
    EXPECT_EQ(VelAttesaAnnullaInvio(c.risultato, adesso), c.attesa) << c.nome;
    EXPECT_EQ(VelContaDopoInvio(c.risultato), c.conta) << c.nome;
  }
  // A time given in UTC is compared as the same instant.
  VelRisultatoInvio u = r(10);
  u.Quando = u.Quando->AUtc();
  EXPECT_EQ(VelAttesaAnnullaInvio(u, adesso), 10'000);
}

TEST(VelGiriRegole, PromemoriaMostratiUnaVoltaRimandatiESuono) {
  // The time given here is the start of the first interval.
  VelRegistroPromemoria r(Ora(0));
  // The interval runs from the last check to now, and the last check moves on.
  auto [dal, al] = r.Intervallo(Ora(0, 0, 30));
  EXPECT_EQ(dal, Ora(0));
  EXPECT_EQ(al, Ora(0, 0, 30));
  EXPECT_EQ(r.Intervallo(Ora(0, 1)).first, Ora(0, 0, 30));

  // The catch-up finds the same alarm at every check: it is raised once.
  const auto a = P("a", 0, true), b = P("b", 0), c = P("c", 0, true);
  EXPECT_EQ(Uid(r.DaMostrare({a, b}, Ora(0, 1))), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Uid(r.DaMostrare({a, b}, Ora(0, 1, 30))), std::vector<std::string>{});
  EXPECT_EQ(Uid(r.DaMostrare({b, c, a}, Ora(0, 2))), std::vector<std::string>{"c"});

  // Snoozed for 5 minutes at 08:02: not at 08:06:59, at the first check from 08:07 on, once.
  r.Rimanda(a, Ora(0, 7));
  EXPECT_EQ(r.Rimandati(), 1u);
  EXPECT_EQ(Uid(r.DaMostrare({a}, Ora(0, 6, 59))), std::vector<std::string>{});
  // b was shown at 08:01 and never put off up to here, so it stays silent while a comes back.
  EXPECT_EQ(Uid(r.DaMostrare({a, b}, Ora(0, 7, 20))), std::vector<std::string>{"a"});
  EXPECT_EQ(r.Rimandati(), 0u);
  EXPECT_EQ(Uid(r.DaMostrare({a}, Ora(0, 7, 50))), std::vector<std::string>{});

  // Taken off the list once due, in the order they were put off, for the check to look up again.
  r.Rimanda(c, Ora(0, 9));
  r.Rimanda(b, Ora(0, 12));
  r.Rimanda(a, Ora(0, 10));
  EXPECT_EQ(Uid(r.Dovuti(Ora(0, 8, 59))), std::vector<std::string>{});
  // At 08:10 both c (08:09) and a (08:10, the limit included) are due. b waits for 08:12 and is
  // the one still counted below.
  EXPECT_EQ(Uid(r.Dovuti(Ora(0, 10))), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(r.Rimandati(), 1u);
  EXPECT_EQ(Uid(r.Dovuti(Ora(0, 10))), std::vector<std::string>{});
  EXPECT_EQ(Uid(r.Dovuti(Ora(0, 12))), std::vector<std::string>{"b"});

  // One sound for a check with two reminders that ask for it; none without.
  EXPECT_TRUE(VelRegistroPromemoria::Suona({a, b, c}));
  EXPECT_FALSE(VelRegistroPromemoria::Suona({b}));
  EXPECT_FALSE(VelRegistroPromemoria::Suona({}));
}

TEST(VelGiriRegole, AvvisoDelleMailPosticipateEPayload) {
  EXPECT_FALSE(VelAvvisoRisvegli({}));
  const VelRisveglio uno{1, "Bilancio", "Anna Rossi", "lavoro/INBOX"};
  EXPECT_EQ(VelAvvisoRisvegli({uno}),
            (VelAvvisoDesktop{"È l'ora della mail di Anna Rossi", "Bilancio", "posta:lavoro/INBOX"}));
  const VelRisveglio due{2, "Cena", "Bruno", "casa/INBOX"}, tre{3, "Treno", "Carla", "casa/Viaggi"};
  // With several mails the title carries only the count, while the text and the folder to open
  // come from the first one.
  EXPECT_EQ(VelAvvisoRisvegli({uno, due, tre}),
            (VelAvvisoDesktop{"3 mail posticipate sono tornate", "Bilancio", "posta:lavoro/INBOX"}));

  EXPECT_EQ(VelCartellaDaPayload(VelPayloadPosta("lavoro/INBOX")), "lavoro/INBOX");
  // A bare prefix gives an empty folder, which differs from no value: the latter means that the
  // payload is not about mail. The prefix must match in case.
  EXPECT_EQ(VelCartellaDaPayload("posta:"), "");
  EXPECT_FALSE(VelCartellaDaPayload("casa|uid|2026-03-10T09:00:00|1773129600"));
  EXPECT_FALSE(VelCartellaDaPayload("Posta:lavoro/INBOX"));
}

TEST(VelGiriRegole, UnGiroDiCalendarioAllaVolta) {
  VelPassoUnico passo;
  ASSERT_TRUE(passo.Prova());
  // Asked again by the fetch key and by an account change while it runs: refused, from any thread.
  bool altro = true;
  std::thread t([&] { altro = passo.Prova(); });
  // The join must come before altro is read, or the two threads would race on it.
  t.join();
  EXPECT_FALSE(altro);
  EXPECT_FALSE(passo.Prova());
  EXPECT_TRUE(passo.Occupato());
  passo.Fine();
  EXPECT_TRUE(passo.Prova());
}

TEST(VelGiriRegole, LavoriCheFermanoLInstallazione) {
  // The list is static and shared by the whole process, so a ticket left alive elsewhere would
  // break this first check.
  EXPECT_TRUE(VelLavoriInCorso::Attivi().empty());
  {
    VelLavoriInCorso::Biglietto backup("backup");
    std::vector<std::string> visti;
    std::thread t([&] {
      // This ticket lives only as long as the thread's function. The list read inside it holds
      // both jobs, and after the join only the outer one is left.
      VelLavoriInCorso::Biglietto copia("copia dell'importazione");
      visti = VelLavoriInCorso::Attivi();
    });
    t.join();
    EXPECT_EQ(visti, (std::vector<std::string>{"backup", "copia dell'importazione"}));
    EXPECT_EQ(VelLavoriInCorso::Attivi(), std::vector<std::string>{"backup"});
  }
  EXPECT_TRUE(VelLavoriInCorso::Attivi().empty());
}

TEST(VelGiriRegole, TestiDelleProposteDiImportazione) {
  struct Caso {
    int64_t account, contatti, cartelle;
    const char* atteso;
  };
  // Counts of zero are left out, and with them their commas. The size belongs to the folders: the
  // case with 1,234 contacts also receives "12 MB" but does not show it. Nothing found gives an
  // empty text.
  const Caso casi[] = {
      {1, 0, 3, "1 account di posta, 3 cartelle di posta (12 MB)"},
      {2, 1, 5, "2 account di posta, 1 contatto, 5 cartelle di posta (12 MB)"},
      {0, 1234, 0, "1.234 contatti"},
      {0, 0, 0, ""},
  };
  for (const auto& c : casi)
    EXPECT_EQ(VelTrovatiThunderbird(c.account, c.contatti, c.cartelle, "12 MB"), c.atteso) << c.atteso;
  EXPECT_EQ(VelTrovatiOutlook(12500, 2), "12.500 mail, 2 contatti");
  EXPECT_EQ(VelTrovatiOutlook(0, 1), "1 contatto");
}

TEST(VelGiriRegole, VociFeedENewsDelMenuCartella) {
  using V = VelVociFeedNews;
  struct Caso {
    const char* percorso;
    bool feed, gruppo;
    V attese;
  };
  // The feed root is recognised by its path in either case, with both flags false; RSS2 and RS
  // show that neither a longer nor a shorter name will do.
  const Caso casi[] = {
      {"RSS", false, false, V{true, true, false, false, false, false}},
      {"rss", false, false, V{true, true, false, false, false, false}},
      {"RSS/Blog", true, false, V{false, true, true, false, false, false}},
      {"News/comp.lang.c", false, true, V{false, false, false, true, true, true}},
      {"lavoro/INBOX", false, false, V{}},
      {"RSS2", false, false, V{}},
      {"RS", false, false, V{}},
  };
  for (const auto& c : casi) EXPECT_EQ(VelVociPerCartella(c.percorso, c.feed, c.gruppo), c.attese) << c.percorso;
}

}  // namespace velgiriregoletest
