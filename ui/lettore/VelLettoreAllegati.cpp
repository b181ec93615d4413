// The attachment strip, the thumbnails, and opening and saving attachments.

#include <QApplication>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QDir>
#include <QKeyEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>

#include <algorithm>
#include <utility>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelAllegati.h"
#include "foundation/app/VelApri.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAtomicFile.h"
#include "render/pdf/WPdfAnteprima.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelUi.h"
#include "ui/lettore/VelLettore.h"
#include "ui/lettore/VelLettoreAiuti.h"
#include "foundation/base/WIsola.h"
#include "ui/logica/VelLettoreRegole.h"

namespace vellettoreallegati_detail {

// An attachment's button in the strip: Shift+F10 gives its menu as the menu key does (the menu key
// reaches the button as a context-menu event of its own).
class PulsanteAllegato final : public QPushButton {
 protected:
  void keyPressEvent(QKeyEvent* e) override {
    // Exact comparison of the modifiers: Ctrl+Shift+F10, for one, goes on to the base class.
    if (e->key() == Qt::Key_F10 && e->modifiers() == Qt::ShiftModifier) {
      // The button's lower left corner, in its own and in screen coordinates, so the menu drops
      // beneath the button. The event can live on the stack because sendEvent delivers it before
      // returning.
      QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(0, height()), mapToGlobal(QPoint(0, height())));
      QApplication::sendEvent(this, &menu);
      e->accept();
      return;
    }
    // The base class must still get the other keys, or Space and Enter would stop pressing the
    // button.
    QPushButton::keyPressEvent(e);
  }
};

// Where the save dialogs open: the downloads folder, or the home folder when there is none (a
// dialog given a missing folder would open in whatever folder the program was started from).
QString CartellaDiPartenza() {
  const QString scaricati = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  // Both tests count: the system may name a downloads folder that was never created, and QDir of
  // an empty path means the current folder, which exists.
  return !scaricati.isEmpty() && QDir(scaricati).exists() ? scaricati : QDir::homePath();
}

}  // namespace vellettoreallegati_detail

// The bytes are wrapped, not copied, so `byte` must stay unchanged until the read ends. The
// returned image owns its pixels and may outlive them.
QImage VelLettoreAiuti::Decodifica(const std::string& byte) {
  QByteArray dati = QByteArray::fromRawData(byte.data(), static_cast<qsizetype>(byte.size()));
  QBuffer b(&dati);
  b.open(QIODevice::ReadOnly);
  QImageReader r(&b);
  r.setAutoTransform(true);
  // The header first: a picture declaring more pixels than the cap is never decoded.
  const QSize s = r.size();
  // An unreadable header gives the invalid size -1 by -1, which goes to the same rule as a real
  // one. No answer from the rule means a null image and no decoding.
  const auto misura = VelLettoreRegole::Miniatura(s.width(), s.height());
  if (!misura) return {};
  // Set before read(), so that a format able to shrink while decoding, such as JPEG, never builds
  // the full-size picture in memory.
  r.setScaledSize(QSize(misura->first, misura->second));
  r.setQuality(100);
  // A failed read gives a null image, the same answer as a refused size, so callers have one case
  // to test.
  QImage i = r.read();
  return i;
}

