/*
 * Gives one message a window of its own: the title and the first placement are set here, while
 * showing the content is left to the reader pane inside it.
 */
#include "ui/lettore/MessageWindow.h"

#include <QKeyEvent>
#include <QVBoxLayout>

#include "foundation/app/WTranslate.h"
#include "ui/kit/VelUi.h"
#include "ui/lettore/VelLettore.h"

// A null message is accepted: the title falls back to the "no subject" text and the reader stays
// in its initial state.
MessageWindow::MessageWindow(std::shared_ptr<VelMessaggioVista> messaggio, QWidget* proprietario)
    : QWidget(proprietario, Qt::Window) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("MessageWindow"));
  // The subject names the window and its panel (the preview place's heading belongs to the main window).
  const std::string oggetto = messaggio && !messaggio->Oggetto.empty()
                                  ? messaggio->Oggetto
                                  : WTranslate::T("SenzaOggetto", "(senza oggetto)");
  setWindowTitle(QString::fromStdString(oggetto + " · Velastro"));
  setWindowIcon(VelUi::Icona());
  resize(860, 640);
  if (proprietario) move(proprietario->window()->geometry().center() - rect().center());
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(12, 12, 12, 12);
  lettore_ = new VelLettore;
  v->addWidget(VelUi::Pannello(QString::fromStdString(oggetto), lettore_));
  // The subject was copied above, since moving leaves messaggio empty.
  if (messaggio) lettore_->Mostra(std::move(messaggio));
  // Comes after the default size and position, so that they do not overwrite a remembered
  // placement.
  if (VelLettore::Ambiente.Stato) VelUi::Ricorda(this, "lettura", *VelLettore::Ambiente.Stato);
}

void MessageWindow::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(e);
}
