// What the program as velastro composes it does when a server changes things under it or answers
// in a way no one should: reminders put off while their events are renamed, moved or deleted on
// the CalDAV server (Radicale on loopback) come back as the calendar holds them now, or not at all,
// and opening a reminder whose event is gone says so;
// a contact of a linked CardDAV address book whose name carries line breaks or bidirectional
// overrides is suggested, and put among the recipients, without them, and reads from the left in a
// right-to-left interface too.

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/WTempo.h"
#include "groupware/rubriche/WRubricheRemote.h"
#include "net/http/WHttp.h"
#include "tests/app/support/VelProgrammaProva.h"
#include "ui/calendario/PromemoriaWindow.h"
#include "ui/composizione/ComposeWindow.h"

namespace dalserver_peer_test {

using velprogramma::Attendi;
using velprogramma::FuoriDallInterfaccia;
using velprogramma::Programma;

class DalServer : public velprogramma::ProvaProgramma {};

// An event of the "lavoro" calendar on 10 January 2030 at hh:mm UTC for an hour, ringing 15
// minutes before, as the second CalDAV client sends it.
std::string Evento(const std::string& uid, const std::string& titolo, const std::string& hhmm) {
  const std::string fine = std::to_string(std::stoi(hhmm.substr(0, 2)) + 1) + hhmm.substr(2);
  return R"({"evento":"lavoro","ics":"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//IT\r\nBEGIN:VEVENT\r\nUID:)" +
         uid + R"(\r\nDTSTAMP:20291201T000000Z\r\nSUMMARY:)" + titolo + R"(\r\nDTSTART:20300110T)" + hhmm +
         R"(00Z\r\nDTEND:20300110T)" + fine + R"(00Z\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"})";
}

// The titles of the reminder pop-ups open now, in the order they opened.
std::vector<std::string> Aperti() {
  std::vector<std::string> v;
  for (PromemoriaWindow* w : PromemoriaWindow::Aperti())
    if (w->isVisible())
      if (auto* t = w->findChild<QLabel*>("velTitolo")) v.push_back(t->text().toStdString());
  return v;
}

// The open pop-up of the event titled `titolo`.
PromemoriaWindow* DelTitolo(const std::string& titolo) {
  for (PromemoriaWindow* w : PromemoriaWindow::Aperti())
    if (auto* t = w->findChild<QLabel*>("velTitolo"); t && t->text().toStdString() == titolo) return w;
  return nullptr;
}

// Chooses the first snooze choice ("5 minuti") on every open pop-up but the one titled `tranne`,
// as a person does from its "Ricordamelo tra…" menu.
void RimandaTutti(const std::string& tranne) {
  const auto aperti = PromemoriaWindow::Aperti();
  for (PromemoriaWindow* w : aperti) {
    if (w == DelTitolo(tranne)) continue;
    auto* b = w->findChild<QPushButton*>("velRimanda");
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->menu(), nullptr);
    ASSERT_FALSE(b->menu()->actions().isEmpty());
    b->menu()->actions().front()->trigger();
  }
  ASSERT_TRUE(Attendi([] { return PromemoriaWindow::Aperti().size() == 1; }));
}

// One reminder check of the main window after the clock moved on by `dopo`; waits for its end.
void Controlla(MainWindow& w, WOrologioFinto& orologio, std::chrono::seconds dopo) {
  orologio.Avanza(dopo);
  bool fatto = false;
  w.ControllaPromemoriaOra([&] { fatto = true; });
  ASSERT_TRUE(Attendi([&] { return fatto; }));
}

// Whether the calendar holds an occurrence titled `titolo` starting at that UTC instant (all of
// this test's events fall on 10 January 2030).
bool InCalendario(const std::string& titolo, int64_t inizioUtc) {
  const int64_t giorno = WTempo::Ticks({2030, 1, 10, 0, 0, 0, 0});
  for (const auto& o : App::Calendario->Occorrenze(giorno - TicksPerGiorno, giorno + 2 * TicksPerGiorno, false))
    if (o.Titolo == titolo && WTempo::UtcDaLocale(o.Inizio) == inizioUtc) return true;
  return false;
}

