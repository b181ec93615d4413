#pragma once
// Shared by the reader's tests: the pane in a plain 900 × 700 window over a fresh profile with the
// real engine, its job runner and settings, set up and torn down the same way for every test; a
// wait on the interface's events and a PNG of one colour. Base is the test's own base class (a
// peer's fixture, or the plain GoogleTest one).

#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelSettings.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/lettore/VelLettore.h"

// A PNG file of one colour.
inline std::string VelPngProva(int l, int a, QColor colore = Qt::red) {
  QImage i(l, a, QImage::Format_RGB32);
  i.fill(colore);
  QByteArray b;
  QBuffer buf(&b);
  buf.open(QIODevice::WriteOnly);
  i.save(&buf, "PNG");
  return b.toStdString();
}

template <class Base = ::testing::Test>
class VelBancoLettore : public Base {
 protected:
  // Lets the engine's fetches reach only the loopback servers the tests start.
  static bool Loopback(const sockaddr* a, socklen_t) {
    return a->sa_family == AF_INET &&
           reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }

  // Waits on the interface's events until `fatto` holds (two minutes at the most).
  template <class F>
  static bool Attendi(F fatto) {
    for (int i = 0; i < 12000 && !fatto(); ++i) QTest::qWait(10);
    return fatto();
  }

  // Opens the engine over the fresh profile.
  void ApriPosta() { posta_ = std::shared_ptr<VelPosta>(profilo_.Apri().release()); }

  // Gives the pane its context `a` completed with the engine, the job runner and the settings, and
  // shows the pane (HTML mode on) in its window; `margini` false lays it out edge to edge.
  void MontaLettore(VelAmbienteLettore a, bool margini = true) {
    a.Posta = [p = posta_] { return p; };
    a.Worker = &worker_;
    a.Impostazioni = &impostazioni_;
    VelLettore::Ambiente = std::move(a);
    VelLettore::ModoHtml = true;
    finestra_ = std::make_unique<QWidget>();
    finestra_->resize(900, 700);
    auto* l = new QVBoxLayout(finestra_.get());
    if (!margini) l->setContentsMargins(0, 0, 0, 0);
    lettore_ = new VelLettore;
    l->addWidget(lettore_);
    finestra_->show();
  }

  // Closes every other window left open, then the pane's; stops the jobs, drops the context and
  // closes the engine.
  void SmontaLettore() {
    for (auto* w : QApplication::topLevelWidgets())
      if (w != finestra_.get() && w->isVisible()) w->close();
    finestra_.reset();
    worker_.Dispose();
    VelLettore::Ambiente = {};
    if (posta_) posta_->Dispose();
  }

  velpostaprova::Profilo profilo_;
  std::shared_ptr<VelPosta> posta_;
  VelWorker worker_{2};
  VelSettings impostazioni_;
  std::unique_ptr<QWidget> finestra_;
  VelLettore* lettore_ = nullptr;
  std::mutex m_;
};
