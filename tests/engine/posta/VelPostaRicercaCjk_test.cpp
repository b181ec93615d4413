// Search of Chinese and Japanese mail through the engine (words inside sentences, phrases, fields,
// prefixes, beside Latin and Arabic mail), and an index made by the splitter that kept such runs
// whole, brought in line by the start-up's alignment (also after a kill half way).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaRicerca.h"
#include "foundation/base/WUtf16.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WTokenizer.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace velpostaricercacjk_test {

using Ids = std::vector<int32_t>;

int32_t Salva(VelPosta& posta, std::string_view oggetto, std::string_view corpo) {
  const std::string byte = "From: a@esempio.test\r\nTo: b@esempio.test\r\nSubject: " + std::string(oggetto) +
                           "\r\nDate: Tue, 04 Mar 2025 09:15:00 +0100\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                           std::string(corpo) + "\r\n";
  return posta.Archivio().Salva("conto@esempio.test", {"INBOX"}, byte, 0, WMailFlags::Nessuno, false).Id;
}

Ids Trovati(VelPosta& posta, std::string_view q) {
  Ids r;
  for (const auto& riga : posta.Cerca(q, 1000, {}).Righe) r.push_back(riga.Id);
  std::sort(r.begin(), r.end());
  return r;
}

// Indexes a message again as the earlier splitter did: every run of word characters one term (2 to
// 64 units), in the subject and in the body; the phrase cache forgets the message.
void IndicizzaComePrima(WMailIndex& indice, int32_t id, std::string_view oggetto, std::string_view corpo) {
  std::vector<uint32_t> chiavi;
  auto parole = [&](std::string_view testo, WMailField campo) {
    std::u16string p;
    auto chiudi = [&] {
      if (p.size() >= 2 && p.size() <= 64) chiavi.push_back(WIndexKey::Make(indice.Termini().Ottieni(p), campo));
      p.clear();
    };
    for (char16_t c : WUtf16::DaUtf8(testo)) {
      if (WTokenizer::CarattereParola(c))
        p.push_back(WTokenizer::Normalizza(c));
      else if (c < 0xD800 || c > 0xDFFF)
        chiudi();
    }
    chiudi();
  };
  parole(oggetto, WMailField::Oggetto);
  parole(corpo, WMailField::Corpo);
  std::sort(chiavi.begin(), chiavi.end());
  chiavi.erase(std::unique(chiavi.begin(), chiavi.end()), chiavi.end());
  indice.Aggiungi(id, chiavi);
}

std::filesystem::path Timbro(VelPosta& posta) {
  return posta.Archivio().Indice().Cartella() / VelPostaRicerca::FileSeparatore;
}

constexpr std::string_view kOggetto = "会議の予定";
constexpr std::string_view kCorpo = "明日の会議は十時からです。";

}  // namespace velpostaricercacjk_test

using velpostaricercacjk_test::Ids;

TEST(VelPostaRicercaCjk, ParoleDentroLeFrasi) {
  WTokenizer::ImpostaVuote({}, {});
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  using velpostaricercacjk_test::Salva;
  const int32_t jp = Salva(*posta, velpostaricercacjk_test::kOggetto, velpostaricercacjk_test::kCorpo);
  const int32_t sala = Salva(*posta, "予定表", "会議室の予約をお願いします。");
  const int32_t zh = Salva(*posta, "邮件测试", "我们明天开会讨论预算。");
  const int32_t en = Salva(*posta, "Meeting", "the meeting is at ten");
  const int32_t it = Salva(*posta, "Fattura", "la fattura di marzo");
  const int32_t ar = Salva(*posta, "رسالة", "مرحبا بالعالم");
  struct Caso {
    const char* query;
    Ids attesi;
  };
  const Caso casi[] = {
      {"会議", {jp, sala}},
      {"会議は", {jp}},  // a run of three units: its pairs side by side
      {"十時", {jp}},
      {"\"の会議は\"", {jp}},
      {"oggetto:会議", {jp}},
      {"corpo:会議", {jp, sala}},
      {"会議室*", {sala}},
      {"会議の予約", {}},  // every pair is in some message, never side by side
      {"議題", {}},
      {"予定", {jp, sala}},
      {"开会", {zh}},
      {"测试", {zh}},
      {"讨论预算", {zh}},
      {"会議 OR meeting", {jp, sala, en}},
      {"会議 meeting", {}},
      {"meeting", {en}},
      {"\"fattura di marzo\"", {it}},
      {"مرحبا", {ar}},
      {"رسالة", {ar}},
  };
  for (const auto& c : casi) EXPECT_EQ(velpostaricercacjk_test::Trovati(*posta, c.query), c.attesi) << c.query;
}

