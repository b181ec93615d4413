// The periods the calendar tab keeps: the service's rows, served again only while the service
// announced no change (an edit, a visibility change, any change event), a bounded number of
// periods; and the tab reading the periods around the one shown ahead, so a step draws what the
// service gives without asking it again.

#include "ui/calendario/VelCacheOccorrenze.h"

#include <QVBoxLayout>

#include <algorithm>

#include "tests/ui/calendario/ProvaCalendarioUi.h"
#include "ui/calendario/CalendarioVista.h"

namespace velcacheoccorrenzeui_test {

using velcaluiprova::L;

// The chips under a widget (the chip has no meta-object of its own: found by its C++ type).
std::vector<VelChipEvento*> Chip(QWidget* w) {
  std::vector<VelChipEvento*> v;
  for (auto* c : w->findChildren<QWidget*>())
    if (auto* chip = dynamic_cast<VelChipEvento*>(c)) v.push_back(chip);
  return v;
}

std::vector<std::string> Titoli(const std::vector<VelOccorrenza>& righe) {
  std::vector<std::string> t;
  for (const auto& o : righe) t.push_back(o.Titolo + "@" + std::to_string(o.Inizio));
  return t;
}

class VelCacheOccorrenzeUi : public velcaluiprova::ProvaCalendarioUi {};

TEST_F(VelCacheOccorrenzeUi, ServesAPeriodOnlyWhileNothingChanged) {
  Evento("Riunione", L(2026, 3, 3, 9), L(2026, 3, 3, 10), false, VelRipetizione::OgniSettimana);
  Evento("Pranzo", L(2026, 3, 4, 12), L(2026, 3, 4, 13));
  VelCacheOccorrenze cache(C(), 3);
  const int64_t da = L(2026, 3, 2), a = L(2026, 3, 9);
  EXPECT_FALSE(cache.Presente(da, a));
  const auto prima = cache.Leggi(da, a);
  EXPECT_EQ(Titoli(prima), Titoli(C().Occorrenze(da, a, true)));
  EXPECT_EQ(prima.size(), 2u);
  EXPECT_TRUE(cache.Presente(da, a));
  EXPECT_EQ(Titoli(cache.Leggi(da, a)), Titoli(prima));
  EXPECT_EQ(cache.Servite(), 1u);
  EXPECT_EQ(cache.Lette(), 1u);

  // Each kind of change makes the kept period stale; the next read is the service's own.
  struct Cambio {
    const char* nome;
    std::function<void()> fai;
    size_t righe;
  };
  const Cambio cambi[] = {
      {"nuovo evento", [&] { Evento("Cena", L(2026, 3, 5, 20), L(2026, 3, 5, 21)); }, 3},
      {"calendario nascosto", [&] { C().Imposta(personale_, false, std::nullopt, std::nullopt); }, 0},
      {"calendario di nuovo visibile", [&] { C().Imposta(personale_, true, std::nullopt, std::nullopt); }, 3},
      {"evento eliminato",
       [&] {
         auto o = Trova("Pranzo", da, a);
         ASSERT_TRUE(o);
         C().Elimina(personale_, o->Uid, false, o->Inizio, VelAmbito::Tutte);
       },
       2},
      {"cambio annunciato da altri", [&] { C().Cambiato.Solleva(); }, 2},
  };
  for (const auto& c : cambi) {
    SCOPED_TRACE(c.nome);
    c.fai();
    EXPECT_FALSE(cache.Presente(da, a));
    const uint64_t lette = cache.Lette();
    const auto righe = cache.Leggi(da, a);
    EXPECT_EQ(cache.Lette(), lette + 1);
    EXPECT_EQ(Titoli(righe), Titoli(C().Occorrenze(da, a, true)));
    EXPECT_EQ(righe.size(), c.righe);
  }

  // At most three periods are kept: the oldest goes.
  for (int settimana = 1; settimana <= 3; ++settimana)
    (void)cache.Leggi(da + settimana * 7 * TicksPerGiorno, a + settimana * 7 * TicksPerGiorno);
  EXPECT_FALSE(cache.Presente(da, a));
  EXPECT_TRUE(cache.Presente(da + 7 * TicksPerGiorno, a + 7 * TicksPerGiorno));
  EXPECT_TRUE(cache.Presente(da + 21 * TicksPerGiorno, a + 21 * TicksPerGiorno));
}

TEST_F(VelCacheOccorrenzeUi, TheTabReadsTheNeighbouringPeriodsAheadAndDrawsWhatTheServiceGives) {
  for (int i = 0; i < 4; ++i)
    Evento("Settimana " + std::to_string(i), L(2026, 3, 2 + 7 * i, 9 + i), L(2026, 3, 2 + 7 * i, 10 + i));
  QWidget finestra;
  auto* vista = new CalendarioVista(contesto_, &finestra);
  auto* l = new QVBoxLayout(&finestra);
  l->addWidget(vista);
  finestra.resize(1200, 800);
  uint32_t prima = vista->Disegnate();
  finestra.show();
  vista->ScegliVista(VelVistaCalendario::Settimana);
  ASSERT_TRUE(velcaluiprova::Attendi([&] { return vista->Disegnate() > prima && worker_.InCoda() == 0; }));
  const int64_t lunedi = L(2026, 3, 2);
  ASSERT_TRUE(velcaluiprova::Attendi([&] {
    return vista->Periodi().Presente(lunedi + 7 * TicksPerGiorno, lunedi + 14 * TicksPerGiorno) &&
           vista->Periodi().Presente(lunedi - 7 * TicksPerGiorno, lunedi);
  }));
  for (int passo = 1; passo <= 2; ++passo) {
    SCOPED_TRACE(passo);
    ASSERT_TRUE(velcaluiprova::Attendi([&] {
      return vista->Periodi().Presente(lunedi + passo * 7 * TicksPerGiorno, lunedi + (passo + 1) * 7 * TicksPerGiorno);
    }));
    prima = vista->Disegnate();
    const uint64_t servite = vista->Periodi().Servite();
    vista->Sposta(1);
    ASSERT_TRUE(velcaluiprova::Attendi([&] { return vista->Disegnate() > prima; }));
    // Drawn from the period read ahead: the chips are the service's rows of that week.
    EXPECT_EQ(vista->Periodi().Servite(), servite + 1);
    std::vector<std::string> chip;
    for (auto* c : Chip(vista->Contenuto())) chip.push_back(c->Occorrenza().Titolo);
    std::vector<std::string> attese;
    for (const auto& o : C().Occorrenze(vista->Intervallo().first, vista->Intervallo().second, true))
      attese.push_back(o.Titolo);
    std::sort(chip.begin(), chip.end());
    std::sort(attese.begin(), attese.end());
    EXPECT_EQ(chip, attese);
    EXPECT_EQ(chip, std::vector<std::string>{"Settimana " + std::to_string(passo)});
  }
  // A change after the read ahead: the step reads the service again and shows the change.
  Evento("Aggiunto", L(2026, 3, 24, 15), L(2026, 3, 24, 16));
  ASSERT_TRUE(velcaluiprova::Attendi([&] { return worker_.InCoda() == 0; }));
  prima = vista->Disegnate();
  vista->Sposta(1);
  ASSERT_TRUE(velcaluiprova::Attendi([&] {
    return vista->Disegnate() > prima && worker_.InCoda() == 0 &&
           Chip(vista->Contenuto()).size() == 2u;
  }));
}

}  // namespace velcacheoccorrenzeui_test
