// Outgoing mail whose account is gone or switched off, in the program as velastro composes it,
// against Dovecot and aiosmtpd on loopback: the message waits in the outbox with its reason, the
// status line names the account, "Invia ora" says why it does not go, "Modifica…" takes it back into
// a compose window that sends it from the account there is; removing an account with queued mail
// says how many will wait.

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/posta/VelPosta.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WIsola.h"
#include "tests/app/support/VelProgrammaProva.h"
#include "tests/ui/support/VelDialoghiProva.h"
#include "ui/composizione/ComposeWindow.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/kit/VelTheme.h"
#include "ui/windows/UscitaWindow.h"

namespace uscitaferma_peer_test {

using velprogramma::Attendi;
using velprogramma::Programma;
using velprogramma::Visibile;

class UscitaFerma : public velprogramma::ProvaProgramma {};

// The address of the account the tests park mail under, as the texts show it: isolated.
const std::string kVecchio = velisola::Isola("vecchio@esempio.test");
// The recipient of the parked mail, as the outbox's rows show it: isolated.
const std::string kAnna = velisola::Isola("anna@esempio.test");

// The engine over the profile of `p`, as the program leaves it between two runs.
struct Profilo {
  explicit Profilo(const Programma& p)
      : posta(p.Config() / "accounts.json", VelPaths::CartellaArchivio(App::Settings()), *App::Segreti) {}
  ~Profilo() { posta.Dispose(); }
  VelPosta posta;
};

// A message to anna@esempio.test parked in the outbox under the account `id` with the sender
// address `mittente`, as a send or a restored profile leaves it; `domani`: held until tomorrow.
std::string Parcheggia(VelPosta& posta, const std::string& id, const std::string& mittente, const std::string& oggetto,
                       bool domani = false) {
  VelInUscita v;
  v.AccountId = id;
  v.Mittente = mittente;
  v.Destinatari = {"anna@esempio.test"};
  v.Oggetto = oggetto;
  if (domani) {
    v.NonPrima = WDataOra::Utc(WDataOra::AdessoUtc().Ticks + 24 * TicksPerOra);
    v.Programmato = true;
  }
  return posta.MettiInUscita(v, "From: " + mittente + "\r\nTo: anna@esempio.test\r\nSubject: " + oggetto +
                                    "\r\nMessage-ID: <" + id + "-" + std::to_string(oggetto.size()) +
                                    "@esempio.test>\r\n\r\nTesto di " + oggetto + "\r\n");
}

UscitaWindow* ApriUscita(MainWindow& w) {
  UscitaWindow* uscita = nullptr;
  if (!Attendi([&] { return !w.PulsanteInUscita()->isHidden(); })) return nullptr;
  w.PulsanteInUscita()->click();
  Attendi([&] { return (uscita = Visibile<UscitaWindow>()) != nullptr; });
  return uscita;
}

QString Testo(QWidget* w, const char* nome) {
  auto* l = w ? w->findChild<QLabel*>(nome) : nullptr;
  return l ? l->text() : QString();
}

TEST_F(UscitaFerma, AMessageWhoseAccountIsGoneOrOffWaitsWithItsReasonAndLeavesFromTheAccountChosen) {
  const struct {
    std::string lingua;
    bool spento;  // the account is there, switched off; else it is gone
    std::string stato, riga, breve;
  } casi[] = {
      {"it", false,
       "Un messaggio in uscita non può partire: l'account " + kVecchio +
           " non c'è più. Aprilo dalla Posta in uscita con \"Modifica…\" per scegliere un altro account, oppure "
           "eliminalo.",
       "Non può partire: l'account " + kVecchio +
           " non c'è più. Aprilo con \"Modifica…\" per scegliere un altro account, oppure eliminalo.",
       "non può partire"},
      {"en", true,
       "An outgoing message cannot leave: the account " + kVecchio +
           " is disabled. Enable it in Settings, or open the message from the Outbox with \"Edit…\" to choose another "
           "account.",
       "Cannot leave: the account " + kVecchio +
           " is disabled. Enable it in Settings, or open it with \"Edit…\" to choose another account.",
       "cannot leave"},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.lingua);
    Programma p(*this, caso.lingua);
    {
      Profilo profilo(p);
      if (caso.spento) {
        VelAccount vecchio = velpostaprova::NuovoAccount("vecchio@esempio.test", "127.0.0.1");
        vecchio.Id = "vecchio";
        vecchio.PortaImap = 1;
        vecchio.ServerSmtp = "127.0.0.1";
        vecchio.PortaSmtp = Smtp().Porta();
        profilo.posta.Salva(vecchio, "pw");
        profilo.posta.ImpostaAttivo(vecchio.Id, false);
      }
      // The surviving account's message first, then the one that cannot go.
      Parcheggia(profilo.posta, "prova", velprogramma::kIndirizzo, "Resta chi c'è");
      Parcheggia(profilo.posta, "vecchio", "vecchio@esempio.test", "Senza il suo account");
    }
    const int prima = Smtp().Ricevuti();
    ASSERT_TRUE(p.Avvia());
    MainWindow& w = p.Finestra();
    // The start-up's full pass sends what can go, and says which account the rest waits for.
    ASSERT_TRUE(Attendi([&] { return Smtp().Ricevuti() == prima + 1; })) << Smtp().Registro();
    EXPECT_NE(Smtp().Messaggio(prima + 1).find("Resta chi c'"), std::string::npos);
    ASSERT_TRUE(Attendi([&] { return w.TestoStato().toStdString() == caso.stato; })) << w.TestoStato().toStdString();
    ASSERT_EQ(App::Posta->InUscita(), 1);

    UscitaWindow* uscita = ApriUscita(w);
    ASSERT_NE(uscita, nullptr);
    ASSERT_TRUE(Attendi([&] { return Testo(uscita, "velUscitaFerma").toStdString() == caso.riga; }))
        << Testo(uscita, "velUscitaFerma").toStdString();
    // Its line tells no time to leave and no network to wait for.
    {
      const auto voci = App::Posta->VociInUscita();
      ASSERT_EQ(voci.size(), 1u);
      const std::string dettagli = UscitaWindow::Dettagli(voci[0]);
      EXPECT_EQ(dettagli, caso.breve + " · " + kAnna);
      bool mostrata = false;
      for (auto* l : uscita->findChildren<QLabel*>()) mostrata = mostrata || l->text().toStdString() == dettagli;
      EXPECT_TRUE(mostrata) << dettagli;
    }
    // "Send now" does not go and tells why: no word of the network.
    auto* ora = uscita->findChild<QPushButton*>("velInviaOra");
    ASSERT_NE(ora, nullptr);
    ora->click();
    ASSERT_TRUE(Attendi([&] { return Testo(uscita, "velUscitaStato").toStdString() == caso.riga; }))
        << Testo(uscita, "velUscitaStato").toStdString();
    EXPECT_EQ(Smtp().Ricevuti(), prima + 1);
    EXPECT_EQ(App::Posta->InUscita(), 1);

    // "Edit…" takes it back into a compose window, from the account there is; sent from there.
    QPushButton* modifica = nullptr;
    ASSERT_TRUE(Attendi([&] { return (modifica = uscita->findChild<QPushButton*>("velModifica")) != nullptr; }));
    modifica->click();
    ComposeWindow* c = nullptr;
    ASSERT_TRUE(Attendi([&] { return (c = Visibile<ComposeWindow>()) != nullptr; }));
    QPointer<ComposeWindow> scrittura(c);
    auto* da = c->findChild<QComboBox*>();
    ASSERT_NE(da, nullptr);
    EXPECT_EQ(da->count(), 1);
    EXPECT_TRUE(da->currentText().contains(velprogramma::kIndirizzo)) << da->currentText().toStdString();
    auto* corpo = c->findChild<QPlainTextEdit*>("velCorpo");
    ASSERT_NE(corpo, nullptr);
    EXPECT_TRUE(corpo->toPlainText().contains("Testo di Senza il suo account")) << corpo->toPlainText().toStdString();
    QTest::keyClick(corpo, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(Attendi([&] { return Smtp().Ricevuti() == prima + 2; })) << Smtp().Registro();
    EXPECT_NE(Smtp().Busta(prima + 2).find(velprogramma::kIndirizzo), std::string::npos) << Smtp().Busta(prima + 2);
    EXPECT_NE(Smtp().Messaggio(prima + 2).find("Senza il suo account"), std::string::npos);
    ASSERT_TRUE(Attendi([&] { return scrittura.isNull(); }));
    // Nothing waits any more, and the status bar lets go of the problem.
    EXPECT_TRUE(Attendi([&] { return w.PulsanteInUscita()->isHidden(); }));
    EXPECT_EQ(App::Posta->InUscita(), 0);
    EXPECT_EQ(App::Posta->ProblemaInvio(), std::nullopt);
    EXPECT_TRUE(Attendi([&] { return !w.InGuasto(); })) << w.TestoStato().toStdString();
  }
}

// In English and in Arabic: the address of the account that is gone stands whole in the status line
// and in the outbox's note (isolated, so an Arabic sentence does not carry its dots and "@" away);
// deleting the message ends the problem, and the status line then says how things stand instead
// of keeping the problem's text beside the green dot.
TEST_F(UscitaFerma, TheGoneAccountIsNamedWholeInEveryLanguageAndTheLineLetsGoOnceTheMessageIsDeleted) {
  const struct {
    std::string lingua;
    bool rtl;
    QString pronto;
  } casi[] = {{"en", false, QStringLiteral("Ready")}, {"ar", true, QString::fromUtf8("جاهز")}};
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.lingua);
    Programma p(*this, caso.lingua);
    {
      Profilo profilo(p);
      Parcheggia(profilo.posta, "vecchio", "vecchio@esempio.test", "Senza il suo account");
    }
    ASSERT_TRUE(p.Avvia());
    MainWindow& w = p.Finestra();
    const QColor verde = VelTheme::Successo;
    const QString indirizzo = VelQ(kVecchio);
    ASSERT_TRUE(Attendi([&] { return w.InGuasto() && w.TestoStato().contains(indirizzo); }))
        << w.TestoStato().toStdString();
    const QString problema = w.TestoStato();
    EXPECT_EQ(problema.isRightToLeft(), caso.rtl) << problema.toStdString();
    EXPECT_NE(w.ColorePunto(), verde);