TEST_F(DalServer, APutOffReminderComesBackAsTheServerLeftItsEvent) {
  Programma p(*this);
  p.PythonCalDav("[" + Evento("rinominato", "Riunione di bilancio", "1000") + "," +
                 Evento("cancellato", "Visita annullata", "1000") + "," + Evento("spostato", "Colloquio", "1000") +
                 "," + Evento("invariato", "Pranzo", "1000") + "," + Evento("aperto", "Cena sociale", "1000") + "]");
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  App::Settings().ImpostaNotificheSistema(false);
  w.ProvaGiri.Suona = [](const std::optional<std::string>&) {};
  const int64_t dieci = WTempo::Ticks({2030, 1, 10, 10, 0, 0, 0});
  auto orologio = std::make_shared<WOrologioFinto>(dieci - 14 * TicksPerMinuto);
  w.ProvaGiri.Orologio = orologio;
  ASSERT_TRUE(Attendi([&] { return InCalendario("Pranzo", dieci) && InCalendario("Colloquio", dieci); }));

  // At 09:46 the five reminders are up; four are put off by five minutes, one stays open.
  ASSERT_NO_FATAL_FAILURE(Controlla(w, *orologio, std::chrono::seconds(0)));
  ASSERT_TRUE(Attendi([] { return Aperti().size() == 5; })) << Aperti().size();
  ASSERT_NO_FATAL_FAILURE(RimandaTutti("Cena sociale"));

  // Meanwhile, on the server: one renamed, two deleted (one of them the open pop-up's), one moved
  // two hours on; the next calendar pass brings the changes.
  p.PythonCalDav(R"([{"modifica":"lavoro","uid":"rinominato","titolo":"Bilancio spostato in sala B"},
                     {"elimina":"lavoro","uid":"cancellato"},
                     {"elimina":"lavoro","uid":"aperto"},
                     {"sposta":"lavoro","uid":"spostato","minuti":120}])");
  FuoriDallInterfaccia([] { App::Calendario->SincronizzaTuttoAsync(); });
  ASSERT_TRUE(Attendi([&] {
    return InCalendario("Bilancio spostato in sala B", dieci) && !InCalendario("Visita annullata", dieci) &&
           !InCalendario("Cena sociale", dieci) && InCalendario("Colloquio", dieci + 2 * TicksPerOra);
  }));

  // "Apri" on the pop-up whose event is gone: the status line says so.
  PromemoriaWindow* aperto = DelTitolo("Cena sociale");
  ASSERT_NE(aperto, nullptr);
  auto* apri = aperto->findChild<QPushButton*>("velApri");
  ASSERT_NE(apri, nullptr);
  apri->click();
  ASSERT_TRUE(Attendi([&] { return w.TestoStato() == QStringLiteral("L'evento non c'è più."); }))
      << w.TestoStato().toStdString();
  ASSERT_TRUE(Attendi([] { return PromemoriaWindow::Aperti().empty(); }));

  // Five minutes on: the renamed one comes back under its new title and the untouched one as it
  // was; the deleted one and the moved one do not.
  ASSERT_NO_FATAL_FAILURE(Controlla(w, *orologio, std::chrono::minutes(5)));
  ASSERT_TRUE(Attendi([] { return Aperti().size() >= 2; })) << Aperti().size();
  auto tornati = Aperti();
  std::sort(tornati.begin(), tornati.end());
  EXPECT_EQ(tornati, (std::vector<std::string>{"Bilancio spostato in sala B", "Pranzo"}));
  const auto tornatiAperti = PromemoriaWindow::Aperti();  // closing takes each off the list
  for (PromemoriaWindow* x : tornatiAperti) x->close();
  ASSERT_TRUE(Attendi([] { return PromemoriaWindow::Aperti().empty(); }));

  // The moved one rings at its own new time: 11:45.
  ASSERT_NO_FATAL_FAILURE(Controlla(w, *orologio, std::chrono::minutes(60)));
  EXPECT_EQ(Aperti(), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(Controlla(w, *orologio, std::chrono::minutes(55)));
  ASSERT_TRUE(Attendi([] { return !Aperti().empty(); }));
  EXPECT_EQ(Aperti(), std::vector<std::string>{"Colloquio"});
}