// Has the archive prepare a copy of the attachment on the runner, then hands the copy's path to
// the opener on the way back. A dangerous kind passes through a question first, and nothing is
// prepared until the user agrees.
void VelLettoreAiuti::Apri(QWidget* finestra, std::shared_ptr<VelPosta> posta, int32_t id, const VelAllegato& a) {
  auto& amb = VelLettore::Ambiente;
  if (!posta || !finestra || !amb.Worker) return;
  // Holds copies of the archive pointer and the attachment, because after a question it runs when
  // this call has long returned. The window is held weakly since it may close meanwhile.
  auto procedi = [finestra = QPointer<QWidget>(finestra), posta, id, a] {
    auto& amb2 = VelLettore::Ambiente;
    VelLavoroUi(
        *amb2.Worker, 0, finestra.data(),
        [posta, id, indice = a.Indice](std::stop_token) { return posta->PreparaAllegato(id, indice); },
        [finestra, nome = velisola::SenzaDirezioni(a.Nome)](VelEsitoUi<std::filesystem::path> e) {
          // The copy could not be written (the mail gone from the disk, a full disk): the click
          // must not go unanswered.
          if (!e.Valore) {
            // No text for a confirming button and an empty answer handler: the dialog informs, and
            // nothing hangs on how it is closed.
            if (finestra) VelConferma::Mostra(finestra, nome, VelLettoreAiuti::Motivo(e.Errore), std::nullopt, [](bool) {});
            return;
          }
          // Shared by the two ways of failing below: the opener did not start, or it started and
          // ended with an error. It owns what it needs, as the second can come long after this
          // callback has ended.
          auto nonApribile = [finestra, nome] {
            if (finestra)
              VelConferma::Mostra(finestra, nome,
                                  WTranslate::T("AllegatoNonApribile",
                                                "Il sistema non ha un programma per aprire questo file. Puoi salvarlo "
                                                "con «Salva con nome…»."),
                                  std::nullopt, [](bool) {});
          };
          // The desktop's opener starts even when it then finds no program: its exit code says so.
          const bool aperto =
              VelLettore::Ambiente.ApriFile
                  ? VelLettore::Ambiente.ApriFile(e.Valore->string())
                  : VelApri::File(e.Valore->string(), [nonApribile](int codice) {
                      // The exit code comes in after the opener has started, so the message goes
                      // through the interface poster instead of being shown from this callback.
                      // Code 0 says nothing; 3, for example, brings up the message.
                      if (codice != 0) VelPosterUi::Posta(nonApribile, Qt::NormalEventPriority);
                    });
          // Covers an opener that never started, for which no exit code can be expected. An opener
          // from the environment reports through this result alone.
          if (!aperto) nonApribile();
        },
        "apri allegato");
  };
  if (!VelAllegati::Pericoloso(a.Nome)) {
    procedi();
    return;
  }
  std::string testo = WTranslate::T("AllegatoPericolosoTesto",
                                    "Il file «{0}» è di tipo {1}: aprendolo si possono eseguire programmi sul computer. "
                                    "Aprilo solo se aspettavi questo file da un mittente di cui ti fidi.");
  // One value is passed, for {0}. The place for the type, {1}, is filled by hand below, and a
  // translation without it is left as it is.
  testo = WTranslate::Formatta(testo, velisola::SenzaDirezioni(a.Nome));
  const size_t p = testo.find("{1}");
  if (p != std::string::npos) testo.replace(p, 3, VelAllegati::Estensione(a.Nome));
  VelConferma::Mostra(finestra, WTranslate::T("AllegatoPericolosoTitolo", "Allegato potenzialmente pericoloso"), testo,
                      WTranslate::T("ApriComunque", "Apri comunque"), [procedi](bool si) {
                        // The question does not block: Apri has returned by the time the answer
                        // comes, and a refusal leaves nothing to undo.
                        if (si) procedi();
                      });
}

// Asks for the destination first and reads the attachment afterwards, so a cancelled picker costs
// no archive work.
void VelLettoreAiuti::Salva(QWidget* finestra, std::shared_ptr<VelPosta> posta, int32_t id, const VelAllegato& a,
                            std::function<void(std::optional<std::string>)> esito) {
  if (!posta || !finestra || !VelLettore::Ambiente.Worker) return;
  // The sender chose the attachment's name, so it passes through NomeSicuro before being proposed
  // as a file name. The empty filter also keeps ScegliFile from adding its pdf suffix.
  ScegliFile(finestra, WTranslate::T("SalvaConNome", "Salva con nome…"), VelAllegati::NomeSicuro(a.Nome), "",
             [finestra = QPointer<QWidget>(finestra), posta, id, indice = a.Indice,
              esito](std::optional<std::filesystem::path> dove) {
               // Cancelling is not a failure: `esito` is not called at all, so a caller must not
               // wait for it.
               if (!dove || !finestra) return;
               VelLavoroUi(
                   *VelLettore::Ambiente.Worker, 0, finestra.data(),
                   [posta, id, indice, dove](std::stop_token) {
                     // The argument is evaluated first: the attachment is wholly in memory before
                     // ScriviByte starts, and a failed read throws before the destination is
                     // touched.
                     WAtomicFile::ScriviByte(*dove, posta->DatiAllegato(id, indice), true);
                   },
                   [esito](VelEsitoUi<std::monostate> e) {
                     // The job returns no value of interest, so success is judged by the absence
                     // of an error.
                     if (esito) esito(e.Errore ? std::optional<std::string>(Motivo(e.Errore)) : std::nullopt);
                   },
                   "salva allegato");
             });
}