    UscitaWindow* uscita = ApriUscita(w);
    ASSERT_NE(uscita, nullptr);
    ASSERT_TRUE(Attendi([&] { return Testo(uscita, "velUscitaFerma").contains(indirizzo); }))
        << Testo(uscita, "velUscitaFerma").toStdString();
    EXPECT_EQ(Testo(uscita, "velUscitaFerma").isRightToLeft(), caso.rtl);
    // The row's recipient stands whole on its line too.
    {
      const auto voci = App::Posta->VociInUscita();
      ASSERT_EQ(voci.size(), 1u);
      const std::string dettagli = UscitaWindow::Dettagli(voci[0]);
      EXPECT_TRUE(dettagli.ends_with(" · " + kAnna)) << dettagli;
      EXPECT_EQ(VelQ(dettagli).isRightToLeft(), caso.rtl) << dettagli;
      bool mostrata = false;
      for (auto* l : uscita->findChildren<QLabel*>()) mostrata = mostrata || l->text().toStdString() == dettagli;
      EXPECT_TRUE(mostrata) << dettagli;
    }

    // Deleted from the outbox: nothing is left that cannot leave.
    QPushButton* elimina = nullptr;
    ASSERT_TRUE(Attendi([&] { return (elimina = uscita->findChild<QPushButton*>("velElimina")) != nullptr; }));
    elimina->click();
    VelDialogo* d = nullptr;
    ASSERT_TRUE(Attendi([&] { return (d = veldialoghiprova::Dialogo()) != nullptr; }));
    veldialoghiprova::Premi(d, VelQ(WTranslate::T("Elimina", "Elimina")));
    ASSERT_TRUE(Attendi([&] { return App::Posta->InUscita() == 0 && !w.InGuasto(); })) << w.TestoStato().toStdString();
    EXPECT_EQ(w.ColorePunto(), verde);
    EXPECT_EQ(w.TestoStato().toStdString(), caso.pronto.toStdString());
    EXPECT_FALSE(w.TestoStato().contains(indirizzo));
    uscita->close();
  }
}

