// The storage counts and the search hits read from the record table in place give what sorting
// and grouping copies of every record gives: the largest messages with ties of size in the table's
// order, senders folded by address with the first name met, the newest hits with ties of instant
// (across offsets) by the higher id, undated last, snoozed dropped.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "engine/posta/VelLetturaTesto.h"
#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WMailQuery.h"
#include "mail/index/WTokenizer.h"
#include "mail/model/WMailAddress.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"

namespace velpostaspazio_test {

// The counts as sorting copies of every record gives them, the reference for the one pass.
VelPosta::ContiSpazio Riferimento(const VelPosta& posta, int32_t grandi, int32_t mittenti) {
  VelPosta::ContiSpazio c;
  auto tutti = const_cast<VelPosta&>(posta).Archivio().Tabella().Tutti();
  for (const auto& r : tutti) c.Byte += std::max<int64_t>(r.Dimensione, 0);
  c.Mail = static_cast<int32_t>(tutti.size());
  std::map<std::string, size_t> posizione;
  for (const auto& r : tutti) {
    const auto a = WMailAddress::Uno(r.Da);
    const std::string chiave = a ? a->Indirizzo : r.Da;
    if (chiave.empty()) continue;
    auto [it, nuovo] = posizione.try_emplace(vellettura_testo::Piegato(chiave), c.Mittenti.size());
    if (nuovo) c.Mittenti.push_back(VelMittenteSpazio{chiave, "", 0, 0});
    auto& m = c.Mittenti[it->second];
    m.Mail += 1;
    m.Byte += std::max<int64_t>(r.Dimensione, 0);
    if (m.Nome.empty() && a && !a->Nome.empty()) m.Nome = a->Nome;
  }
  std::stable_sort(c.Mittenti.begin(), c.Mittenti.end(),
                   [](const VelMittenteSpazio& a, const VelMittenteSpazio& b) { return a.Byte > b.Byte; });
  if (mittenti >= 0 && c.Mittenti.size() > static_cast<size_t>(mittenti)) c.Mittenti.resize(static_cast<size_t>(mittenti));
  std::stable_sort(tutti.begin(), tutti.end(), [](const WMailRecord& a, const WMailRecord& b) { return a.Dimensione > b.Dimensione; });
  for (size_t i = 0; i < tutti.size() && static_cast<int64_t>(i) < grandi; ++i) {
    const auto& m = tutti[i];
    std::optional<WDataOra> data;
    if (m.Data) data = WDataOra::Locale(WTempo::LocaleDaUtc(m.Data->UtcTicks()));
    c.Grandi.push_back(VelMailGrande{m.Id, m.Dimensione, data, m.Da, m.Oggetto, m.Cartella});
  }
  return c;
}

std::string Messaggio(const std::string& da, const std::string& data, const std::string& corpo) {
  std::string s = da.empty() ? std::string() : "From: " + da + "\r\n";
  s += "To: b@esempio.test\r\nSubject: conto\r\n";
  if (!data.empty()) s += "Date: " + data + "\r\n";
  return s + "\r\n" + corpo + "\r\n";
}

struct ParoleDiBase {
  ParoleDiBase() { WTokenizer::ImpostaVuote({}, {}); }
  ~ParoleDiBase() { WTokenizer::ImpostaVuote({}, {}); }
};

}  // namespace velpostaspazio_test

