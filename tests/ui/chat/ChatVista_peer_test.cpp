// The chat tab over a small archive of chat mail and a chat service stand-in: day lines and
// bubbles, a chat mail sent and delivered to a real SMTP server (aiosmtpd), Enter in an empty
// composer, a chat with nobody else, a send that fails without a result, new one-to-one and group
// chats through the prompts, and the latest choice winning over a slower load.

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "engine/core/VelWorker.h"
#include "groupware/chat/IVelFonteChat.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaChatProva.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/chat/ChatVista.h"
#include "ui/chat/VelChatConversazione.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelPosterUi.h"

namespace chatvista_peer_test {

std::string Testa(const std::string& da, const std::string& a, const std::string& data, const std::string& mid,
                  const std::string& extra = "") {
  return "From: " + da + "\r\nTo: " + a + "\r\nSubject: chat\r\nDate: " + data + "\r\nMessage-ID: <" + mid +
         ">\r\nChat-Version: 1.0\r\n" + extra + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
}

// A chat service stand-in: conversations "finta|…", messages given per key; a key can be held
// until the test lets it go; sending "rompi" fails with an exception.
class FonteFinta : public IVelFonteChat {
 public:
  WEvento<>& Cambiato() override { return cambiato_; }
  const std::string& Prefisso() const override { return prefisso_; }
  std::vector<VelChat> ComeChat() override { return chat; }
  std::vector<VelMessaggioChat> Messaggi(const std::string& chiave) override {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return trattenuta_ != chiave; });
    ++letti_;
    return messaggi[chiave];
  }
  bool SegnaLetta(const std::string&) override { return true; }
  std::optional<std::string> ScriviAsync(const std::string&, const std::string& testo, std::stop_token) override {
    if (testo == "rompi") throw WOperazioneNonValida("conversazione sparita");
    if (testo == "rifiuta") return "Il server ha rifiutato il messaggio.";
    return std::nullopt;
  }
  void Dispose() override {}
  void Trattieni(const std::string& chiave) {
    std::lock_guard lk(m_);
    trattenuta_ = chiave;
  }
  void Lascia() {
    {
      std::lock_guard lk(m_);
      trattenuta_.clear();
    }
    cv_.notify_all();
  }

  int Letti() {
    std::lock_guard lk(m_);
    return letti_;
  }

  std::vector<VelChat> chat;
  std::map<std::string, std::vector<VelMessaggioChat>> messaggi;

 private:
  WEvento<> cambiato_;
  std::string prefisso_ = "finta|";
  std::mutex m_;
  std::condition_variable cv_;
  std::string trattenuta_;
  int letti_ = 0;
};