// The address of the account removed, as the question and the outbox's note show it: isolated.
const std::string kSecondo = velisola::Isola("secondo@esempio.test");

TEST_F(UscitaFerma, RemovingAnAccountWithQueuedMailSaysSoAndTheMailWaitsWithTheReason) {
  const struct {
    std::string lingua;
    int quante;
    std::string domanda, riga;
  } casi[] = {
      {"it", 1,
       "Rimuovere l'account " + kSecondo +
           "? Sul server non cambia nulla.\n\nNella Posta in uscita c'è 1 suo messaggio non ancora partito: resta lì, "
           "ma senza account non può partire. Potrai aprirlo per sceglierne un altro, oppure eliminarlo.",
       "Non può partire: l'account " + kSecondo +
           " non c'è più. Aprilo con \"Modifica…\" per scegliere un altro account, oppure eliminalo."},
      {"en", 2,
       "Remove the account " + kSecondo +
           "? Nothing changes on the server.\n\nThe Outbox holds 2 of its messages not yet sent: they stay there, but "
           "without the account they cannot leave. You can open them to choose another account, or delete them.",
       "Cannot leave: the account " + kSecondo +
           " no longer exists. Open it with \"Edit…\" to choose another account, or delete it."},
      // In Arabic the address stands whole inside the right-to-left question, its dots and "@" in place.
      {"ar", 1,
       "هل تريد إزالة الحساب " + kSecondo + "؟ لن يتغير شيء على الخادم.", ""},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.lingua);
    Programma p(*this, caso.lingua);
    {
      Profilo profilo(p);
      // Switched off, so that no pass reaches for its servers; its messages wait for tomorrow.
      VelAccount secondo = velpostaprova::NuovoAccount("secondo@esempio.test", "127.0.0.1");
      secondo.Id = "secondo";
      secondo.PortaImap = 1;
      profilo.posta.Salva(secondo, "pw");
      profilo.posta.ImpostaAttivo(secondo.Id, false);
      for (int i = 0; i < caso.quante; ++i)
        Parcheggia(profilo.posta, "secondo", "secondo@esempio.test", "Domani " + std::to_string(i), true);
    }
    ASSERT_TRUE(p.Avvia());
    MainWindow& w = p.Finestra();
    MainWindow::Finestre.Impostazioni(&w, "Account");
    SettingsWindow* s = nullptr;
    QWidget* blocco = nullptr;
    ASSERT_TRUE(Attendi([&] {
      s = Visibile<SettingsWindow>();
      blocco = s ? s->findChild<QWidget*>("velAccount1") : nullptr;
      return blocco && blocco->findChild<QPushButton*>("velRimuovi");
    }));
    blocco->findChild<QPushButton*>("velRimuovi")->click();
    VelDialogo* d = nullptr;
    ASSERT_TRUE(Attendi([&] { return (d = veldialoghiprova::Dialogo()) != nullptr; }));
    const std::string domanda = veldialoghiprova::TestoDi(d);
    EXPECT_NE(domanda.find(caso.domanda), std::string::npos) << domanda;
    const QString rimuovi = VelQ(WTranslate::T("Rimuovi", "Rimuovi"));
    QPushButton* conferma = nullptr;
    for (auto* b : d->findChildren<QPushButton*>())
      if (b->text() == rimuovi) conferma = b;
    ASSERT_NE(conferma, nullptr);
    conferma->click();
    ASSERT_TRUE(Attendi([&] { return App::Posta->Account().size() == 1; }));
    s->close();

    // Nothing lost: each waits with the reason.
    EXPECT_EQ(App::Posta->InUscita(), caso.quante);
    UscitaWindow* uscita = ApriUscita(w);
    ASSERT_NE(uscita, nullptr);
    ASSERT_TRUE(Attendi([&] {
      const auto note = uscita->findChildren<QLabel*>("velUscitaFerma");
      return static_cast<int>(note.size()) == caso.quante &&
             std::all_of(note.begin(), note.end(), [&](QLabel* l) {
               return caso.riga.empty() ? l->text().contains(VelQ(kSecondo)) : l->text().toStdString() == caso.riga;
             });
    }));
  }
}

}  // namespace uscitaferma_peer_test
