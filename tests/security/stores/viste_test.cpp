// The verdict's derived properties and the rows' derived texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/stores/VelViste.h"

namespace viste_test {

TEST(Viste, VerdictTable) {
  struct Caso {
    const char* nome;
    VelSicurezza v;
    bool buona, grave;
  };
  auto s = [](bool cifrato, bool decifrato, bool firmato, bool valida, bool attendibile, bool sconosciuta,
              std::optional<std::string> problema = std::nullopt) {
    VelSicurezza v;
    v.Cifrato = cifrato;
    v.Decifrato = decifrato;
    v.Firmato = firmato;
    v.FirmaValida = valida;
    v.Attendibile = attendibile;
    v.ChiaveSconosciuta = sconosciuta;
    v.Problema = std::move(problema);
    v.Metodo = "S/MIME";
    return v;
  };
  const std::vector<Caso> casi = {
      {"no security", s(false, false, false, false, false, false), true, false},
      {"valid, untrusted", s(false, false, true, true, false, false), false, false},
      {"valid, trusted", s(false, false, true, true, true, false), true, false},
      {"bad, key unknown", s(false, false, true, false, false, true), false, false},
      {"bad, key known", s(false, false, true, false, false, false), false, true},
      {"encrypted, closed", s(true, false, true, true, true, false), false, true},
      {"encrypted, opened", s(true, true, false, false, false, false), true, false},
      {"empty problem", s(false, false, false, false, false, false, ""), false, false},
  };
  for (const auto& c : casi) {
    EXPECT_EQ(c.v.Buona(), c.buona) << c.nome;
    EXPECT_EQ(c.v.Grave(), c.grave) << c.nome;
  }
}

TEST(Viste, FingerprintGroupsAndExpiry) {
  VelChiaveVista k;
  k.Impronta = "0123456789ABCDEF0123456789ABCDEF01234567";
  EXPECT_EQ(k.ImprontaLeggibile(), "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567");
  k.Impronta = "0123456";
  EXPECT_EQ(k.ImprontaLeggibile(), "0123");
  VelCertificatoVista c;
  c.Scadenza = WDataOra::Adesso();
  c.Scadenza.Ticks += WTempo::DaUnixSecondi(60) - WTempo::DaUnixSecondi(0);
  EXPECT_FALSE(c.Scaduto());
  c.Scadenza.Ticks -= WTempo::DaUnixSecondi(120) - WTempo::DaUnixSecondi(0);
  EXPECT_TRUE(c.Scaduto());
}

}  // namespace viste_test