class VistaChat : public ::testing::Test {
 protected:
  void SetUp() override {
    VelUiApp();
    smtp_ = velpostachatprova::Smtp();
    VEL_RICHIEDI_PEER(smtp_ != nullptr, "python3-aiosmtpd");
    posta_ = profilo_.Apri();
    account_ = velpostachatprova::AccountCheInvia(*posta_, *smtp_);
    posta_->Archivio().Cartella("io@esempio.test", {"Sent"});
    auto salva = [&](const std::string& byte) {
      (void)posta_->Archivio().Salva("io@esempio.test", {"INBOX"}, byte, 0, WMailFlags::Nessuno, false);
    };
    salva(Testa("Anna Rossi <anna@esempio.test>", "io@esempio.test", "Sun, 03 May 2026 09:00:00 +0000", "a1") +
          "primo\r\n");
    salva(Testa("Anna Rossi <anna@esempio.test>", "io@esempio.test", "Sun, 03 May 2026 10:00:00 +0000", "a2") +
          "secondo\r\n");
    salva(Testa("Anna Rossi <anna@esempio.test>", "io@esempio.test", "Mon, 04 May 2026 08:00:00 +0000", "a3") +
          "terzo\r\n");
    salva(Testa("Bruno <bruno@esempio.test>", "io@esempio.test, carla@esempio.test", "Mon, 04 May 2026 09:00:00 +0000",
                "g1", "Chat-Group-ID: gruppo1\r\nChat-Group-Name: Amici\r\n") +
          "ciao a tutti\r\n");
  }
  ChatVista::Ambiente Ambiente() {
    ChatVista::Ambiente a;
    a.Posta = posta_.get();
    a.Worker = &worker_;
    a.Fonti = {&fonte_};
    a.Oggi = [this] { return oggi_; };
    return a;
  }
  // Waits for the view's next list or conversation.
  static void Attendi(ChatVista& v, const std::function<void()>& azione) {
    std::atomic<int> n{0};
    auto id = v.Mostrata.Iscrivi([&] { ++n; });
    azione();
    EXPECT_TRUE(QTest::qWaitFor([&] { return n.load() > 0; }, 120000));
    v.Mostrata.Cancella(id);
  }
  static std::string ChiaveCon(const ChatVista& v, const std::string& nome) {
    for (const auto& c : v.Chat())
      if (c.Nome.find(nome) != std::string::npos) return c.Chiave;
    return "";
  }
  static std::vector<std::string> Testi(QWidget* w, const char* nome) {
    std::vector<std::string> out;
    for (auto* l : w->findChildren<QLabel*>(nome)) out.push_back(l->text().toStdString());
    return out;
  }
  // The non-empty values of `ruolo` over the pane's day lines (`giorni`) or bubbles, in order.
  static std::vector<std::string> Righe(const ChatVista& v, bool giorni, int ruolo = Qt::DisplayRole) {
    std::vector<std::string> out;
    const QAbstractItemModel* m = v.Conversazione();
    for (int i = 0; i < m->rowCount(); ++i) {
      const QModelIndex x = m->index(i, 0);
      if (x.data(VelChatConversazione::RuoloGiorno).toBool() != giorni) continue;
      const QString t = x.data(ruolo).toString();
      if (!t.isEmpty()) out.push_back(t.toStdString());
    }
    return out;
  }
  // The bubbles of the others (`mio` false) or the user's own.
  static int Fumetti(const ChatVista& v, bool mio) {
    int n = 0;
    const QAbstractItemModel* m = v.Conversazione();
    for (int i = 0; i < m->rowCount(); ++i) {
      const QModelIndex x = m->index(i, 0);
      n += !x.data(VelChatConversazione::RuoloGiorno).toBool() && x.data(VelChatConversazione::RuoloMio).toBool() == mio;
    }
    return n;
  }
  // Answers the open prompt with a text.
  static void Rispondi(const std::string& testo) {
    VelDialogo* d = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          d = nullptr;
          for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* x = dynamic_cast<VelDialogo*>(w); x && x->isVisible()) d = x;
          return d != nullptr;
        },
        60000));
    d->findChild<QLineEdit*>()->setText(QString::fromStdString(testo));
    for (auto* b : d->findChildren<QPushButton*>())
      if (b->property("velRuolo").toString() == "principale") QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !d->isVisible(); }, 60000));
  }

  velpostaprova::Profilo profilo_;
  std::unique_ptr<VelPosta> posta_;
  velpeer::Aiosmtpd* smtp_ = nullptr;
  std::string account_;
  FonteFinta fonte_;
  VelWorker worker_{2};
  int64_t oggi_ = WTempo::Ticks({2026, 6, 1, 0, 0, 0, 0});
};