// The characters that can break a line or turn its reading order around: C0 controls, DEL, C1
// controls, the line and paragraph separators, the embeddings, overrides and isolates.
bool SenzaControlli(const QString& s) {
  for (QChar c : s) {
    const char16_t u = c.unicode();
    if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || (u >= 0x2028 && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
      return false;
  }
  return true;
}

class DalServerLingua : public DalServer, public ::testing::WithParamInterface<const char*> {};

TEST_P(DalServerLingua, AContactsNameCannotTurnTheRecipientsLineAround) {
  Programma p(*this, GetParam());
  ASSERT_TRUE(p.Avvia());
  ASSERT_EQ(QApplication::layoutDirection(), std::string(GetParam()) == "ar" ? Qt::RightToLeft : Qt::LeftToRight);
  MainWindow& w = p.Finestra();
  // An address book on the server with one contact whose name carries a right-to-left override
  // (what follows it would read backwards) and a stray line break.
  auto& r = ProvaProgramma::Radicale();
  WHttp http;
  auto invia = [&](const std::string& metodo, const std::string& percorso, std::string corpo, const std::string& tipo) {
    WHttpRichiesta q;
    q.Metodo = metodo;
    q.Url = r.Base() + "/" + p.UtenteCalDav() + "/" + percorso;
    q.Corpo = std::move(corpo);
    q.Intestazioni = {{"Authorization", WRubricheRemote::Basic(p.UtenteCalDav(), "parola-programma")},
                      {"Content-Type", tipo}};
    return http.Esegui(q).Stato;
  };
  ASSERT_EQ(invia("MKCOL", "contatti/",
                  R"(<?xml version="1.0" encoding="utf-8"?><d:mkcol xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:set><d:prop><d:resourcetype><d:collection/><c:addressbook/></d:resourcetype><d:displayname>Contatti</d:displayname></d:prop></d:set></d:mkcol>)",
                  "application/xml"),
            201);
  const int messa = invia("PUT", "contatti/banca.vcf",
                          "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:banca\r\nFN:Banca \xE2\x80\xAEti.acnab\\nUfficio\r\n"
                          "EMAIL:sportello@truffa.test\r\nEND:VCARD\r\n",
                          "text/vcard; charset=utf-8");
  ASSERT_TRUE(messa == 201 || messa == 204) << messa;
  const std::string base = r.Base() + "/";
  ASSERT_EQ(FuoriDallInterfaccia([&] {
              return App::Posta->CollegaCardDavAsync(base, p.UtenteCalDav(), "parola-programma", {});
            }),
            std::nullopt);

  // A new message from the main window; "Banca" typed among the recipients.
  ASSERT_TRUE(MainWindow::Finestre.Scrivi);
  MainWindow::Finestre.Scrivi(&w, 0, std::nullopt, "");
  ComposeWindow* c = nullptr;
  ASSERT_TRUE(Attendi([&] {
    for (QWidget* x : QApplication::topLevelWidgets())
      if (auto* y = dynamic_cast<ComposeWindow*>(x); y && y->isVisible()) c = y;
    return c != nullptr;
  }));
  auto* a = c->findChild<QLineEdit*>("velA");
  ASSERT_NE(a, nullptr);
  a->setFocus();
  QTest::keyClicks(a, "Banca");
  QAbstractItemView* lista = nullptr;
  for (QCompleter* k : a->findChildren<QCompleter*>()) lista = k->popup();
  ASSERT_NE(lista, nullptr);
  ASSERT_TRUE(Attendi([&] { return lista->isVisible() && lista->model()->rowCount() > 0; }));
  const QString voce = lista->model()->index(0, 0).data().toString();
  EXPECT_TRUE(voce.contains(QStringLiteral("sportello@truffa.test"))) << voce.toStdString();
  EXPECT_TRUE(voce.contains(QStringLiteral("Banca"))) << voce.toStdString();
  EXPECT_TRUE(SenzaControlli(voce)) << voce.toStdString();
  // Read from the left in either interface direction, as the field itself shows an address.
  EXPECT_EQ(lista->layoutDirection(), Qt::LeftToRight);

  // Chosen from the list: the recipients' line holds the name without them either.
  QTest::keyClick(a, Qt::Key_Down);
  QTest::keyClick(a, Qt::Key_Return);
  ASSERT_TRUE(a->text().contains(QStringLiteral("sportello@truffa.test"))) << a->text().toStdString();
  EXPECT_TRUE(SenzaControlli(a->text())) << a->text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Lingue, DalServerLingua, ::testing::Values("it", "ar"));

}  // namespace dalserver_peer_test
