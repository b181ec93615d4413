// A walk through the program as velastro composes it: every header button, tab, entry of the tools
// menu, of the message list's menu and of the folder tree's menus, and every settings section is
// triggered in turn; each must open a window, change what the window shows or show a text. The one
// table below lists them all: an entry the program shows without a row (or a row the program no
// longer shows) fails the walk.

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QTest>
#include <QTreeView>
#include <QIcon>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "engine/posta/VelEtichettario.h"
#include "foundation/app/Testi.h"
#include "tests/app/support/VelProgrammaProva.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/principale/VelModelloCartelle.h"

namespace giro_peer_test {

using velprogramma::Attendi;
using velprogramma::Programma;

enum class Zona { Testata, Scheda, Strumenti, Elenco, Cartella, Account, Sezione };

const char* NomeZona(Zona z) {
  switch (z) {
    case Zona::Testata: return "testata";
    case Zona::Scheda: return "scheda";
    case Zona::Strumenti: return "strumenti";
    case Zona::Elenco: return "elenco";
    case Zona::Cartella: return "cartella";
    case Zona::Account: return "account";
    case Zona::Sezione: return "sezione";
  }
  return "";
}

// Something a person can trigger: its key in the table, whether it can be triggered now, and how.
struct Voce {
  std::string chiave;
  bool attiva = true;
  std::function<void()> premi;
};

// One row of the walk. `prepara` puts the window into the state the entry acts on (a selected
// unread message for "Segna come letto", ...).
struct Riga {
  Zona zona;
  std::string chiave;
  std::function<void(Programma&)> prepara = {};
};

// ---- what the window shows ----

// The folder tree as shown: each row's text and icon, with its counts.
std::string Albero(const QAbstractItemModel& m, const QModelIndex& padre = {}) {
  std::ostringstream o;
  for (int i = 0; i < m.rowCount(padre); ++i) {
    const QModelIndex x = m.index(i, 0, padre);
    o << m.data(x, Qt::DisplayRole).toString().toStdString() << '|'
      << m.data(x, Qt::DecorationRole).value<QIcon>().cacheKey() << '|'
      << m.data(x, Qt::ToolTipRole).toString().toStdString() << ';' << Albero(m, x);
  }
  return o.str();
}

std::string Conti(const std::vector<VelCartellaVista>& righe) {
  std::string o;
  for (const auto& c : righe)
    o += c.Percorso + ":" + std::to_string(c.Totale) + "/" + std::to_string(c.NonLette) + (c.Uscita ? "u" : "") + ";" +
         Conti(c.Figli);
  return o;
}

struct Istantanea {
  std::set<QWidget*> finestre;  // visible windows, dialogs and pop-up menus
  QString stato;
  int scheda = 0;
  std::vector<RigaMessaggio> righe;
  std::string albero;
  std::vector<QString> pulsanti;  // the header buttons' names (the theme button names the theme)
  std::string sezione;            // the settings window's section
  std::vector<std::string> spunte;  // the ticked entries of the open folder's menu (with `menu`)

  static Istantanea Di(MainWindow& w, bool menu = false) {
    Istantanea s;
    if (menu && w.CartellaAperta())
      if (const VelCartellaVista* n = VelModelloCartelle::Trova(w.ModelloCartelle()->Righe(), *w.CartellaAperta()))
        if (QMenu* m = w.MenuPerCartella(*n, QPoint(), false)) {
          for (QAction* a : m->findChildren<QAction*>())
            if (a->isChecked()) s.spunte.push_back(a->text().toStdString());
          delete m;
        }
    for (QWidget* t : QApplication::topLevelWidgets())
      if (t->isVisible()) s.finestre.insert(t);
    s.stato = w.TestoStato();
    s.scheda = w.SchedaAttiva();
    s.righe = w.Mostrate();
    s.albero = Albero(*w.Albero()->model());
    s.albero += Conti(w.ModelloCartelle()->Righe());
    if (auto* t = w.findChild<QWidget*>("velTestata"))
      for (auto* b : t->findChildren<QAbstractButton*>()) s.pulsanti.push_back(b->accessibleName());
    for (QWidget* t : QApplication::topLevelWidgets())
      if (auto* x = dynamic_cast<SettingsWindow*>(t); x && x->isVisible()) s.sezione = x->SezioneMostrata();
    return s;
  }
  bool operator==(const Istantanea&) const = default;