// Once detached the widget has no parent to delete it, so deleteLater is what frees it. `w` must
// not be null.
void VelLettoreAiuti::Togli(QWidget* w) {
  w->hide();
  w->setParent(nullptr);
  w->deleteLater();
}

// Rethrows the stored exception to learn its type. `e` must hold one, since rethrowing a null
// pointer is undefined; callers come here after seeing that the job failed.
std::string VelLettoreAiuti::Motivo(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  // Reached by an exception that does not derive from std::exception and so carries no text.
  return "?";
}

// The environment's picker takes over completely when set. Otherwise a dialog is opened without
// blocking, and `fatto` is called later from one of its two signals.
void VelLettoreAiuti::ScegliCartella(QWidget* finestra, const std::string& titolo, VelAmbienteLettore::Percorso fatto) {
  if (VelLettore::Ambiente.ScegliCartella) {
    VelLettore::Ambiente.ScegliCartella(finestra, titolo, std::move(fatto));
    return;
  }
  // No one keeps the pointer: the dialog deletes itself on closing, and its connections go with
  // it.
  auto* d = new QFileDialog(finestra, QString::fromStdString(titolo), vellettoreallegati_detail::CartellaDiPartenza());
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setFileMode(QFileDialog::Directory);
  d->setOption(QFileDialog::ShowDirsOnly);
  // Shared by both handlers so that a choice already delivered cannot be followed by a
  // cancellation. It is on the heap because the handlers outlive this call.
  auto preso = std::make_shared<bool>(false);
  QObject::connect(d, &QFileDialog::fileSelected, d, [fatto, preso](const QString& f) {
    *preso = true;
    fatto(f.isEmpty() ? std::nullopt : std::optional<std::filesystem::path>(f.toStdString()));
  });
  QObject::connect(d, &QFileDialog::rejected, d, [fatto, preso] {
    if (!*preso) fatto(std::nullopt);
  });
  d->open();
}

void VelLettoreAiuti::ScegliFile(QWidget* finestra, const std::string& titolo, const std::string& nome,
                                 const std::string& filtro, VelAmbienteLettore::Percorso fatto) {
  if (VelLettore::Ambiente.ScegliFile) {
    VelLettore::Ambiente.ScegliFile(finestra, titolo, nome, filtro, std::move(fatto));
    return;
  }
  // Folder and name joined in one path make the dialog open in that folder with the name already
  // filled in.
  auto* d = new QFileDialog(finestra, QString::fromStdString(titolo),
                            vellettoreallegati_detail::CartellaDiPartenza() + "/" + QString::fromStdString(nome),
                            QString::fromStdString(filtro));
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setAcceptMode(QFileDialog::AcceptSave);
  // A filter implies a PDF here: "relazione" typed without an extension becomes "relazione.pdf".
  // Without a filter, as when saving an attachment, the typed name is kept.
  if (!filtro.empty()) d->setDefaultSuffix(QStringLiteral("pdf"));
  auto preso = std::make_shared<bool>(false);
  QObject::connect(d, &QFileDialog::fileSelected, d, [fatto, preso](const QString& f) {
    *preso = true;
    fatto(f.isEmpty() ? std::nullopt : std::optional<std::filesystem::path>(f.toStdString()));
  });
  QObject::connect(d, &QFileDialog::rejected, d, [fatto, preso] {
    if (!*preso) fatto(std::nullopt);
  });
  d->open();
}