TEST_F(VistaChat, RigheDelGiornoFumettiEMittentiNeiGruppi) {
  ChatVista v(Ambiente());
  v.resize(1000, 700);
  v.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !v.Chat().empty(); }, 120000));
  const std::string anna = ChiaveCon(v, "Anna");
  ASSERT_FALSE(anna.empty());
  EXPECT_EQ(Testi(v.Messaggi(), "velChatVuota"), std::vector<std::string>{"Scegli una chat a sinistra."});
  Attendi(v, [&] { ASSERT_TRUE(v.Scegli(anna)); });
  auto data = [](int g) { return QLocale().toString(QDate(2026, 5, g), "dddd d MMMM yyyy").toStdString(); };
  EXPECT_EQ(Righe(v, true), (std::vector<std::string>{data(3), data(4)}));
  EXPECT_EQ(Fumetti(v, false), 3);
  EXPECT_TRUE(Righe(v, false, VelChatConversazione::RuoloDa).empty());
  EXPECT_EQ(v.Nome()->text().toStdString().find("Anna"), 0u);
  EXPECT_TRUE(v.Scrivi()->isEnabled() && v.PulsanteInvia()->isEnabled());
  // The messages of today get "Oggi".
  oggi_ = WTempo::Ticks({2026, 5, 4, 0, 0, 0, 0});
  Attendi(v, [&] { v.Aggiorna(); });
  EXPECT_EQ(Righe(v, true), (std::vector<std::string>{data(3), "Oggi"}));
  // In a group only the others' bubbles carry the sender.
  const std::string gruppo = ChiaveCon(v, "Amici");
  ASSERT_FALSE(gruppo.empty());
  Attendi(v, [&] { ASSERT_TRUE(v.Scegli(gruppo)); });
  EXPECT_EQ(Righe(v, false, VelChatConversazione::RuoloDa), std::vector<std::string>{"Bruno"});
  EXPECT_EQ(v.Partecipanti()->text().toStdString().find("io@esempio.test"), std::string::npos);
}

// In a right-to-left interface a row whose name is Latin ("#prova") starts at the right like the
// rest of the list, not where its own left-to-right text would put it, with the group mark first.
TEST_F(VistaChat, UnNomeLatinoIniziaADestraInUnElencoDaDestra) {
  VelChat canale;
  canale.Chiave = "finta|#prova";
  canale.Nome = "#prova";
  canale.Gruppo = "#prova";
  fonte_.chat = {canale};
  QApplication::setLayoutDirection(Qt::RightToLeft);
  {
    ChatVista v(Ambiente());
    v.resize(1000, 700);
    v.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ChiaveCon(v, "#prova").empty(); }, 120000));
    QLabel* riga = nullptr;
    for (auto* l : v.findChildren<QLabel*>("velRigaNome"))
      if (l->text().contains(QStringLiteral("#prova"))) riga = l;
    ASSERT_NE(riga, nullptr);
    // Drawn: its ink ends near the row's right edge.
    QImage im(riga->size(), QImage::Format_ARGB32);
    im.fill(Qt::white);
    riga->render(&im);
    int destra = -1, sinistra = im.width();
    for (int x = 0; x < im.width(); ++x)
      for (int y = 0; y < im.height(); ++y)
        if (qGray(im.pixel(x, y)) < 160) {
          destra = std::max(destra, x);
          sinistra = std::min(sinistra, x);
        }
    ASSERT_GE(destra, 0);
    EXPECT_GT(sinistra, im.width() / 2) << "the name starts at the left of a right-to-left list";
    // The group mark (a coloured glyph) leads at the right, the Latin name after it to its left.
    int colorata = -1;
    for (int x = 0; x < im.width(); ++x)
      for (int y = 0; y < im.height(); ++y) {
        const QColor p = im.pixelColor(x, y);
        if (std::max({p.red(), p.green(), p.blue()}) - std::min({p.red(), p.green(), p.blue()}) > 60) colorata = x;
      }
    ASSERT_GE(colorata, 0) << "no coloured group mark drawn";
    EXPECT_GE(colorata, destra - 2) << "the group mark is not at the start of a right-to-left row";
  }
  QApplication::setLayoutDirection(Qt::LeftToRight);
}