  // What differs from `prima`, for the walk's log.
  std::string Cosa(const Istantanea& prima) const {
    std::string c;
    if (finestre != prima.finestre) c += "finestra ";
    if (stato != prima.stato) c += "stato(" + stato.toStdString() + ") ";
    if (scheda != prima.scheda) c += "scheda ";
    if (righe != prima.righe) c += "righe ";
    if (albero != prima.albero) c += "albero ";
    if (pulsanti != prima.pulsanti) c += "pulsanti ";
    if (sezione != prima.sezione) c += "sezione ";
    if (spunte != prima.spunte) c += "spunte ";
    return c;
  }
};

// Closes what a step opened (pop-ups, windows, the questions their closing asks) until only the
// windows of `prima` are left.
void Richiudi(const std::set<QWidget*>& prima) {
  for (int giro = 0; giro < 20; ++giro) {
    std::vector<QPointer<QWidget>> nuove;
    for (QWidget* t : QApplication::topLevelWidgets())
      if (t->isVisible() && !prima.count(t)) nuove.emplace_back(t);
    if (nuove.empty()) return;
    for (auto& n : nuove) {
      if (!n) continue;
      if (auto* m = qobject_cast<QMenu*>(n.data()))
        m->hide();
      else
        n->close();
    }
    QApplication::processEvents();
    QTest::qWait(20);
  }
}

// ---- the entries the program shows now ----

// An entry's name without its gesture ("\tCtrl+Z") and without what it would act on ("Annulla: ...").
std::string SenzaGesto(const QString& testo) {
  return testo.section(QLatin1Char('\t'), 0, 0).section(QStringLiteral(": "), 0, 0).toStdString();
}

// The entries of a menu and its submenus ("Sottomenu/Voce"). The user's own things in a submenu (the
// folders of "Sposta in", the labels, which carry their colour) are one row "Sottomenu/*", for which
// the first enabled one is tried.
void DaMenu(QMenu* menu, const std::string& prefisso, std::vector<Voce>& out) {
  std::optional<Voce> cose;
  const bool tutteCose = prefisso == "Sposta in/";
  for (QAction* a : menu->actions()) {
    if (a->isSeparator()) continue;
    const std::string nome = prefisso + SenzaGesto(a->text());
    QPointer<QAction> p(a);
    Voce v{nome, a->isEnabled() && menu->isEnabled(), [p] {
             if (p) p->trigger();
           }};
    if (QMenu* sotto = a->menu()) {
      std::vector<Voce> figli;
      DaMenu(sotto, nome + "/", figli);
      if (figli.empty()) figli.push_back(Voce{nome + "/*", false, {}});
      for (auto& f : figli) {
        f.attiva = f.attiva && a->isEnabled();
        out.push_back(std::move(f));
      }
      continue;
    }
    if (!prefisso.empty() && (tutteCose || !a->icon().isNull())) {
      if (!cose || (!cose->attiva && v.attiva)) cose = Voce{prefisso + "*", v.attiva, v.premi};
      continue;
    }
    out.push_back(std::move(v));
  }
  if (cose) out.push_back(std::move(*cose));
}

std::string ChiavePulsante(QAbstractButton* b) {
  if (!b->objectName().isEmpty()) return b->objectName().toStdString();
  return b->accessibleName().section(QLatin1Char(':'), 0, 0).toStdString();
}

SettingsWindow* Impostazioni() {
  for (QWidget* t : QApplication::topLevelWidgets())
    if (auto* s = dynamic_cast<SettingsWindow*>(t); s && s->isVisible()) return s;
  return nullptr;
}

const VelCartellaVista* Trova(const std::vector<VelCartellaVista>& righe, const std::function<bool(const VelCartellaVista&)>& se) {
  for (const auto& r : righe) {
    if (se(r)) return &r;
    if (auto* f = Trova(r.Figli, se)) return f;
  }
  return nullptr;
}

void SelezionaPrima(MainWindow& w) {
  ASSERT_TRUE(Attendi([&] { return w.ModelloMessaggi()->rowCount() > 0; }));
  w.Elenco()->setFocus();
  w.Elenco()->selectionModel()->setCurrentIndex(w.ModelloMessaggi()->index(0, 0), QItemSelectionModel::ClearAndSelect);
}

// The first row selected and read (or unread) on the server's side of the archive.
void PrimaLetta(MainWindow& w, bool letta) {
  SelezionaPrima(w);
  const auto s = w.Selezionate();
  ASSERT_EQ(s.size(), 1u);
  if (s[0].Letto != letta) w.SegnaLetto({s[0].Id}, letta);
  ASSERT_TRUE(Attendi([&] {
    const auto t = w.Selezionate();
    return t.size() == 1 && t[0].Letto == letta;
  }));
}

std::vector<Voce> Presenti(Zona z, MainWindow& w) {
  std::vector<Voce> v;
  switch (z) {
    case Zona::Testata: {
      auto* t = w.findChild<QWidget*>("velTestata");
      for (auto* b : t->findChildren<QAbstractButton*>()) {
        // The search box's own icon is part of the box, not a button of the header.
        if (!b->isVisible() || qobject_cast<QLineEdit*>(b->parentWidget())) continue;
        QPointer<QAbstractButton> p(b);
        v.push_back(Voce{ChiavePulsante(b), b->isEnabled(), [p] {
                           if (p) QTest::mouseClick(p, Qt::LeftButton);
                         }});
      }
      break;
    }
    case Zona::Scheda:
      for (auto* l : w.findChild<QWidget*>("velTestata")->findChildren<QLabel*>("velTestoScheda")) {
        QPointer<QWidget> p(l->parentWidget());
        v.push_back(Voce{l->text().toStdString(), true, [p] {
                           if (p) QTest::mouseClick(p, Qt::LeftButton, {}, QPoint(4, 4));
                         }});
      }
      break;
    case Zona::Strumenti:
      for (QAction* a : w.MenuStrumenti()->actions()) {
        if (a->isSeparator()) continue;
        QPointer<QAction> p(a);
        v.push_back(Voce{a->objectName().toStdString(), a->isEnabled(), [p] {
                           if (p) p->trigger();
                         }});
      }
      break;
    case Zona::Elenco:
      w.PreparaMenuElenco();
      DaMenu(w.MenuElencoWidget(), "", v);
      break;
    case Zona::Cartella:
    case Zona::Account: {
      const auto& righe = w.ModelloCartelle()->Righe();
      const VelCartellaVista* n =
          z == Zona::Account ? Trova(righe, [](const VelCartellaVista& c) { return c.IdAccount.has_value(); })
                             : Trova(righe, [&](const VelCartellaVista& c) { return w.CartellaAperta() == c.Percorso; });
      if (!n) break;
      if (QMenu* m = w.MenuPerCartella(*n, QPoint(), false)) {
        DaMenu(m, "", v);
        m->deleteLater();
      }
      break;
    }
    case Zona::Sezione: {
      SettingsWindow* s = Impostazioni();
      if (!s) break;
      QPointer<QListWidget> elenco(s->Elenco());
      const auto& nomi = Testi::Sezioni();
      for (int i = 0; i < static_cast<int>(nomi.size()); ++i)
        v.push_back(Voce{std::string(nomi[static_cast<size_t>(i)]), true, [elenco, i] {
                           if (elenco) elenco->setCurrentRow(i);
                         }});
      break;
    }
  }
  return v;
}

// ---- the table ----

std::vector<Riga> Tabella(velpeer::DovecotProva& dovecot) {
  auto selezionata = [](Programma& p) { SelezionaPrima(p.Finestra()); };
  auto nonLetta = [](Programma& p) { PrimaLetta(p.Finestra(), false); };
  auto letta = [](Programma& p) { PrimaLetta(p.Finestra(), true); };
  auto conEtichetta = [](Programma& p) {
    SelezionaPrima(p.Finestra());
    // Put on (never toggled: the row before may have put it there already).
    const int32_t id = p.Finestra().Selezionate().front().Id;
    const VelEtichetta e = App::Settings().Etichette().front();
    velprogramma::FuoriDallInterfaccia([id, e] { App::Posta->Etichetta({id}, e.Chiave, true, VelEtichettario::Nome(e)); });
    App::Posta->PostaCambiata.Solleva();
    ASSERT_TRUE(Attendi([&] {
      const auto s = p.Finestra().Selezionate();
      return s.size() == 1 && !s[0].Etichette.empty();
    })) << p.Finestra().TestoStato().toStdString() << " · " << p.Finestra().Selezionate().size() << " · "
        << (p.Finestra().Selezionate().empty() ? std::string() : p.Finestra().Selezionate()[0].Oggetto) << " · "
        << App::Settings().Etichette().front().Chiave;
  };
  auto nuovaMail = [&dovecot](Programma&) {
    static int n = 0;
    const std::string oggetto = "giro-nuova-" + std::to_string(++n);
    ASSERT_EQ(dovecot.Consegna("INBOX", "From: Bruno <bruno@esempio.test>\r\nTo: utente@esempio.test\r\nSubject: " +
                                             oggetto + "\r\nMessage-ID: <" + oggetto +
                                             "@esempio.test>\r\n\r\nCorpo\r\n"),
              "");
  };
  auto conImpostazioni = [](Programma& p) {
    if (!Impostazioni()) MainWindow::Finestre.Impostazioni(&p.Finestra(), "Generale");
    ASSERT_TRUE(Attendi([] { return Impostazioni() != nullptr; }));
  };
  std::vector<Riga> t = {
      // The header.
      {Zona::Testata, "Scrivi"},
      {Zona::Testata, "velStrumenti"},
      {Zona::Testata, "Tema"},
      {Zona::Testata, "velStrumentiDestra"},
      {Zona::Testata, "Impostazioni"},
      {Zona::Testata, "Informazioni"},
      // The tabs, the mail tab last (it is the one shown at start).
      {Zona::Scheda, "Calendario"},
      {Zona::Scheda, "Attività"},
      {Zona::Scheda, "Chat"},
      {Zona::Scheda, "Posta"},
      // The tools menu.
      {Zona::Strumenti, "velAllegati"},
      {Zona::Strumenti, "velSpazio"},
      {Zona::Strumenti, "velPostaInUscita"},
      {Zona::Strumenti, "velAggiungiFeed"},
      {Zona::Strumenti, "velNews"},
      {Zona::Strumenti, "velIrc"},
      {Zona::Strumenti, "velXmpp"},
      {Zona::Strumenti, "velMatrix"},
      {Zona::Strumenti, "velTeams"},
      // The message list's menu, on the first row.
      {Zona::Elenco, "Apri", selezionata},
      {Zona::Elenco, "Rispondi", selezionata},
      {Zona::Elenco, "Rispondi a tutti", selezionata},
      {Zona::Elenco, "Inoltra", selezionata},
      {Zona::Elenco, "Metti in agenda/Rispondere a questa mail", selezionata},
      {Zona::Elenco, "Metti in agenda/Rivedere questa mail", selezionata},
      {Zona::Elenco, "Segna come letto", nonLetta},
      {Zona::Elenco, "Segna come non letto", letta},
      {Zona::Elenco, "Etichetta/*", selezionata},
      {Zona::Elenco, "Etichetta/Nessuna etichetta", conEtichetta},
      {Zona::Elenco, "Etichetta/Gestisci le etichette…", selezionata},
      {Zona::Elenco, "Salva come .eml…", selezionata},
      {Zona::Elenco, "Sposta in/*", selezionata},
      {Zona::Elenco, "Elimina", selezionata},
      {Zona::Elenco, "Annulla", selezionata},
      // The folder tree's menu on the open inbox.
      {Zona::Cartella, "Segna tutte come lette", nonLetta},
      {Zona::Cartella, "Applica le regole"},
      {Zona::Cartella, "Nuova cartella…"},
      {Zona::Cartella, "Rinomina…"},
      {Zona::Cartella, "Elimina cartella…"},
      {Zona::Cartella, "Usa come/Posta inviata"},
      {Zona::Cartella, "Usa come/Bozze"},
      {Zona::Cartella, "Usa come/Cestino"},
      {Zona::Cartella, "Usa come/Posta indesiderata"},
      {Zona::Cartella, "Usa come/Automatico (come dice il server)"},
      // The folder tree's menu on the account row.
      {Zona::Account, "Sposta su"},
      {Zona::Account, "Sposta giù"},
      {Zona::Account, "Impostazioni dell'account…"},
  };
  // Every settings section, from the last to the first (the window opens on the first).
  const auto& nomi = Testi::Sezioni();
  for (auto it = nomi.rbegin(); it != nomi.rend(); ++it) t.push_back({Zona::Sezione, std::string(*it), conImpostazioni});
  // Last: the fetch it starts reports on the status line for a while.
  t.push_back({Zona::Testata, "Ricevi", nuovaMail});
  return t;
}

class Giro : public velprogramma::ProvaProgramma {};

TEST_F(Giro, EveryEntryOpensAWindowChangesTheViewOrShowsAText) {
  for (int i = 1; i <= 4; ++i) {
    const std::string o = "giro-" + std::to_string(i);
    ASSERT_EQ(Dovecot().Consegna("INBOX", "From: Anna <anna@esempio.test>\r\nTo: utente@esempio.test\r\nSubject: " + o +
                                              "\r\nDate: " + std::to_string(i) +
                                              " Mar 2026 10:00:00 +0000\r\nMessage-ID: <" + o +
                                              "@esempio.test>\r\n\r\nCorpo di " + o + "\r\n"),
              "");
  }
  Programma p(*this);
  // Without IDLE the status line tells only what the walk does (no news from the server between).
  App::Settings().ImpostaUsaIdle(false);
  ASSERT_TRUE(p.Avvia()) << p.Finestra().TestoStato().toStdString();
  MainWindow& w = p.Finestra();
  w.resize(1280, 800);
  ASSERT_TRUE(Attendi([&] { return w.Mostrate().size() >= 4; }));
  const std::set<QWidget*> base = Istantanea::Di(w).finestre;

  const std::vector<Riga> tabella = Tabella(Dovecot());
  // Each zone's table rows and the entries the program shows there are the same.
  for (Zona z : {Zona::Testata, Zona::Scheda, Zona::Strumenti, Zona::Elenco, Zona::Cartella, Zona::Account}) {
    if (z == Zona::Elenco) SelezionaPrima(w);
    std::set<std::string> presenti, righe;
    for (auto& v : Presenti(z, w)) presenti.insert(v.chiave);
    for (auto& r : tabella)
      if (r.zona == z) righe.insert(r.chiave);
    EXPECT_EQ(presenti, righe) << NomeZona(z) << ": the program's entries and the table's rows differ";
  }

  std::vector<std::string> inerti, spente;
  std::ostringstream diario;
  for (const Riga& r : tabella) {
    SCOPED_TRACE(std::string(NomeZona(r.zona)) + " " + r.chiave);
    const std::set<QWidget*> prima = r.zona == Zona::Sezione ? Istantanea::Di(w).finestre : base;
    if (r.prepara) r.prepara(p);
    if (HasFatalFailure()) return;
    std::optional<Voce> voce;
    for (auto& v : Presenti(r.zona, w))
      if (v.chiave == r.chiave) voce = v;
    if (!voce) {
      ADD_FAILURE() << "not shown by the program";
      continue;
    }
    if (!voce->attiva) {
      spente.push_back(std::string(NomeZona(r.zona)) + " " + r.chiave);
      continue;
    }
    const bool menu = r.zona == Zona::Cartella;
    const Istantanea s = Istantanea::Di(w, menu);
    voce->premi();
    if (!Attendi([&] { return !(Istantanea::Di(w, menu) == s); }, std::chrono::seconds(60)))
      inerti.push_back(std::string(NomeZona(r.zona)) + " " + r.chiave);
    else
      diario << NomeZona(r.zona) << " " << r.chiave << ": " << Istantanea::Di(w, menu).Cosa(s) << "\n";
    // The settings sections are walked inside the window the first of them opened.
    if (r.zona != Zona::Sezione) Richiudi(prima);
  }
  Richiudi(base);
  EXPECT_TRUE(inerti.empty()) << "entries that did nothing: " << ::testing::PrintToString(inerti) << "\n" << diario.str();
  RecordProperty("giro", diario.str());
  // Entries that cannot be used where the walk meets them (the inbox cannot be renamed) are shown
  // disabled; they are listed here so that a change is seen.
  EXPECT_EQ(spente, (std::vector<std::string>{"cartella Applica le regole", "cartella Rinomina…",
                                              "cartella Elimina cartella…", "account Sposta su", "account Sposta giù"}))
      << ::testing::PrintToString(spente);
}

}  // namespace giro_peer_test