// Rebuilds the strip from the current message, which must be set. It has to run before the
// thumbnails arrive, because MiniaturaPronta looks up in righePdf_ the rows registered here.
void VelLettore::MostraAllegati() {
  auto* l = allegati_->layout();
  // takeAt hands over the layout item but not its widget, so the two are disposed of separately.
  while (QLayoutItem* i = l->takeAt(0)) {
    if (i->widget()) VelLettoreAiuti::Togli(i->widget());
    delete i;
  }
  // These layouts belong to the buttons just removed and die with them. A stale entry would let a
  // thumbnail be inserted into a deleted row.
  righePdf_.clear();
  const auto& tutti = corrente_->Allegati;
  allegati_->setVisible(!tutti.empty());
  for (const auto& a : tutti) {
    const bool pericoloso = VelAllegati::Pericoloso(a.Nome);
    // As the sender wrote it, but never turned around by a direction control in it.
    const std::string nome = velisola::SenzaDirezioni(a.Nome);
    auto* b = new vellettoreallegati_detail::PulsanteAllegato;
    b->setObjectName(QStringLiteral("allegato"));
    // The name is a label inside the button rather than the button's own text, which leaves room
    // to put a PDF's first page in front of it later.
    auto* riga = new QHBoxLayout(b);
    riga->setContentsMargins(10, 4, 10, 4);
    const QString testo =
        QString::fromStdString((pericoloso ? "⚠ " : "") + nome + "  ·  " + VelAllegati::Dimensione(a.Dimensione));
    // Shown with the name and the size isolated: a name in another script keeps its letters together.
    const QString mostrato = VelUi::NomeEDimensione((pericoloso ? "⚠ " : "") + nome, VelAllegati::Dimensione(a.Dimensione));
    auto* t = VelUi::Testo(mostrato, 12, "VelTesto");
    t->setMaximumWidth(320);
    // A long name is cut at 320 pixels on screen, while the tooltip and the accessible name are
    // built from the uncut one.
    t->setText(t->fontMetrics().elidedText(mostrato, Qt::ElideRight, 320));
    riga->addWidget(t, 0, Qt::AlignVCenter);
    if (VelLettoreRegole::Pdf(a)) righePdf_[a.Indice] = riga;
    // A push button's size hint counts its own text and icon, both empty here, and not the layout
    // inside. Without these minimums the label would be squeezed. The 10 covers the 4 + 4 pixels
    // of margins and leaves 2 over.
    b->setMinimumHeight(t->sizeHint().height() + 10);
    b->setMinimumWidth(riga->sizeHint().width());
    b->setToolTip(VelUi::Suggerimento(QString::fromStdString(nome + " (" + a.TipoMedia + ")")));
    b->setAccessibleName(testo);
    // Reached with Tab or the arrows (Qt walks the buttons, mirrored right to left); Enter opens,
    // the menu key and Shift+F10 give the menu below.
    b->setFocusPolicy(Qt::StrongFocus);
    // Outside a dialog a push button answers Enter only when it is auto-default.
    b->setAutoDefault(true);
    // The attachment is captured by value, so the button does not depend on the message's list
    // staying alive.
    connect(b, &QPushButton::clicked, this, [this, a] { ApriAllegato(a); });
    b->setContextMenuPolicy(Qt::CustomContextMenu);
    const bool piu = tutti.size() > 1;
    connect(b, &QWidget::customContextMenuRequested, this, [this, b, a, piu](const QPoint& p) {
      auto* m = new QMenu(this);
      m->setAttribute(Qt::WA_DeleteOnClose);
      m->addAction(QString::fromStdString(WTranslate::T("Apri", "Apri")), this, [this, a] { ApriAllegato(a); });
      m->addAction(QString::fromStdString(WTranslate::T("SalvaConNome", "Salva con nome…")), this,
                   [this, a] { SalvaAllegato(a); });
      auto* t2 = m->addAction(QString::fromStdString(WTranslate::T("SalvaTutti", "Salva tutti gli allegati…")), this,
                              [this] { SalvaTutti(); });
      t2->setVisible(piu);
      // The point is in the button's coordinates: where the mouse was, or the lower left corner
      // sent by Shift+F10. popup() returns at once, hence the menu that deletes itself.
      m->popup(b->mapToGlobal(p));
    });
    l->addWidget(b);
  }
  if (!tutti.empty()) {
    auto* tutto = VelUi::PulsantePrincipale(
        QStringLiteral("⬇  ") + QString::fromStdString(WTranslate::T("ScaricaTuttiAllegati", "Scarica tutti gli allegati")),
        [this] { SalvaTutti(); });
    tutto->setObjectName(QStringLiteral("scaricaTutti"));
    l->addWidget(tutto);
  }
}

