#pragma once
// A message in its own window: a reader pane in the titled panel "ANTEPRIMA", the subject in the
// title, Escape closes, the placement remembered under "lettura". Not modal; deletes itself when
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