TEST(VelPostaSpazio, UnaPassataComeIlRiordinoDiOgniRecord) {
  velpostaspazio_test::ParoleDiBase parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  {
    const auto vuoto = posta->Spazio(200, 100);
    EXPECT_EQ(vuoto.Byte, 0);
    EXPECT_EQ(vuoto.Mail, 0);
    EXPECT_TRUE(vuoto.Grandi.empty());
    EXPECT_TRUE(vuoto.Mittenti.empty());
  }
  // Four sizes only, so that many messages tie; one sender written three ways (without a name
  // first, then named, in other letter cases), a sender that is no address, no sender at all.
  const std::vector<std::string> mittenti{"anna@x.test",       "Anna Rossi <ANNA@x.test>", "\"A. R.\" <anna@X.TEST>",
                                          "bruno@y.test",      "non un indirizzo",         "",
                                          "Carla <carla@z.test>", "carla@z.test"};
  for (int i = 0; i < 160; ++i)
    (void)posta->Archivio().Salva("conto@esempio.test", {i % 5 ? "INBOX" : "Archivio"},
                                  velpostaspazio_test::Messaggio(mittenti[static_cast<size_t>(i * 7 % 8)],
                                                                 i % 9 ? "Tue, 04 Mar 2025 09:15:00 +0100" : "",
                                                                 std::string(100 + 40 * (i % 4), 'x')),
                                  0, WMailFlags::Nessuno, false);
  struct Caso {
    int32_t Grandi, Mittenti;
  };
  for (const Caso c : {Caso{200, 100}, Caso{0, 0}, Caso{1, 1}, Caso{7, 2}, Caso{41, 3}, Caso{-1, -1}, Caso{160, 0}}) {
    SCOPED_TRACE(std::to_string(c.Grandi) + "/" + std::to_string(c.Mittenti));
    const auto atteso = velpostaspazio_test::Riferimento(*posta, c.Grandi, c.Mittenti);
    const auto fatto = posta->Spazio(c.Grandi, c.Mittenti);
    EXPECT_EQ(fatto.Byte, atteso.Byte);
    EXPECT_EQ(fatto.Mail, 160);
    EXPECT_EQ(fatto.Grandi, atteso.Grandi);
    EXPECT_EQ(fatto.Mittenti, atteso.Mittenti);
    EXPECT_EQ(posta->MailPiuGrandi(c.Grandi), atteso.Grandi);
    EXPECT_EQ(posta->MittentiPiuPesanti(c.Mittenti), atteso.Mittenti);
  }
  EXPECT_EQ(posta->SpazioArchivio(), (std::pair<int64_t, int32_t>{posta->Spazio(0, 0).Byte, 160}));
  // Anna's three forms are one sender, Carla's two another; a message without sender counts for
  // nobody.
  std::map<std::string, int32_t> perIndirizzo;
  int32_t mail = 0;
  for (const auto& m : posta->Spazio(0, -1).Mittenti) {
    EXPECT_FALSE(m.Indirizzo.empty());
    EXPECT_TRUE(perIndirizzo.emplace(vellettura_testo::Piegato(m.Indirizzo), m.Mail).second) << m.Indirizzo;
    mail += m.Mail;
  }
  EXPECT_EQ(perIndirizzo["anna@x.test"], 60);
  EXPECT_EQ(perIndirizzo["carla@z.test"], 40);
  EXPECT_EQ(perIndirizzo["bruno@y.test"], 20);
  EXPECT_LE(mail, 140);
}

TEST(VelPostaRicercaColonne, LePiuRecentiComeIlRiordinoDiOgniTrovata) {
  velpostaspazio_test::ParoleDiBase parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  // Dates in three offsets over a few instants (09:00 +0100 is 08:00 +0000 and 03:00 -0500), some
  // messages undated, a third read.
  const std::vector<std::string> date{"Tue, 04 Mar 2025 09:00:00 +0100", "Tue, 04 Mar 2025 08:00:00 +0000",
                                      "Tue, 04 Mar 2025 03:00:00 -0500", "Wed, 05 Mar 2025 10:00:00 +0100",
                                      "",                                "Mon, 03 Mar 2025 23:30:00 -0800"};
  std::vector<int32_t> ids;
  for (int i = 0; i < 90; ++i)
    ids.push_back(posta->Archivio()
                      .Salva("conto@esempio.test", {"INBOX"},
                             velpostaspazio_test::Messaggio("a@x.test", date[static_cast<size_t>(i * 5 % 6)],
                                                            "fattura " + std::string(i % 2 ? "pagata" : "aperta")),
                             0, i % 3 ? WMailFlags::Nessuno : WMailFlags::Letto, false)
                      .Id);
  posta->PosticipataPer = [&ids](int32_t id) { return id == ids[4] || id == ids[33]; };
  for (const char* testo : {"fattura", "fattura non:letto", "pagata", "nessuna"}) {
    const auto riferimento = posta->Trovate(WMailQuery::Analizza(testo), {});
    int32_t nonLette = 0;
    for (const auto& r : riferimento) nonLette += HaFlag(r.Flag, WMailFlags::Letto) ? 0 : 1;
    EXPECT_EQ(posta->ContaRicerca(testo, {}), (std::pair<int32_t, int32_t>{static_cast<int32_t>(riferimento.size()), nonLette}))
        << testo;
    for (const int32_t quante : {0, 1, 5, 37, 88, 200}) {
      SCOPED_TRACE(std::string(testo) + " " + std::to_string(quante));
      const auto e = posta->Cerca(testo, quante, {});
      std::vector<int32_t> attesi, dati;
      for (size_t i = 0; i < riferimento.size() && i < static_cast<size_t>(quante); ++i)
        attesi.push_back(riferimento[i].Id);
      for (const auto& r : e.Righe) dati.push_back(r.Id);
      EXPECT_EQ(dati, attesi);
      EXPECT_EQ(e.Trovati, static_cast<int32_t>(riferimento.size()));
      EXPECT_EQ(e.Completa, static_cast<size_t>(quante) >= riferimento.size());
      for (size_t i = 0; i < e.Righe.size(); ++i) EXPECT_EQ(e.Righe[i], VelPosta::RigaDi(riferimento[i]));
    }
  }
  EXPECT_EQ(posta->ContaRicerca("fattura", {}).first, 88);
}