// Starts a pass of thumbnails for the current message. The first batch is the runner's loops less
// one, held between 1 and 4: 3 loops start two jobs, 8 start four, and a single loop still starts
// one. After that each finished job launches the next. Results are matched by generation alone, so
// a generation should get one pass.
void VelLettore::MostraAnteprime(uint64_t generazione) {
  if (generazione != generazione_) return;
  QLayout* griglia = miniature_->layout();
  while (QLayoutItem* i = griglia->takeAt(0)) {
    if (i->widget()) VelLettoreAiuti::Togli(i->widget());
    delete i;
  }
  // Cleared ahead of the early returns below, so that a message with nothing to preview leaves no
  // old results and a count of 0 in progress.
  daMiniare_.clear();
  pronte_.clear();
  lanciate_ = mostrate_ = inVolo_ = 0;
  miniatureInCorso_ = 0;
  auto posta = Posta();
  if (!posta || !corrente_ || corrente_->Id < 1 || !Ambiente.Worker) return;
  daMiniare_ = VelLettoreRegole::DaAnteprima(corrente_->Allegati);
  if (daMiniare_.empty()) return;
  // One slot per attachment. An empty slot means the job has not ended; a filled one holding no
  // image means it ended with nothing to show.
  pronte_.resize(daMiniare_.size());
  miniatureInCorso_ = static_cast<int>(daMiniare_.size());
  // Replacing the source would not stop the jobs holding its tokens, so the stop is requested
  // first. A stopped source cannot be used again, hence the new one.
  if (passoMiniature_) passoMiniature_->request_stop();
  passoMiniature_.emplace();
  // Several at once, but never every loop of the runner: one stays for what the user asks meanwhile.
  const size_t insieme = static_cast<size_t>(std::clamp(Ambiente.Worker->Loops() - 1, 1, 4));
  while (lanciate_ < daMiniare_.size() && inVolo_ < insieme) LanciaMiniatura(generazione);
}

