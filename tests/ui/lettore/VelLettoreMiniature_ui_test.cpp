// The reader's thumbnails made on several workers: shown in the attachments' order whatever job
// ends first, one parse of the message for all of them, and the jobs of a message no longer shown
// (another message, a closed pane) end without reading their attachment.

#include <QBuffer>
#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <future>
#include <latch>

#include <gtest/gtest.h>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/base/WBase64.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/lettore/VelLettore.h"

namespace vellettoreminiature_test {

std::string Png(int l, int a) {
  QImage i(l, a, QImage::Format_RGB32);
  i.fill(QColor(l % 256, a % 256, 90));
  QByteArray b;
  QBuffer buf(&b);
  buf.open(QIODevice::WriteOnly);
  i.save(&buf, "PNG");
  return b.toStdString();
}

// A message with `n` PNGs; the k-th is 40 + 4k pixels wide and 30 high.
std::string Foto(const std::string& oggetto, int n) {
  std::string m = "From: a@esempio.test\r\nTo: io@esempio.test\r\nSubject: " + oggetto +
                  "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
                  "--XX\r\nContent-Type: text/plain\r\n\r\nfoto\r\n";
  for (int k = 0; k < n; ++k) {
    const std::string b64 = CodificaBase64(Png(40 + 4 * k, 30));
    m += "--XX\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
         "filename=\"foto" + std::to_string(k) + ".png\"\r\n\r\n";
    for (size_t i = 0; i < b64.size(); i += 76) m += b64.substr(i, 76) + "\r\n";
  }
  return m + "--XX--\r\n";
}

// Holds every loop of a runner until released.
class Blocco {
 public:
  explicit Blocco(VelWorker& w) : partiti_(w.Loops()) {
    for (int i = 0; i < w.Loops(); ++i)
      futuri_.push_back(w.Run(0, [this] {
        partiti_.count_down();
        via_.wait();
      }));
    partiti_.wait();
  }
  void Rilascia() {
    if (rilasciato_) return;
    rilasciato_ = true;
    promessa_.set_value();
    for (auto& f : futuri_) f.get();
  }
  ~Blocco() { Rilascia(); }

 private:
  std::latch partiti_;
  std::promise<void> promessa_;
  std::shared_future<void> via_ = promessa_.get_future().share();
  std::vector<std::future<void>> futuri_;
  bool rilasciato_ = false;
};

// Waits until every job queued on the runner before this call has ended.
void Svuota(VelWorker& w) {
  std::latch tutti(w.Loops());
  std::vector<std::future<void>> f;
  for (int i = 0; i < w.Loops(); ++i)
    f.push_back(w.Run(3, [&tutti] { tutti.arrive_and_wait(); }));
  for (auto& x : f) x.get();
}

}  // namespace vellettoreminiature_test

class LettoreMiniature : public ::testing::Test {
 protected:
  void SetUp() override {
    VelUiApp();
    posta_ = std::shared_ptr<VelPosta>(profilo_.Apri().release());
    VelAmbienteLettore a;
    a.Posta = [p = posta_] { return p; };
    a.Worker = &worker_;
    VelLettore::Ambiente = std::move(a);
    finestra_ = std::make_unique<QWidget>();
    finestra_->resize(900, 700);
    auto* l = new QVBoxLayout(finestra_.get());
    lettore_ = new VelLettore;
    l->addWidget(lettore_);
    finestra_->show();
  }
  void TearDown() override {
    finestra_.reset();
    worker_.Dispose();
    VelLettore::Ambiente = {};
    posta_->Dispose();
  }
  int32_t Salva(const std::string& byte) {
    return posta_->Archivio().Salva("io@esempio.test", {"INBOX"}, byte, 0, WMailFlags::Nessuno, false).Id;
  }
  template <class F>
  static bool Attendi(F fatto) {
    for (int i = 0; i < 12000 && !fatto(); ++i) QTest::qWait(10);
    return fatto();
  }
  // The thumbnails' names in the order they are laid out.
  std::vector<std::string> Nomi() const {
    std::vector<std::string> r;
    auto* griglia = lettore_->Miniature()->layout();
    for (int i = 0; i < griglia->count(); ++i)
      if (auto* b = qobject_cast<QPushButton*>(griglia->itemAt(i)->widget()))
        r.push_back(b->accessibleName().toStdString() + ":" + std::to_string(b->iconSize().height()));
    return r;
  }

  velpostaprova::Profilo profilo_;
  std::shared_ptr<VelPosta> posta_;
  VelWorker worker_{5};
  std::unique_ptr<QWidget> finestra_;
  QPointer<VelLettore> lettore_;
};

TEST_F(LettoreMiniature, InOrdineConUnaSolaAnalisi) {
  const int32_t id = Salva(vellettoreminiature_test::Foto("Nove", 9));
  lettore_->Mostra(posta_->Leggi(id));
  ASSERT_TRUE(Attendi([&] { return lettore_->MiniatureInCorso() == 0 && Nomi().size() == 9; }));
  // Each button carries its own picture: the wider the picture, the lower its icon.
  const auto nomi = Nomi();
  int prima = 1000;
  for (int k = 0; k < 9; ++k) {
    const std::string atteso = "foto" + std::to_string(k) + ".png:";
    ASSERT_EQ(nomi[static_cast<size_t>(k)].substr(0, atteso.size()), atteso);
    const int altezza = std::stoi(nomi[static_cast<size_t>(k)].substr(atteso.size()));
    EXPECT_LT(altezza, prima) << k;
    prima = altezza;
  }
  EXPECT_EQ(posta_->AllegatiEml().Analisi(), 1u);
  EXPECT_EQ(posta_->AllegatiEml().Letture(), 9u);
}

TEST_F(LettoreMiniature, AltroMessaggioOPannelloChiusoLascianoIlResto) {
  namespace t = vellettoreminiature_test;
  const int32_t a = Salva(t::Foto("Dodici", 12));
  const int32_t b = Salva(t::Foto("Una", 1));
  const auto va = posta_->Leggi(a), vb = posta_->Leggi(b);
  {
    // The first message's jobs are queued behind busy loops when the second one is shown.
    t::Blocco blocco(worker_);
    lettore_->Mostra(va);
    EXPECT_EQ(lettore_->MiniatureInCorso(), 12);
    lettore_->Mostra(vb);
  }
  ASSERT_TRUE(Attendi([&] { return lettore_->MiniatureInCorso() == 0 && Nomi().size() == 1; }));
  t::Svuota(worker_);
  QTest::qWait(20);
  EXPECT_EQ(Nomi(), std::vector<std::string>{"foto0.png:270"});
  EXPECT_EQ(posta_->AllegatiEml().Letture(), 1u);

  // A pane closed with its jobs queued: none reads its attachment.
  {
    t::Blocco blocco(worker_);
    lettore_->Mostra(va);
    delete lettore_.data();
  }
  t::Svuota(worker_);
  EXPECT_EQ(posta_->AllegatiEml().Letture(), 1u);
}