TEST_F(VistaChat, UnaChatMandataArrivaAlServerEInvioVuotoNonFaNulla) {
  ChatVista v(Ambiente());
  v.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !v.Chat().empty(); }, 120000));
  Attendi(v, [&] { ASSERT_TRUE(v.Scegli(ChiaveCon(v, "Anna"))); });
  // Enter in an empty composer: nothing sent, and no new line either.
  v.Scrivi()->setFocus();
  QTest::keyClick(v.Scrivi(), Qt::Key_Return);
  EXPECT_TRUE(v.Scrivi()->toPlainText().isEmpty());
  // Shift+Enter breaks the line; Enter sends.
  QTest::keyClicks(v.Scrivi(), "Ciao Anna");
  QTest::keyClick(v.Scrivi(), Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(v.Scrivi(), "a domani");
  EXPECT_EQ(v.Scrivi()->toPlainText(), "Ciao Anna\na domani");
  const int prima = smtp_->Ricevuti();
  QTest::keyClick(v.Scrivi(), Qt::Key_Return);
  EXPECT_TRUE(v.Scrivi()->toPlainText().isEmpty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return smtp_->Ricevuti() == prima + 1; }, 120000)) << v.Stato()->text().toStdString();
  const std::string mail = smtp_->Messaggio(prima + 1);
  EXPECT_NE(mail.find("Chat-Version: 1.0"), std::string::npos);
  EXPECT_NE(mail.find("anna@esempio.test"), std::string::npos);
  EXPECT_NE(mail.find("a domani"), std::string::npos);
  ASSERT_TRUE(QTest::qWaitFor([&] { return v.PulsanteInvia()->isEnabled(); }, 120000));
  EXPECT_EQ(v.Stato()->text(), "");
}

TEST_F(VistaChat, InviiRifiutatiOFallitiRestituisconoIlTesto) {
  VelChat finta;
  finta.Chiave = "finta|a|stanza";
  finta.Nome = "Stanza finta";
  fonte_.chat = {finta};
  ChatVista v(Ambiente());
  v.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !v.Chat().empty(); }, 120000));
  // A chat over mail with nobody else in it.
  std::string sola;
  Attendi(v, [&] {
    sola = posta_->NuovaChat(account_, {"io@esempio.test"}, std::nullopt);
    v.Aggiorna();
  });
  struct Caso {
    std::string chiave, testo, stato;
  };
  const std::vector<Caso> casi = {
      {sola, "solo per me", "La chat non ha nessun altro partecipante."},
      {finta.Chiave, "rifiuta", "Il server ha rifiutato il messaggio."},
      {finta.Chiave, "rompi", "conversazione sparita"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.testo);
    if (v.Scelta() != c.chiave) Attendi(v, [&] { ASSERT_TRUE(v.Scegli(c.chiave)); });
    v.Scrivi()->setPlainText(QString::fromStdString(c.testo));
    v.Invia();
    ASSERT_TRUE(QTest::qWaitFor([&] { return v.PulsanteInvia()->isEnabled(); }, 120000));
    EXPECT_EQ(v.Stato()->text().toStdString(), c.stato);
    EXPECT_EQ(v.Scrivi()->toPlainText().toStdString(), c.testo);
  }
}

TEST_F(VistaChat, VinceLUltimaChatScelta) {
  VelChat lenta, veloce;
  lenta.Chiave = "finta|a|lenta";
  lenta.Nome = "Lenta";
  veloce.Chiave = "finta|a|veloce";
  veloce.Nome = "Veloce";
  fonte_.chat = {lenta, veloce};
  fonte_.messaggi[lenta.Chiave] = {VelMessaggioChat{0, "x", "x", false, std::nullopt, "dalla lenta", true, {}, ""}};
  fonte_.messaggi[veloce.Chiave] = {VelMessaggioChat{0, "y", "y", false, std::nullopt, "dalla veloce", true, {}, ""}};
  ChatVista v(Ambiente());
  v.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return v.Chat().size() >= 2; }, 120000));
  fonte_.Trattieni(lenta.Chiave);
  ASSERT_TRUE(v.Scegli(lenta.Chiave));
  Attendi(v, [&] { ASSERT_TRUE(v.Scegli(veloce.Chiave)); });
  fonte_.Lascia();
  // The slow load ends after the fast one and is dropped: once its job is over (its result already
  // posted), a marker posted after it comes back after that result.
  ASSERT_TRUE(QTest::qWaitFor([&] { return fonte_.Letti() == 2; }, 120000));
  worker_.Dispose();
  bool marcato = false;
  VelPosterUi::Posta([&] { marcato = true; }, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return marcato; }, 120000));
  EXPECT_EQ(Righe(v, false), std::vector<std::string>{"dalla veloce"});
  EXPECT_EQ(v.Nome()->text(), "Veloce");
}