// Starts the job for the next attachment in order. The caller must have checked that one is left,
// as the index is not tested here.
void VelLettore::LanciaMiniatura(uint64_t generazione) {
  auto posta = Posta();
  if (!posta || !corrente_ || !passoMiniature_ || !Ambiente.Worker) return;
  // The count of launched jobs doubles as the index of the next one; `k` ties the result to its
  // slot in pronte_.
  const size_t k = lanciate_++;
  ++inVolo_;
  // Copied for the worker thread: daMiniare_ may be cleared for another message while the job
  // runs.
  const VelAllegato a = daMiniare_[k];
  const bool pdf = VelLettoreRegole::Pdf(a);
  const int32_t id = corrente_->Id;
  auto disegnaPdf = Ambiente.AnteprimaPdf;
  // Stopped with the pass: a job of a message no longer shown (or of a closed pane) that has not
  // started ends at once, and one reading its attachment stops between pieces.
  const std::stop_token passo = passoMiniature_->get_token();
  VelLavoroUi(
      *Ambiente.Worker, pdf ? 1 : 0, this,
      [posta, id, a, pdf, disegnaPdf, passo](std::stop_token) -> QImage {
        // Tested before the read and again before the drawing, the two costly steps. The exception
        // ends the job without a line in the log.
        if (passo.stop_requested()) throw WAnnullato("anteprima non più mostrata");
        const std::string byte = posta->DatiAllegato(id, a.Indice, passo);
        if (passo.stop_requested()) throw WAnnullato("anteprima non più mostrata");
        if (!pdf) return VelLettoreAiuti::Decodifica(byte);
        const std::span<const uint8_t> s(reinterpret_cast<const uint8_t*>(byte.data()), byte.size());
        const auto png = disegnaPdf ? disegnaPdf(s, VelLettoreRegole::kLarghezzaMiniatura, VelLettoreRegole::kAltezzaPdf)
                                    : WPdfAnteprima::PngIsolato(s, VelLettoreRegole::kLarghezzaMiniatura,
                                                                VelLettoreRegole::kAltezzaPdf);
        if (!png) return {};
        // The page comes back as PNG and goes through the same decoding as a picture, so the pixel
        // cap holds for it as well.
        return VelLettoreAiuti::Decodifica(std::string(png->begin(), png->end()));
      },
      [this, generazione, k, pdf](VelEsitoUi<QImage> e) {
        // A late result must not touch the counters or slots either, since they no longer belong
        // to its pass.
        if (generazione != generazione_) return;  // another message is shown: this pass ends
        std::optional<QImage> immagine;
        if (e.Errore) {
          try {
            std::rethrow_exception(e.Errore);
          } catch (const WAnnullato&) {
          } catch (const WErrore& x) {
            Registra(std::string("anteprima di un allegato non riuscita: ") + x.NomeTipo() + " " + x.Messaggio());
          } catch (const std::exception& x) {
            Registra(std::string("anteprima di un allegato non riuscita: ") + typeid(x).name() + " " + x.what());
          }
        } else if (!e.Valore || e.Valore->isNull()) {
          // A picture that cannot be shown is passed over silently; for a PDF the log keeps a
          // trace.
          if (pdf) Registra("miniatura PDF non disponibile (cifrato con password o non leggibile)");
        } else {
          immagine = std::move(*e.Valore);
        }
        // Called after a failure too, with no image. An unfilled slot would hold back the
        // thumbnails after it, and the next job would not be launched.
        MiniaturaPronta(generazione, k, std::move(immagine));
      });
}