// An index made before Japanese runs were cut into pairs: the start-up's alignment indexes again the
// messages holding such runs, and from then on a word inside a sentence is found. An index without
// such terms only gets the stamp.
TEST(VelPostaRicercaCjk, IndiceDelSeparatorePrecedenteRifatto) {
  WTokenizer::ImpostaVuote({}, {});
  velpostaprova::Profilo p;
  int32_t jp = 0, en = 0;
  {
    auto posta = p.Apri();
    jp = velpostaricercacjk_test::Salva(*posta, velpostaricercacjk_test::kOggetto, velpostaricercacjk_test::kCorpo);
    en = velpostaricercacjk_test::Salva(*posta, "Meeting", "the meeting is at ten");
    velpostaricercacjk_test::IndicizzaComePrima(posta->Archivio().Indice(), jp, velpostaricercacjk_test::kOggetto,
                                                velpostaricercacjk_test::kCorpo);
    std::filesystem::remove(velpostaricercacjk_test::Timbro(*posta));
  }
  auto posta = p.Apri();
  EXPECT_EQ(velpostaricercacjk_test::Trovati(*posta, "会議"), Ids{});
  EXPECT_EQ(velpostaricercacjk_test::Trovati(*posta, "meeting"), Ids{en});
  EXPECT_EQ(posta->AllineaIndice({}), 0);  // nothing was missing
  EXPECT_EQ(veltest::LeggiFile(velpostaricercacjk_test::Timbro(*posta)), "2\n");
  for (const char* q : {"会議", "会議は", "oggetto:会議", "\"の会議は\""})
    EXPECT_EQ(velpostaricercacjk_test::Trovati(*posta, q), Ids{jp}) << q;
  EXPECT_EQ(velpostaricercacjk_test::Trovati(*posta, "meeting"), Ids{en});
  posta.reset();

  // With the stamp the next start-up indexes nothing again.
  posta = p.Apri();
  const uint64_t modifiche = posta->Archivio().Indice().Modifiche();
  EXPECT_EQ(posta->AllineaIndice({}), 0);
  EXPECT_EQ(posta->Archivio().Indice().Modifiche(), modifiche);
  EXPECT_EQ(velpostaricercacjk_test::Trovati(*posta, "会議"), Ids{jp});

  // Latin mail only, no stamp: the stamp is written, nothing indexed again.
  velpostaprova::Profilo latino;
  {
    auto altra = latino.Apri();
    velpostaricercacjk_test::Salva(*altra, "Fattura", "la fattura di marzo");
  }
  auto altra = latino.Apri();
  std::filesystem::remove(velpostaricercacjk_test::Timbro(*altra));
  const uint64_t prima = altra->Archivio().Indice().Modifiche();
  EXPECT_EQ(altra->AllineaIndice({}), 0);
  EXPECT_EQ(altra->Archivio().Indice().Modifiche(), prima);
  EXPECT_EQ(veltest::LeggiFile(velpostaricercacjk_test::Timbro(*altra)), "2\n");
}