TEST_F(VistaChat, NuoveChatAUnoEDiGruppo) {
  ChatVista v(Ambiente());
  v.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !v.Chat().empty(); }, 120000));
  // One address: the chat at once, no name asked, listed first and chosen.
  Attendi(v, [&] {
    v.NuovaClic();
    Rispondi("dario@esempio.test");
  });
  ASSERT_TRUE(v.Scelta().has_value());
  EXPECT_EQ(v.Chat().front().Chiave, *v.Scelta());
  EXPECT_FALSE(v.Chat().front().Gruppo.has_value());
  // Two addresses and a word: the name is asked, the group has the two addresses.
  Attendi(v, [&] {
    v.NuovaClic();
    Rispondi("a@x.it; b@y.it, parola");
    Rispondi("Gita");
  });
  ASSERT_TRUE(v.Scelta().has_value());
  // Both new chats have no message yet: they share the top, in no set order.
  auto trovata = std::find_if(v.Chat().begin(), v.Chat().end(), [&](const VelChat& c) { return c.Chiave == *v.Scelta(); });
  ASSERT_NE(trovata, v.Chat().end());
  EXPECT_LT(trovata - v.Chat().begin(), 2);
  const VelChat& g = *trovata;
  EXPECT_TRUE(g.Gruppo.has_value());
  EXPECT_EQ(g.Nome, "Gita");
  EXPECT_NE(std::find(g.Partecipanti.begin(), g.Partecipanti.end(), "a@x.it"), g.Partecipanti.end());
  EXPECT_NE(std::find(g.Partecipanti.begin(), g.Partecipanti.end(), "b@y.it"), g.Partecipanti.end());
}

TEST_F(VistaChat, UnaConversazioneLungaMostraPrimaLeUltimeEPoiLePrecedenti) {
  // 1,300 messages, 100 a day: the newest rows first, the older ones coming in as the view nears
  // the top, with the rows on screen kept in place.
  VelChat lunga;
  lunga.Chiave = "finta|a|lunga";
  lunga.Nome = "Lunga";
  fonte_.chat = {lunga};
  auto& messaggi = fonte_.messaggi[lunga.Chiave];
  const int n = 1300;
  for (int i = 0; i < n; ++i) {
    VelMessaggioChat m;
    m.Mio = i % 2 == 0;
    m.Da = m.DaIndirizzo = "x";
    m.Data = WDataOra{WTempo::Ticks({2026, 5, 1 + i / 100, 8, 0, 0, 0}) + (i % 100) * 60 * TicksPerSecondo};
    m.Testo = "m" + std::to_string(i) + (i % 9 == 0 ? std::string(400, 'z') : std::string());
    messaggi.push_back(std::move(m));
  }
  ChatVista v(Ambiente());
  v.resize(900, 600);
  v.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !v.Chat().empty(); }, 120000));
  Attendi(v, [&] { ASSERT_TRUE(v.Scegli(ChiaveCon(v, "Lunga"))); });
  const QAbstractItemModel* m = v.Conversazione();
  auto* barra = v.Scorrimento()->verticalScrollBar();
  // The scroll to the end posted with the conversation has run once a marker posted after it has.
  bool marcato = false;
  VelPosterUi::Posta([&] { marcato = true; }, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return marcato; }, 120000));
  EXPECT_TRUE(barra->maximum() > 0 && barra->value() == barra->maximum());
  ASSERT_GT(m->rowCount(), 0);
  EXPECT_EQ(m->index(m->rowCount() - 1, 0).data().toString(), "m1299");
  EXPECT_LT(m->rowCount(), v.Conversazione()->Totali());
  // Every row a message or the day line before the first message of its day: 13 days.
  EXPECT_EQ(v.Conversazione()->Totali(), n + 13);

  auto* vista = qobject_cast<QAbstractItemView*>(v.Scorrimento());
  ASSERT_NE(vista, nullptr);
  int giri = 0;
  while (m->rowCount() < v.Conversazione()->Totali() && giri++ < 100) {
    const int prima = m->rowCount();
    barra->setValue(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m->rowCount() > prima; }, 120000)) << prima;
    // The row that was at the top is still where it was.
    const QModelIndex era = m->index(m->rowCount() - prima, 0);
    EXPECT_EQ(vista->visualRect(era).top(), 0) << prima;
  }
  EXPECT_EQ(m->rowCount(), v.Conversazione()->Totali());
  EXPECT_EQ(m->index(1, 0).data().toString().left(2), "m0");
  const auto giorni = Righe(v, true);
  ASSERT_EQ(giorni.size(), 13u);
  EXPECT_EQ(giorni.front(), QLocale().toString(QDate(2026, 5, 1), "dddd d MMMM yyyy").toStdString());
}