// Files a result, then shows the finished slots up to the first gap. With three attachments, if
// the third ends first nothing appears; the first then shows itself, and the second brings out
// both itself and the third.
void VelLettore::MiniaturaPronta(uint64_t generazione, size_t k, std::optional<QImage> immagine) {
  --inVolo_;
  // Marks the slot as finished even when `immagine` is none.
  pronte_[k].emplace(std::move(immagine));
  // Shown in the attachments' order, whichever job ends first.
  for (; mostrate_ < pronte_.size() && pronte_[mostrate_]; ++mostrate_) {
    const std::optional<QImage> pronta = std::move(*pronte_[mostrate_]);
    // Empties the inner value and not the slot: the pixels are released, yet the slot still counts
    // as finished.
    pronte_[mostrate_]->reset();
    if (!pronta) continue;
    const VelAllegato& a = daMiniare_[mostrate_];
    const bool pdf = VelLettoreRegole::Pdf(a);
    const QPixmap p = QPixmap::fromImage(*pronta);
    if (pdf) {
      // A PDF is shown twice, as a small page in its strip button and as a full thumbnail below.
      // Without a row in the strip it gets just the latter.
      if (auto it = righePdf_.find(a.Indice); it != righePdf_.end()) {
        auto* mini = new QLabel;
        mini->setObjectName(QStringLiteral("miniPdf"));
        mini->setPixmap(p.scaledToHeight(56, Qt::SmoothTransformation));
        mini->setStyleSheet(QStringLiteral("border:1px solid rgba(128,128,128,90);"));
        mini->setContentsMargins(0, 0, 0, 0);
        it->second->insertWidget(0, mini);
        it->second->insertSpacing(1, 8);
        // The layout was created on the button, so its parent is that button. Its minimum size was
        // computed for the label alone and must grow to fit the page.
        if (auto* pulsante = qobject_cast<QWidget*>(it->second->parent())) {
          pulsante->setMinimumWidth(it->second->sizeHint().width());
          pulsante->setMinimumHeight(it->second->sizeHint().height());
        }
      }
    }
    auto* b = new QPushButton;
    b->setObjectName(QStringLiteral("miniatura"));
    // Fits the longer side to 360: 720 by 480 becomes 360 by 240.
    const QPixmap piccola = p.scaled(360, 360, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    b->setIcon(QIcon(piccola));
    // A button shrinks its icon to the icon size, whose default is far smaller than a thumbnail.
    b->setIconSize(piccola.size());
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(pdf ? QStringLiteral("QPushButton{padding:4px;background:transparent;border:1px solid rgba(128,128,128,90);}")
                         : QStringLiteral("QPushButton{padding:4px;background:transparent;border:none;}"));
    b->setToolTip(VelUi::Suggerimento(VelUi::NomeEDimensione(velisola::SenzaDirezioni(a.Nome), VelAllegati::Dimensione(a.Dimensione))));
    b->setAccessibleName(QString::fromStdString(velisola::SenzaDirezioni(a.Nome)));
    b->setFocusPolicy(Qt::StrongFocus);
    b->setAutoDefault(true);
    // `a` refers into daMiniare_, but the capture copies it, so the button keeps working once that
    // list is cleared.
    connect(b, &QPushButton::clicked, this, [this, a] { ApriAllegato(a); });
    miniature_->layout()->addWidget(b);
  }
  // Counts slots not yet passed, including results that wait behind a slower one, so it reaches 0
  // when the last has been dealt with.
  miniatureInCorso_ = static_cast<int>(pronte_.size() - mostrate_);
  // One ended, one launched: the number running stays at the first batch's size until none is
  // left.
  if (lanciate_ < daMiniare_.size()) LanciaMiniatura(generazione);
}

void VelLettore::ApriAllegato(const VelAllegato& a) {
  if (!corrente_) return;
  VelLettoreAiuti::Apri(window(), Posta(), corrente_->Id, a);
}

// Success leaves the note alone; a failure's text replaces it, provided the pane still exists.
void VelLettore::SalvaAllegato(const VelAllegato& a) {
  if (!corrente_) return;
  VelLettoreAiuti::Salva(window(), Posta(), corrente_->Id, a, [guardia = QPointer<VelLettore>(this)](std::optional<std::string> errore) {
    if (guardia && errore) guardia->AggiornaNota(*errore);
  });
}

void VelLettore::SalvaTutti() {
  auto posta = Posta();
  if (!corrente_ || !posta || !window() || !Ambiente.Worker) return;
  // Fixed at the click: the picker does not block, and another message may be shown before a
  // folder is chosen.
  const int32_t id = corrente_->Id;
  VelLettoreAiuti::ScegliCartella(
      window(), WTranslate::T("ScaricaTuttiAllegati", "Scarica tutti gli allegati"),
      [guardia = QPointer<VelLettore>(this), posta, id](std::optional<std::filesystem::path> cartella) {
        if (!cartella || !guardia) return;
        VelLavoroUi(
            *Ambiente.Worker, 0, guardia.data(),
            [posta, id, cartella](std::stop_token) { return posta->SalvaAllegati(id, *cartella); },
            [guardia, cartella](VelEsitoUi<std::vector<std::filesystem::path>> e) {
              if (!guardia) return;
              if (!e.Valore) {
                guardia->AggiornaNota(VelLettoreAiuti::Motivo(e.Errore));
                return;
              }
              guardia->AggiornaNota(
                  WTranslate::Formatta(WTranslate::T("AllegatiSalvati", "Allegati salvati: {0}"), std::to_string(e.Valore->size())));
              // The folder is opened when at least one file was written, by the environment's
              // opener if set, else by the desktop's.
              if (!e.Valore->empty()) {
                if (Ambiente.ApriCartella) (void)Ambiente.ApriCartella(cartella->string());
                else (void)VelApri::Cartella(cartella->string());
              }
            });
      });
}
