// The window's own start-up over an archive whose index was made when Japanese runs were kept whole:
// the upkeep after the start indexes those messages again, and the search box then finds a word
// inside a Japanese sentence.

#include <QLineEdit>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/posta/VelPostaRicerca.h"
#include "foundation/base/WUtf16.h"
#include "foundation/schema/VelRecordAccount.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WTokenizer.h"
#include "mail/store/WMailStore.h"
#include "tests/ui/principale/VelPrincipaleProva.h"

namespace mainwindowricercacjk_ui_test {

using velprincipaleprova::Attendi;
using velprincipaleprova::Avviata;
using velprincipaleprova::Profilo;

// Builds an on-disk archive whose index holds whole Japanese runs as single terms, then opens the
// real window on it and searches for part of such a run. The archive must be filled and closed
// before the window starts, since both use the same profile folders. A marker file beside the
// index links the halves: the setup deletes it, and the test waits for its return before
// searching.
constexpr const char* kAccountCjk = "utente@esempio.test";

// The archive with the Japanese message indexed as before: every run of word characters one term.
void ArchivioDiPrima(const Profilo& profilo) {
  std::filesystem::create_directories(profilo.Config());
  VelAccount a;
  a.Id = kAccountCjk;
  a.Indirizzo = kAccountCjk;
  a.ServerImap = "127.0.0.1";
  a.Utente = kAccountCjk;
  // Inactive, and on the loopback address, so the window's start has no mail server to contact.
  a.Attivo = false;
  VelAccounts::Salva(profilo.Config() / "accounts.json", {a});
  WMailStore s(profilo.Archivio());
  const std::string oggetto = "会議の予定";
  const int32_t id = s.Salva(kAccountCjk, {"INBOX"},
                             "From: a@esempio.test\r\nTo: utente@esempio.test\r\nSubject: " + oggetto +
                                 "\r\nDate: 5 Jan 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n\r\n明日の会議は十時からです。\r\n",
                             1, WMailFlags::Nessuno, false)
                         .Id;
  (void)s.Salva(kAccountCjk, {"INBOX"},
                "From: a@esempio.test\r\nTo: utente@esempio.test\r\nSubject: Meeting\r\n"
                "Date: 5 Jan 2026 11:00:00 +0000\r\n\r\nthe meeting is at ten\r\n",
                2, WMailFlags::Nessuno, false);
  std::vector<uint32_t> chiavi;
  for (const auto& [testo, campo] : {std::pair<std::string, WMailField>{oggetto, WMailField::Oggetto},
                                     {"明日の会議は十時からです。", WMailField::Corpo}}) {
    std::u16string p;
    // The added space ends the last run: a term is stored only on reaching a non-word character,
    // so a subject such as 会議の予定, word characters to its end, would otherwise be lost.
    for (char16_t c : WUtf16::DaUtf8(testo) + u" ") {
      if (WTokenizer::CarattereParola(c)) {
        p.push_back(WTokenizer::Normalizza(c));
      } else if (!p.empty()) {
        chiavi.push_back(WIndexKey::Make(s.Indice().Termini().Ottieni(p), campo));
        p.clear();
      }
    }
  }
  // Keys were collected in text order, subject before body; they are handed over in ascending
  // order.
  std::sort(chiavi.begin(), chiavi.end());
  s.Indice().Aggiungi(id, chiavi);
  s.Indice().Salva();
  std::filesystem::remove(s.Indice().Cartella() / VelPostaRicerca::FileSeparatore);
  s.Dispose();
}

TEST(MainWindowRicercaCjk, ParolaGiapponeseTrovataDopoLAvvio) {
  Profilo profilo;
  ArchivioDiPrima(profilo);
  const auto timbro = profilo.Archivio() / ".wmail" / "indice" / VelPostaRicerca::FileSeparatore;
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  ASSERT_TRUE(Attendi([&] { return std::filesystem::exists(timbro); }));
  // Taken before the search, so the wait below cannot be met by one that finished earlier.
  const int fatte = w->RicercheFatte();
  w->CasellaRicerca()->setText(QStringLiteral("会議"));
  // Stops the pending delayed search, leaving the direct call as the one being tested.
  w->TimerRicerca().stop();
  w->Cerca();
  ASSERT_TRUE(Attendi([&] { return w->RicercheFatte() > fatte && w->TestoStato().contains(QStringLiteral("risultati in")); }));
  // Two messages are stored; the English one must not match.
  ASSERT_EQ(w->Mostrate().size(), 1u);
  EXPECT_EQ(w->Mostrate().front().Oggetto, "会議の予定");
}

}  // namespace mainwindowricercacjk_ui_test
