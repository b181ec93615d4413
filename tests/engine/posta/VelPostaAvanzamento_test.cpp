// The pass tally, the reports of one connection and the throttled list reload (on an injected
// monotonic clock).

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaGiro.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"

namespace velpostaavanzamento_test {

using Coppia = VelPosta::AvanzamentoGiro::Coppia;
using Giro = VelPosta::AvanzamentoGiro;

TEST(VelPostaAvanzamento, IlFattoDiUnaCartellaNonTornaIndietro) {
  struct Rapporto {
    int32_t fatti, totale;
    Coppia attesa;  // the folder's state afterwards
  };
  Giro g;
  const std::string k = Giro::Chiave("a1", "INBOX");
  const Rapporto rapporti[] = {
      {0, 50, {0, 50}},
      {20, 50, {20, 50}},
      {10, 50, {20, 50}},  // a slower connection reports late
      {20, 60, {20, 60}},  // the total is always replaced
      {15, 70, {20, 70}},
      {70, 70, {70, 70}},
  };
  for (const auto& r : rapporti) EXPECT_EQ(g.Aggiorna(k, r.fatti, r.totale), r.attesa) << r.fatti << "/" << r.totale;
  EXPECT_EQ(g.Somma(), (Coppia{70, 70}));
  g.Azzera();
  EXPECT_EQ(g.Somma(), (Coppia{0, 0}));
  // A fresh pass starts from what is reported.
  EXPECT_EQ(g.Aggiorna(k, 3, 9), (Coppia{3, 9}));
}

TEST(VelPostaAvanzamento, TogliAccountSoloLeSueCartelle) {
  Giro g;
  EXPECT_EQ(Giro::Chiave("a1", "INBOX"), "a1\nINBOX");
  g.Aggiorna(Giro::Chiave("a1", "INBOX"), 1, 10);
  g.Aggiorna(Giro::Chiave("a1", "Sent"), 2, 20);
  g.Aggiorna(Giro::Chiave("a10", "INBOX"), 4, 40);       // "a1" is the beginning of its Id
  g.Aggiorna(Giro::Chiave("a", "1\nINBOX"), 8, 80);      // a folder name holding a line feed
  g.Aggiorna(Giro::Chiave("a1x", "INBOX"), 16, 160);
  EXPECT_EQ(g.Somma(), (Coppia{31, 310}));
  EXPECT_EQ(g.TogliAccount("a1"), (Coppia{28, 280}));
  EXPECT_EQ(g.TogliAccount("a1"), (Coppia{28, 280}));
  EXPECT_EQ(g.TogliAccount("a"), (Coppia{20, 200}));
  EXPECT_EQ(g.TogliAccount(""), (Coppia{20, 200}));
  EXPECT_EQ(g.TogliAccount("a10"), (Coppia{16, 160}));
}

TEST(VelPostaAvanzamento, SommeA32Bit) {
  Giro g;
  g.Aggiorna("a\nx", INT32_MAX, INT32_MAX);
  EXPECT_EQ(g.Aggiorna("a\ny", 1, 2), (Coppia{INT32_MIN, INT32_MIN + 1}));
}

TEST(VelPostaAvanzamento, ReportDiUnaConnessione) {
  auto orologio = std::make_shared<WOrologioFinto>();
  velpostaprova::Profilo p;
  VelPosta::Opzioni o;
  o.Orologio = orologio;
  auto posta = p.Apri(o);
  std::vector<std::string> stati;
  std::vector<std::optional<VelAvanzamento>> avanzamenti;
  int ricariche = 0;
  posta->Stato.Iscrivi([&](const std::string& s) { stati.push_back(s); });
  posta->Avanzamento.Iscrivi([&](const std::optional<VelAvanzamento>& a) { avanzamenti.push_back(a); });
  posta->PostaCambiata.Iscrivi([&] { ++ricariche; });

  VelAccount a = velpostaprova::NuovoAccount("anna@esempio.test");
  VelAccount b = velpostaprova::NuovoAccount("bruno@esempio.test");
  VelPostaGiro::AvanzamentoCartella ca(posta->FamigliaGiro(), a), cb(posta->FamigliaGiro(), b);
  velprova::RegistroCatturato log;
  orologio->Avanza(std::chrono::seconds(10));
  ca.Aggiorna("INBOX", 0, 30);  // the first report may reload at once
  cb.Aggiorna("Lavoro/2024", 5, 10);  // within 3 seconds: no reload
  orologio->Avanza(std::chrono::milliseconds(2999));
  ca.Aggiorna("INBOX", 10, 30);
  orologio->Avanza(std::chrono::milliseconds(1));
  cb.Aggiorna("Lavoro/2024", 10, 10);  // a folder's last report never reloads
  ca.Aggiorna("INBOX", 20, 30);        // 3 seconds after the last reload
  orologio->Avanza(std::chrono::seconds(5));
  ca.Aggiorna("INBOX", 30, 30);

  EXPECT_EQ(stati, (std::vector<std::string>{"anna@esempio.test: INBOX 0/30", "bruno@esempio.test: Lavoro/2024 5/10",
                                             "anna@esempio.test: INBOX 10/30", "bruno@esempio.test: Lavoro/2024 10/10",
                                             "anna@esempio.test: INBOX 20/30", "anna@esempio.test: INBOX 30/30"}));
  // Each event carries the pass totals over both accounts.
  const std::vector<std::optional<VelAvanzamento>> attesi = {
      VelAvanzamento{"anna@esempio.test: INBOX", 0, 30},         VelAvanzamento{"bruno@esempio.test: Lavoro/2024", 5, 40},
      VelAvanzamento{"anna@esempio.test: INBOX", 15, 40},        VelAvanzamento{"bruno@esempio.test: Lavoro/2024", 20, 40},
      VelAvanzamento{"anna@esempio.test: INBOX", 30, 40},        VelAvanzamento{"anna@esempio.test: INBOX", 40, 40}};
  EXPECT_EQ(avanzamenti, attesi);
  EXPECT_EQ(ricariche, 2);
  EXPECT_EQ(posta->ProgressoGiro.Somma(), (Coppia{40, 40}));

  ca.AzioneScartata("Flag uid 7 in INBOX: NO [CANNOT] no");
  VelPosta::AzioniScartate("bruno@esempio.test").Registra("Move uid 3 in Sent: NO");
  EXPECT_EQ(stati.size(), 6u);  // the refused actions are not shown to the user
  // The log got the status lines, then the refused actions (each line after its time stamp).
  std::vector<std::string> righe;
  for (const auto& r : log.Righe()) righe.push_back(r.substr(r.find("]:") + 2));
  auto attese = stati;
  attese.push_back("anna@esempio.test: azione scartata dal server: Flag uid 7 in INBOX: NO [CANNOT] no");
  attese.push_back("bruno@esempio.test: azione scartata dal server: Move uid 3 in Sent: NO");
  EXPECT_EQ(righe, attese);
}

TEST(VelPostaAvanzamento, UnaSolaRicaricaTraChiamantiConcorrenti) {
  auto orologio = std::make_shared<WOrologioFinto>();
  velpostaprova::Profilo p;
  VelPosta::Opzioni o;
  o.Orologio = orologio;
  auto posta = p.Apri(o);
  constexpr int kThread = 8;
  for (int giro = 0; giro < 20; ++giro) {
    orologio->Avanza(std::chrono::seconds(3));
    std::atomic<int> si{0};
    std::barrier partenza(kThread);
    std::vector<std::thread> t;
    for (int i = 0; i < kThread; ++i)
      t.emplace_back([&] {
        partenza.arrive_and_wait();
        for (int k = 0; k < 50; ++k)
          if (posta->ProntaRicarica()) ++si;
      });
    for (auto& x : t) x.join();
    EXPECT_EQ(si.load(), 1) << "giro " << giro;
  }
  EXPECT_FALSE(posta->ProntaRicarica());
}

}  // namespace velpostaavanzamento_test