TEST_F(VistaChat, AllegatoCliccatoTestoCopiatoESelezionabile) {
  (void)posta_->Archivio().Salva(
      "io@esempio.test", {"INBOX"},
      "From: Dora <dora@esempio.test>\r\nTo: io@esempio.test\r\nSubject: chat\r\nDate: Tue, 05 May 2026 09:00:00 "
      "+0000\r\nMessage-ID: <d1>\r\nChat-Version: 1.0\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
      "boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\necco la nota\r\n--b\r\n"
      "Content-Type: text/plain; name=\"nota.txt\"\r\nContent-Disposition: attachment; filename=\"nota.txt\"\r\n\r\n"
      "contenuto della nota\r\n--b--\r\n",
      0, WMailFlags::Nessuno, false);
  std::vector<std::string> aperti;
  ChatVista::Ambiente a = Ambiente();
  a.ApriFile = [&](const std::string& percorso) {
    aperti.push_back(veltest::LeggiFile(percorso));
    return true;
  };
  ChatVista v(std::move(a));
  v.resize(900, 600);
  v.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ChiaveCon(v, "Dora").empty(); }, 120000));
  Attendi(v, [&] { ASSERT_TRUE(v.Scegli(ChiaveCon(v, "Dora"))); });
  const QAbstractItemModel* m = v.Conversazione();
  ASSERT_EQ(m->rowCount(), 2);  // the day line and the bubble
  const QModelIndex bolla = m->index(1, 0);
  EXPECT_EQ(bolla.data().toString(), "ecco la nota");
  EXPECT_EQ(bolla.data(VelChatConversazione::RuoloAllegati).toStringList(), QStringList{"nota.txt"});
  auto* vista = qobject_cast<QAbstractItemView*>(v.Scorrimento());
  ASSERT_NE(vista, nullptr);
  QTest::qWait(0);
  const auto dis = VelChatDelegato::Disponi(v.Conversazione()->Riga(1), vista->visualRect(bolla), vista->layoutDirection());
  ASSERT_EQ(dis.Allegati.size(), 1u);
  // A click on the text opens nothing; one on the attachment line opens the prepared file.
  QTest::mouseClick(vista->viewport(), Qt::LeftButton, {}, dis.Testo.center());
  QTest::qWait(0);
  EXPECT_TRUE(aperti.empty());
  QTest::mouseClick(vista->viewport(), Qt::LeftButton, {}, dis.Allegati[0].center());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !aperti.empty(); }, 120000)) << v.Stato()->text().toStdString();
  EXPECT_EQ(aperti, std::vector<std::string>{"contenuto della nota"});
  // The clicked bubble is the current one: Ctrl+C copies its text.
  QApplication::clipboard()->clear();
  QTest::keyClick(vista, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), "ecco la nota");
  // A double click on the text opens it for selecting a part, over the bubble's text.
  QTest::mouseDClick(vista->viewport(), Qt::LeftButton, {}, dis.Testo.center());
  QLabel* testo = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        testo = vista->viewport()->findChild<QLabel*>("velFumettoTesto");
        return testo && testo->isVisible();
      },
      60000));
  EXPECT_EQ(testo->text(), "ecco la nota");
  EXPECT_TRUE(testo->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(testo->geometry(), dis.Testo);
  EXPECT_TRUE(aperti.size() == 1u);
}

}  // namespace chatvista_peer_test
