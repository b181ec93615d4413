// A walk through the program as velastro composes it: every header button, tab, entry of the tools
// menu, of the message list's menu and of the folder tree's menus, and every settings section is
// triggered in turn; each must open a window, change what the window shows or show a text. The one
// table below lists them all: an entry the program shows without a row (or a row the program no
// longer shows) fails the walk. The same walk runs in each of the nine languages, collecting every
// text the windows show on the way: a text that is not in that language's table fails.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTabBar>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTreeView>

#include <unicode/dtfmtsym.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "engine/posta/VelEtichettario.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "tests/app/support/VelProgrammaProva.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/kit/VelUi.h"
#include "ui/principale/VelModelloCartelle.h"

namespace giro_peer_test {

using velprogramma::Attendi;
using velprogramma::Nodo;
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
  const bool tutteCose = prefisso == WTranslate::T("SpostaIn", "Sposta in") + "/";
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

SettingsWindow* Impostazioni() { return velprogramma::Visibile<SettingsWindow>(); }

void SelezionaPrima(MainWindow& w) {
  ASSERT_TRUE(Attendi([&] { return w.ModelloMessaggi()->rowCount() > 0; }));
  w.Elenco()->setFocus();
  w.Elenco()->selectionModel()->setCurrentIndex(w.ModelloMessaggi()->index(0, 0), QItemSelectionModel::ClearAndSelect);
}

// The first row selected and read (or unread) on the server's side of the archive. The walk goes on
// at the first change a step shows, so a step's command may still land after: a deletion then takes
// the selected row away and selects the next one, which is given the state in its turn.
void PrimaLetta(MainWindow& w, bool letta) {
  SelezionaPrima(w);
  const auto s = w.Selezionate();
  ASSERT_EQ(s.size(), 1u);
  std::set<int32_t> chieste;
  auto chiedi = [&](const RigaMessaggio& r) {
    if (r.Letto != letta && chieste.insert(r.Id).second) w.SegnaLetto({r.Id}, letta);
  };
  chiedi(s[0]);
  ASSERT_TRUE(Attendi([&] {
    const auto t = w.Selezionate();
    if (t.size() == 1 && t[0].Letto == letta) return true;
    if (t.size() == 1 && !chieste.count(t[0].Id)) chiedi(t[0]);
    return false;
  })) << [&] {
    const auto t = w.Selezionate();
    return "selected " + std::to_string(t.size()) + " (first: id " + std::to_string(s[0].Id) + ", now " +
           (t.empty() ? std::string("-") : std::to_string(t[0].Id) + (t[0].Letto ? " read" : " unread")) + "), rows " +
           std::to_string(w.ModelloMessaggi()->rowCount());
  }();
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
          z == Zona::Account ? Nodo(righe, [](const VelCartellaVista& c) { return c.IdAccount.has_value(); })
                             : Nodo(righe, [&](const VelCartellaVista& c) { return w.CartellaAperta() == c.Percorso; });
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

// ---- the walk ----

// The Italian master table read backwards: each Italian text with the keys that carry it.
const std::multimap<std::string, std::string>& ChiaviItaliane() {
  static const std::multimap<std::string, std::string> m = [] {
    std::multimap<std::string, std::string> r;
    for (const auto& [k, v] : WTranslate::Analizza(veltest::LeggiFile(veltest::Sorgenti() / "resources/lingue/lingue.modello.txt")))
      r.emplace(v, k);
    return r;
  }();
  return m;
}

// The names a row's Italian name has in the language shown: each part of "Menu/Entry" through every
// key whose Italian text it is ("*" stays).
std::vector<std::string> NomiTradotti(const std::string& italiano) {
  std::vector<std::string> nomi{""};
  size_t inizio = 0;
  while (inizio <= italiano.size()) {
    size_t fine = italiano.find('/', inizio);
    if (fine == std::string::npos) fine = italiano.size();
    const std::string parte = italiano.substr(inizio, fine - inizio);
    std::set<std::string> forme;
    const auto [da, a] = ChiaviItaliane().equal_range(parte);
    for (auto it = da; it != a; ++it) forme.insert(WTranslate::T(it->second, parte));
    if (forme.empty()) forme.insert(parte);
    std::vector<std::string> altri;
    for (const auto& n : nomi)
      for (const auto& f : forme) altri.push_back(n.empty() && inizio == 0 ? f : n + "/" + f);
    nomi = std::move(altri);
    inizio = fine + 1;
  }
  return nomi;
}

// The entry of `presenti` that a row names: the same name (the sections and the tools menu are named
// by the program's own keys in every language), else its name in the language shown, else one that
// begins with it (a button's name goes on with its state: "Tema: chiaro").
std::optional<Voce> VoceDi(const std::vector<Voce>& presenti, const Riga& r) {
  for (const auto& v : presenti)
    if (v.chiave == r.chiave) return v;
  if (r.zona == Zona::Sezione || r.zona == Zona::Strumenti) return std::nullopt;
  const auto nomi = NomiTradotti(r.chiave);
  for (const auto& n : nomi)
    for (const auto& v : presenti)
      if (v.chiave == n) return v;
  for (const auto& n : nomi)
    for (const auto& v : presenti)
      if (v.chiave.rfind(n, 0) == 0) return v;
  return std::nullopt;
}

struct EsitoGiro {
  std::vector<std::string> inerti, spente;
  std::string diario;
};

// Walks the table's rows through the program's window: each row's preparation, then its entry
// triggered, waiting until the window shows a change; `osserva` (when given) looks at the windows
// then, before what the step opened is closed again.
EsitoGiro Cammina(Programma& p, const std::vector<Riga>& tabella, const std::set<QWidget*>& base,
                  const std::function<void()>& osserva) {
  MainWindow& w = p.Finestra();
  EsitoGiro e;
  std::ostringstream diario;
  for (const Riga& r : tabella) {
    SCOPED_TRACE(std::string(NomeZona(r.zona)) + " " + r.chiave);
    const std::set<QWidget*> prima = r.zona == Zona::Sezione ? Istantanea::Di(w).finestre : base;
    if (r.prepara) r.prepara(p);
    if (::testing::Test::HasFatalFailure()) break;
    const std::optional<Voce> voce = VoceDi(Presenti(r.zona, w), r);
    if (!voce) {
      ADD_FAILURE() << "not shown by the program";
      continue;
    }
    if (!voce->attiva) {
      e.spente.push_back(std::string(NomeZona(r.zona)) + " " + r.chiave);
      continue;
    }
    const bool menu = r.zona == Zona::Cartella;
    const Istantanea s = Istantanea::Di(w, menu);
    voce->premi();
    if (!Attendi([&] { return !(Istantanea::Di(w, menu) == s); }, std::chrono::seconds(60)))
      e.inerti.push_back(std::string(NomeZona(r.zona)) + " " + r.chiave);
    else
      diario << NomeZona(r.zona) << " " << r.chiave << ": " << Istantanea::Di(w, menu).Cosa(s) << "\n";
    if (osserva) osserva();
    // The settings sections are walked inside the window the first of them opened.
    if (r.zona != Zona::Sezione) Richiudi(prima);
  }
  Richiudi(base);
  e.diario = diario.str();
  return e;
}

// ---- the texts shown ----

QString Semplice(const QString& t) {
  QString r = Qt::mightBeRichText(t) ? QTextDocumentFragment::fromHtml(t).toPlainText() : t;
  // A mnemonic's "&" is no part of the text ("&&" shows one).
  r.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove(QLatin1Char('&')).replace(QStringLiteral("\x01"), QStringLiteral("&"));
  return r;
}

void Aggiungi(std::map<std::string, std::string>& testi, const QString& t, const std::string& dove) {
  const QString s = Semplice(t).trimmed();
  if (!s.isEmpty()) testi.emplace(s.toStdString(), dove);
}

// The entries of a menu and its submenus as shown; the user's own things (folders, labels with their
// colour) are not texts of the program.
void TestiMenu(QMenu* menu, std::map<std::string, std::string>& testi, bool cose = false, bool sottomenu = false) {
  for (QAction* a : menu->actions()) {
    if (a->isSeparator()) continue;
    if (QMenu* sotto = a->menu()) {
      Aggiungi(testi, a->text().section(QLatin1Char('\t'), 0, 0), "menu");
      TestiMenu(sotto, testi, a->text() == VelQ(WTranslate::T("SpostaIn", "Sposta in")), true);
      continue;
    }
    if (cose || (sottomenu && !a->icon().isNull())) continue;
    Aggiungi(testi, a->text().section(QLatin1Char('\t'), 0, 0), "menu");
    Aggiungi(testi, a->toolTip() == a->text() ? QString() : a->toolTip(), "menu, suggerimento");
  }
}

// Every text the visible windows show: titles, labels, buttons, group titles, tabs, placeholders,
// tooltips, list rows, combo box choices, column names, open menus, the main window's status line
// and the menus of the main window's zones. `testi` maps each text to where it was seen; `toolkit`
// gets the texts of the toolkit's own file dialog.
void Raccogli(MainWindow& w, std::map<std::string, std::string>& testi, std::map<std::string, std::string>& toolkit) {
  for (QWidget* finestra : QApplication::topLevelWidgets()) {
    if (!finestra->isVisible()) continue;
    if (auto* m = qobject_cast<QMenu*>(finestra)) {
      TestiMenu(m, testi);
      continue;
    }
    const std::string nome = finestra->metaObject()->className();
    Aggiungi(testi, finestra->windowTitle(), nome + ", titolo");
    // The toolkit's file dialog speaks through Qt's own catalogue: its texts are looked at apart.
    if (qobject_cast<QFileDialog*>(finestra)) {
      for (QWidget* f : finestra->findChildren<QWidget*>()) {
        if (!f->isVisible()) continue;
        if (auto* l = qobject_cast<QLabel*>(f)) Aggiungi(toolkit, l->text(), nome);
        if (auto* b = qobject_cast<QAbstractButton*>(f)) {
          Aggiungi(toolkit, b->text(), nome);
          Aggiungi(toolkit, b->toolTip(), nome);
        }
        if (auto* h = qobject_cast<QHeaderView*>(f); h && h->model())
          for (int i = 0; i < h->count(); ++i) Aggiungi(toolkit, h->model()->headerData(i, h->orientation()).toString(), nome);
      }
      continue;
    }
    std::vector<QWidget*> figli{finestra};
    for (QWidget* f : finestra->findChildren<QWidget*>()) figli.push_back(f);
    for (QWidget* f : figli) {
      // A window opened over this one (a dialog, the file dialog) is looked at as a window of its own.
      if (!f->isVisible() || f->window() != finestra) continue;
      const std::string dove = nome + " " + f->metaObject()->className() +
                               (f->objectName().isEmpty() ? std::string() : " " + f->objectName().toStdString());
      Aggiungi(testi, f->toolTip(), dove + ", suggerimento");
      if (auto* l = qobject_cast<QLabel*>(f)) Aggiungi(testi, l->text(), dove);
      if (auto* b = qobject_cast<QAbstractButton*>(f)) Aggiungi(testi, b->text(), dove);
      if (auto* g = qobject_cast<QGroupBox*>(f)) Aggiungi(testi, g->title(), dove);
      if (auto* e = qobject_cast<QLineEdit*>(f)) Aggiungi(testi, e->placeholderText(), dove + ", segnaposto");
      if (auto* e = qobject_cast<QTextEdit*>(f)) Aggiungi(testi, e->placeholderText(), dove + ", segnaposto");
      if (auto* e = qobject_cast<QPlainTextEdit*>(f)) Aggiungi(testi, e->placeholderText(), dove + ", segnaposto");
      if (auto* t = qobject_cast<QTabBar*>(f))
        for (int i = 0; i < t->count(); ++i) {
          Aggiungi(testi, t->tabText(i), dove);
          Aggiungi(testi, t->tabToolTip(i), dove + ", suggerimento");
        }
      if (auto* c = qobject_cast<QComboBox*>(f))
        for (int i = 0; i < c->count(); ++i) Aggiungi(testi, c->itemText(i), dove);
      if (auto* l = qobject_cast<QListWidget*>(f))
        for (int i = 0; i < l->count(); ++i) Aggiungi(testi, l->item(i)->text(), dove);
      if (auto* h = qobject_cast<QHeaderView*>(f); h && h->model())
        for (int i = 0; i < h->count(); ++i)
          if (!h->isSectionHidden(i)) Aggiungi(testi, h->model()->headerData(i, h->orientation()).toString(), dove);
    }
  }
  Aggiungi(testi, w.TestoStato(), "riga di stato");
  TestiMenu(w.MenuStrumenti(), testi);
}

// A language's texts as pieces: every text of its table split at its "{n}" places and at the "|"
// between the halves of a two-form text (with and without a final "…"), and the words `consentite`,
// case-folded, the longest first.
std::vector<QString> Pezzi(const WTabellaTraduzioni& tabella, const std::set<QString>& consentite) {
  std::set<QString> pezzi;
  for (const QString& c : consentite)
    if (!c.isEmpty()) pezzi.insert(c);
  static const QRegularExpression posto(QStringLiteral("\\{\\d+\\}|\\|"));
  for (const auto& [k, v] : tabella)
    for (const QString& p : VelQ(v).split(posto)) {
      const QString t = p.trimmed().toCaseFolded();
      if (!std::any_of(t.begin(), t.end(), [](QChar c) { return c.isLetter(); })) continue;
      pezzi.insert(t);
      // A window's title shows an entry's text without its "…".
      if (t.endsWith(QChar(0x2026))) pezzi.insert(t.chopped(1).trimmed());
    }
  std::vector<QString> r(pezzi.begin(), pezzi.end());
  std::stable_sort(r.begin(), r.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
  return r;
}

// A letter that joins its neighbours into one word (scripts written without spaces join nothing).
bool Lettera(QChar c) {
  if (!c.isLetterOrNumber() && !c.isMark()) return false;
  const QChar::Script s = c.script();
  return s != QChar::Script_Han && s != QChar::Script_Hiragana && s != QChar::Script_Katakana;
}

// Words that may show in any language: the program's and the services' names, the fixture's names,
// addresses and subjects, key names, size units, and the language's own month and day names.
std::set<QString> Consentite(const std::string& lingua) {
  std::set<QString> r;
  for (const char* p :
       {"velastro", "imap", "smtp", "pop", "jmap", "caldav", "carddav", "oauth", "tls", "starttls", "ssl", "irc", "xmpp",
        "matrix", "teams", "google", "microsoft", "gmail", "outlook", "thunderbird", "openpgp", "pgp", "mime", "smime",
        "rss", "atom", "html", "pdf", "ics", "vcard", "eml", "mbox", "maildir", "pst", "dns", "http", "https", "url",
        "mcp", "utf", "anna", "bruno", "utente", "esempio", "test", "giro", "nuova", "corpo", "inbox", "mario", "lavoro",
        "ctrl", "shift", "alt", "meta", "del", "esc", "enter", "return", "tab", "space", "backspace", "pgup", "pgdown",
        "home", "end", "ins", "delete", "left", "right", "up", "down", "kb", "mb", "gb", "tb", "kib", "mib", "gib",
        // the fixture account's name, the server's folders, the names in example addresses, a JID's
        // name, the reply and forward prefixes of subjects, the version
        "prova", "drafts", "sent", "trash", "junk", "spam", "archive", "bianchi", "rossi", "jid", "re", "fwd", "beta"})
    r.insert(QString::fromLatin1(p));
  for (const auto& [codice, nome] : VelLingua::Lingue())
    for (const QString& parola : VelQ(nome).toCaseFolded().split(QLatin1Char(' '))) r.insert(parola);
  const QLocale l(VelQ(lingua));
  for (int i = 1; i <= 12; ++i)
    for (auto f : {QLocale::LongFormat, QLocale::ShortFormat, QLocale::NarrowFormat}) {
      r.insert(l.monthName(i, f).toCaseFolded());
      r.insert(l.standaloneMonthName(i, f).toCaseFolded());
      if (i <= 7) {
        r.insert(l.dayName(i, f).toCaseFolded());
        r.insert(l.standaloneDayName(i, f).toCaseFolded());
      }
    }
  r.insert(l.amText().toCaseFolded());
  r.insert(l.pmText().toCaseFolded());
  UErrorCode errore = U_ZERO_ERROR;
  const icu::DateFormatSymbols simboli(WTranslate::Cultura(), errore);
  if (U_SUCCESS(errore)) {
    auto metti = [&r](const icu::UnicodeString* v, int32_t n) {
      for (int32_t i = 0; i < n; ++i) {
        std::string u;
        v[i].toUTF8String(u);
        for (const QString& parola : VelQ(u).toCaseFolded().split(QRegularExpression(QStringLiteral("[^\\w]+"))))
          r.insert(parola);
      }
    };
    int32_t n = 0;
    for (auto c : {icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::STANDALONE})
      for (auto a : {icu::DateFormatSymbols::WIDE, icu::DateFormatSymbols::ABBREVIATED, icu::DateFormatSymbols::SHORT}) {
        if (a != icu::DateFormatSymbols::SHORT) {
          const icu::UnicodeString* mesi = simboli.getMonths(n, c, a);
          metti(mesi, n);
        }
        const icu::UnicodeString* giorni = simboli.getWeekdays(n, c, a);
        metti(giorni, n);
      }
    const icu::UnicodeString* ore = simboli.getAmPmStrings(n);
    metti(ore, n);
  }
  return r;
}

// The words of `testo` that no text of the language's table accounts for, joined by spaces: what is
// left once every piece found in it (as whole words) is taken out, without the addresses, file
// names, web addresses, colours and patterns it names. `pezzi` holds the table's pieces and the
// words allowed in any text, the longest first.
std::string Scoperte(const std::string& testo, const std::vector<QString>& pezzi) {
  QString s = VelQ(testo).toCaseFolded();
  // Where the addresses are, found before the pieces are taken out (a piece may hold an address, an
  // address may hold a word of a piece) and blanked after.
  static const QRegularExpression indirizzo(QStringLiteral("@|://|^[#/]|^[\\w*-]+(\\.[\\w*-]+)+$"));
  static const QRegularExpression parte(QStringLiteral("\\S+"));
  std::vector<std::pair<qsizetype, qsizetype>> indirizzi;
  for (auto it = parte.globalMatch(s); it.hasNext();) {
    const auto m = it.next();
    if (indirizzo.match(m.captured()).hasMatch()) indirizzi.emplace_back(m.capturedStart(), m.capturedLength());
  }
  for (const QString& p : pezzi) {
    for (qsizetype i = s.indexOf(p); i >= 0; i = s.indexOf(p, i)) {
      const qsizetype fine = i + p.size();
      const bool primaLibera = !Lettera(p.front()) || i == 0 || !Lettera(s[i - 1]);
      const bool dopoLibera = !Lettera(p.back()) || fine >= s.size() || !Lettera(s[fine]);
      if (primaLibera && dopoLibera) {
        s.replace(i, p.size(), QString(p.size(), QChar(u'\x01')));
        i = fine;
      } else {
        ++i;
      }
    }
  }
  for (const auto& [da, quanti] : indirizzi) s.replace(da, quanti, QString(quanti, QChar(u'\x01')));
  static const QRegularExpression spazi(QStringLiteral("[\\s\\x01]+"));
  QStringList resto;
  for (const QString& pezzo : s.split(spazi, Qt::SkipEmptyParts)) {
    QString parola;
    auto chiudi = [&] {
      if (parola.size() > 1) resto << parola;
      parola.clear();
    };
    for (QChar c : pezzo) {
      if (c.isLetter() || c.isMark())
        parola += c;
      else
        chiudi();
    }
    chiudi();
  }
  return resto.join(QLatin1Char(' ')).toStdString();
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

  const EsitoGiro e = Cammina(p, tabella, base, {});
  const std::vector<std::string>& inerti = e.inerti;
  const std::vector<std::string>& spente = e.spente;
  const std::string diario = e.diario;
  EXPECT_TRUE(inerti.empty()) << "entries that did nothing: " << ::testing::PrintToString(inerti) << "\n" << diario;
  RecordProperty("giro", diario);
  // Entries that cannot be used where the walk meets them (the inbox cannot be renamed) are shown
  // disabled; they are listed here so that a change is seen.
  EXPECT_EQ(spente, (std::vector<std::string>{"cartella Applica le regole", "cartella Rinomina…",
                                              "cartella Elimina cartella…", "account Sposta su", "account Sposta giù"}))
      << ::testing::PrintToString(spente);
}

// The walk in one language: every text it meets on screen is in that language's table (the Italian
// master for Italian), leaving out only names and addresses; a text in another language, or one
// that never went through a table, is listed.
class GiroLingue : public velprogramma::ProvaProgramma, public ::testing::WithParamInterface<const char*> {};

TEST_P(GiroLingue, EveryTextShownIsInTheLanguagesTable) {
  const std::string lingua = GetParam();
  static int consegnate = 0;
  for (int i = 1; i <= 4; ++i) {
    const std::string o = "giro-" + std::to_string(++consegnate);
    ASSERT_EQ(Dovecot().Consegna("INBOX", "From: Anna <anna@esempio.test>\r\nTo: utente@esempio.test\r\nSubject: " + o +
                                              "\r\nDate: " + std::to_string(i) +
                                              " Mar 2026 10:00:00 +0000\r\nMessage-ID: <" + o +
                                              "-lingue@esempio.test>\r\n\r\nCorpo " + o + "\r\n"),
              "");
  }
  Programma p(*this, lingua);
  App::Settings().ImpostaUsaIdle(false);
  ASSERT_EQ(WTranslate::Lingua(), lingua);
  ASSERT_TRUE(p.Avvia()) << p.Finestra().TestoStato().toStdString();
  MainWindow& w = p.Finestra();
  w.resize(1280, 800);
  ASSERT_TRUE(Attendi([&] { return w.Mostrate().size() >= 4; }));
  EXPECT_EQ(w.layoutDirection(), lingua == "ar" ? Qt::RightToLeft : Qt::LeftToRight);
  const std::set<QWidget*> base = Istantanea::Di(w).finestre;

  std::map<std::string, std::string> testi, toolkit;
  Raccogli(w, testi, toolkit);
  const EsitoGiro e = Cammina(p, Tabella(Dovecot()), base, [&] { Raccogli(w, testi, toolkit); });
  EXPECT_TRUE(e.inerti.empty()) << "entries that did nothing: " << ::testing::PrintToString(e.inerti);

  const std::optional<std::string> file =
      lingua == "it" ? std::optional<std::string>(veltest::LeggiFile(veltest::Sorgenti() / "resources/lingue/lingue.modello.txt"))
                     : VelLingua::File(lingua);
  ASSERT_TRUE(file.has_value());
  const std::vector<QString> pezzi = Pezzi(WTranslate::Analizza(*file), Consentite(lingua));
  std::ostringstream scoperti;
  for (const auto& [testo, dove] : testi)
    if (const std::string s = Scoperte(testo, pezzi); !s.empty())
      scoperti << "  \"" << testo << "\" (" << dove << "): " << s << "\n";
  EXPECT_TRUE(scoperti.str().empty()) << lingua << ": " << testi.size() << " texts seen; not in the table:\n"
                                      << scoperti.str();
  // The file dialog (one step of the walk opens it) speaks the language too: none of Qt's
  // English texts is left in it.
  EXPECT_FALSE(toolkit.empty());
  if (lingua != "en") {
    // (Qt's English texts that no language of the program writes the same way)
    const std::set<std::string> inglesi = {"Look in:", "Back", "Forward", "Parent Directory", "Create New Folder",
                                           "List View", "Detail View", "Files of type:", "Directory:", "File name:",
                                           "Date Modified", "Cancel", "Choose", "Directories"};
    std::vector<std::string> rimasti;
    for (const auto& [testo, dove] : toolkit)
      if (inglesi.count(testo)) rimasti.push_back(testo);
    EXPECT_TRUE(rimasti.empty()) << lingua << ": the file dialog's texts left in English: " << ::testing::PrintToString(rimasti);
  }
}

INSTANTIATE_TEST_SUITE_P(Lingue, GiroLingue, ::testing::Values("it", "en", "de", "fr", "es", "ru", "ar", "ja", "zh-Hans"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string n = i.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace giro_peer_test
