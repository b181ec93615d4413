#include "ui/logica/VelOrdineStato.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/VelUiBatcher.h"

namespace velordinestato_test {

// The window's status line as the main window drives it: its own texts at once, reported texts
// through a batcher whose flush the test runs by hand, as the low-priority event would run after
// the events already queued.
struct Riga {
  std::vector<std::function<void()>> coda;
  VelUiBatcher batcher{[this](std::function<void()> f) { coda.push_back(std::move(f)); }};
  VelOrdineStato ordine;
  std::string testo;

  void Proprio(const std::string& t) {
    ordine.Scritto();
    testo = t;
  }
  void Riferito(const std::string& t) {
    auto marca = ordine.Adesso();
    batcher.Imposta("stato", [this, marca, t] {
      if (marca.Attuale()) testo = t;
    });
  }
  void Svuota() {
    auto c = std::move(coda);
    coda.clear();
    for (auto& f : c) f();
  }
};

TEST(VelOrdineStato, UnTestoRiferitoPrimaNonCopreQuelloDellaFinestra) {
  Riga r;
  r.Riferito("utente@esempio.test: controllo INBOX");
  r.Proprio("Regole applicate: 0 mail");
  r.Svuota();
  EXPECT_EQ(r.testo, "Regole applicate: 0 mail");
}

TEST(VelOrdineStato, UnTestoRiferitoDopoSiVede) {
  const struct {
    std::vector<std::string> passi;  // "p:" the window's own, "r:" reported, "s" a flush
    std::string atteso;
  } casi[] = {
      {{"p:Applico le regole…", "r:controllo", "s"}, "controllo"},
      {{"p:Applico le regole…", "s", "r:controllo", "s"}, "controllo"},
      {{"r:vecchio", "p:Regole applicate: 1 mail", "r:nessun messaggio nuovo", "s"}, "nessun messaggio nuovo"},
      {{"r:vecchio", "s", "p:Regole applicate: 1 mail", "s"}, "Regole applicate: 1 mail"},
      {{"r:uno", "r:due", "s"}, "due"},
  };
  for (const auto& c : casi) {
    Riga r;
    for (const auto& p : c.passi) {
      if (p == "s")
        r.Svuota();
      else if (p.starts_with("p:"))
        r.Proprio(p.substr(2));
      else
        r.Riferito(p.substr(2));
    }
    EXPECT_EQ(r.testo, c.atteso) << ::testing::PrintToString(c.passi);
  }
}

TEST(VelOrdineStato, LaMarcaSopravviveAllaRiga) {
  VelOrdineStato::Marca marca = [] {
    VelOrdineStato o;
    return o.Adesso();
  }();
  EXPECT_TRUE(marca.Attuale());
}

}  // namespace velordinestato_test