// The child of `RifacimentoUccisoRiprende`: aligns the index of the profile in VELCJK_PROFILO and,
// once some messages are indexed again, says so with the file "avviato" and waits for its kill.
TEST(DISABLED_VelPostaRicercaCjkFiglio, Allinea) {
  const char* cartella = std::getenv("VELCJK_PROFILO");
  if (!cartella) GTEST_SKIP() << "run only by RifacimentoUccisoRiprende";
  const std::filesystem::path dir = cartella;
  WTokenizer::ImpostaVuote({}, {});
  velpostaprova::SegretiProva segreti;
  VelPosta posta(dir / "config" / "accounts.json", dir / "posta", segreti);
  posta.Avanzamento.Iscrivi([&](const std::optional<VelAvanzamento>& a) {
    if (!a) return;
    veltest::ScriviFile(dir / "avviato", "v");  // some messages are indexed again: now the kill comes
    for (;;) pause();
  });
  (void)posta.AllineaIndice({});
  ADD_FAILURE() << "the alignment ended without progress";
}

// Killed while indexing again: the archive opens and answers, and the next alignment finishes the
// work (the messages done before the kill no longer hold the earlier terms).
TEST(VelPostaRicercaCjk, RifacimentoUccisoRiprende) {
  WTokenizer::ImpostaVuote({}, {});
  velpostaprova::Profilo p;
  constexpr int kGiapponesi = 150;
  int32_t en = 0;
  {
    auto posta = p.Apri();
    for (int i = 0; i < kGiapponesi; ++i) {
      const std::string corpo = std::string(velpostaricercacjk_test::kCorpo) + "番号" + std::to_string(i);
      const int32_t id = velpostaricercacjk_test::Salva(*posta, velpostaricercacjk_test::kOggetto, corpo);
      velpostaricercacjk_test::IndicizzaComePrima(posta->Archivio().Indice(), id, velpostaricercacjk_test::kOggetto,
                                                  corpo);
    }
    en = velpostaricercacjk_test::Salva(*posta, "Meeting", "the meeting is at ten");
  }
  // The alignment runs in a process of its own, killed once it has begun indexing again.
  const auto segnale = p.dir / "avviato";
  auto figlio = velpeer::QuestoProgramma("DISABLED_VelPostaRicercaCjkFiglio.Allinea",
                                         {{"VELCJK_PROFILO", p.dir.Percorso().string()}}, p.dir / "figlio.log");
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return std::filesystem::exists(segnale) || !figlio->Vivo(); },
                                         std::chrono::minutes(5)));
  ASSERT_TRUE(std::filesystem::exists(segnale)) << veltest::LeggiFile(p.dir / "figlio.log");
  ::kill(figlio->Pid(), SIGKILL);
  const auto stato = figlio->Attendi(std::chrono::minutes(2));
  ASSERT_TRUE(stato);
  ASSERT_TRUE(WIFSIGNALED(*stato));

  auto posta = p.Apri();
  EXPECT_FALSE(std::filesystem::exists(velpostaricercacjk_test::Timbro(*posta)));
  EXPECT_EQ(velpostaricercacjk_test::Trovati(*posta, "meeting"), Ids{en});
  const size_t primaParte = velpostaricercacjk_test::Trovati(*posta, "会議").size();
  EXPECT_GE(primaParte, 64u);
  EXPECT_LT(primaParte, static_cast<size_t>(kGiapponesi));
  EXPECT_EQ(posta->AllineaIndice({}), 0);
  EXPECT_EQ(velpostaricercacjk_test::Trovati(*posta, "会議").size(), static_cast<size_t>(kGiapponesi));
  EXPECT_EQ(velpostaricercacjk_test::Trovati(*posta, "番号149").size(), 1u);  // 番号 and 149, two words
  EXPECT_EQ(velpostaricercacjk_test::Trovati(*posta, "番号").size(), static_cast<size_t>(kGiapponesi));
  EXPECT_EQ(velpostaricercacjk_test::Trovati(*posta, "meeting"), Ids{en});
  EXPECT_EQ(veltest::LeggiFile(velpostaricercacjk_test::Timbro(*posta)), "2\n");
}
