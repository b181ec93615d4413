#pragma once
// A message in its own window: a reader pane in a panel titled with the subject, the subject in the
// window's title too, Escape closes, the placement remembered under "lettura". Not modal; deletes itself when
// closed.

#include <QWidget>

#include <memory>

#include "engine/posta/VelLettura.h"

class VelLettore;

class MessageWindow : public QWidget {
 public:
  MessageWindow(std::shared_ptr<VelMessaggioVista> messaggio, QWidget* proprietario = nullptr);
  VelLettore* Lettore() const { return lettore_; }

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  VelLettore* lettore_ = nullptr;
};
