// The verdict's derived properties and the rows' derived texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/stores/VelViste.h"

namespace viste_test {

// Buona and Grave are not opposites: a verdict can be good, grave or neither, and no row expects
// both. Each row checks the two together.
TEST(Viste, VerdictTable) {
  struct Caso {
    const char* nome;
    VelSicurezza v;
    bool buona, grave;
  };
  // The arguments follow the order of the flags in the rows below. Problema stays absent unless a
  // row passes it, which only the last one does.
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
  // Some rows show which flag wins. "encrypted, closed" has a valid, trusted signature and is
  // still grave, because the message could not be decrypted. A bad signature is grave only when
  // the key is known; with an unknown key it is neither. In "empty problem" the text is empty but
  // present, and that alone is enough to stop the verdict from being good.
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

// Forty digits give ten groups of four. Expiry is tested on both sides of the present moment.
TEST(Viste, FingerprintGroupsAndExpiry) {
  VelChiaveVista k;
  k.Impronta = "0123456789ABCDEF0123456789ABCDEF01234567";
  EXPECT_EQ(k.ImprontaLeggibile(), "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567");
  // Seven digits hold one full group; the incomplete "456" is dropped, not shown as a short group.
  k.Impronta = "0123456";
  EXPECT_EQ(k.ImprontaLeggibile(), "0123");
  VelCertificatoVista c;
  c.Scadenza = WDataOra::Adesso();
  // Subtracting the conversion of zero cancels the epoch offset and leaves a plain length of 60
  // seconds in ticks. The wide margin keeps the time spent between these lines from changing the
  // result.
  c.Scadenza.Ticks += WTempo::DaUnixSecondi(60) - WTempo::DaUnixSecondi(0);
  EXPECT_FALSE(c.Scaduto());
  // 60 seconds ahead minus 120 puts the expiry 60 seconds in the past.
  c.Scadenza.Ticks -= WTempo::DaUnixSecondi(120) - WTempo::DaUnixSecondi(0);
  EXPECT_TRUE(c.Scaduto());
}

// Pins the exact text of four records: booleans as True or False, an absent value as nothing after
// the equals sign, and derived properties after the stored fields.
TEST(Viste, TestoDeiRecord) {
  VelSicurezza v;
  // Valid but not trusted, as in the verdict table, so both derived values print False.
  v.Firmato = v.FirmaValida = true;
  v.Firmatario = "Anna <anna@esempio.test>";
  v.Metodo = "OpenPGP";
  v.ChiaveSconosciuta = true;
  EXPECT_EQ(v.Testo(),
            "VelSicurezza { Cifrato = False, Decifrato = False, Firmato = True, FirmaValida = True, Attendibile = False, "
            "Firmatario = Anna <anna@esempio.test>, Problema = , Metodo = OpenPGP, ChiaveSconosciuta = True, "
            "Buona = False, Grave = False }");

  const int64_t t = TicksEpocaUnix + int64_t{1'577'836'800} * TicksPerSecondo;  // 2020-01-01 00:00
  // Scaduto compares with the current time; a 2020 expiry keeps it True whenever the test runs.
  VelCertificatoVista c{"0123456789ABCDEF0123456789ABCDEF01234567", VelTipoCertificato::Autorita, "", "CA", "CA",
                        WDataOra::Utc(t)};
  EXPECT_EQ(c.Testo(),
            "VelCertificatoVista { Impronta = 0123456789ABCDEF0123456789ABCDEF01234567, Tipo = Autorita, Email = , "
            "Nome = CA, Emittente = CA, Scadenza = 2020-01-01T00:00:00Z, Scaduto = True }");

  VelChiaveVista k;
  k.Impronta = "ABCDEF01";
  k.Identita = "Bruno";
  k.Email = {"b@esempio.test", "bruno@esempio.test"};
  // The same instant as above, but with an unspecified kind, so its text ends without the Z that
  // the UTC dates carry.
  k.Creata = WDataOra{t, WTipoData::NonSpecificato};
  k.Origine = VelOrigineChiave::Autocrypt;
  EXPECT_EQ(k.Testo(),
            "VelChiaveVista { Impronta = ABCDEF01, Identita = Bruno, Email = [b@esempio.test, bruno@esempio.test], "
            "Creata = 2020-01-01T00:00:00, Scadenza = , Propria = False, Origine = Autocrypt, Revocata = False, "
            "ImprontaLeggibile = ABCD EF01 }");

  // Here the fingerprint is grouped in pairs joined by colons, unlike the groups of four in
  // VelChiaveVista, and the host keeps its capitals.
  VelCertificato s{"Mail.Esempio.Test", "A1B2C3", "CN=mail", "CN=mail", WDataOra::Utc(t), "il certificato è autofirmato"};
  EXPECT_EQ(s.Testo(),
            "VelCertificato { Host = Mail.Esempio.Test, Impronta = A1B2C3, Soggetto = CN=mail, Emittente = CN=mail, "
            "Scadenza = 2020-01-01T00:00:00Z, Problema = il certificato è autofirmato, ImprontaLeggibile = A1:B2:C3 }");
}

}  // namespace viste_test
