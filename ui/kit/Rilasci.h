#pragma once
// Makes a widget a drop target for messages dragged from a message list: the drag offers a move
// only when it carries the mail format and the owner accepts the target; a drop hands the dragged
// archive ids to the owner. The owner (the main window) decides through the two callbacks.

#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class Rilasci {
 public:
  using Accetta = std::function<bool()>;
  using Sposta = std::function<void(std::vector<int32_t> ids)>;
  template <class W>
  static W* Rilascio(W* nodo, Accetta accetta, Sposta sposta) {
    Installa(nodo, std::move(accetta), std::move(sposta));
    return nodo;
  }
  static void Installa(QWidget* nodo, Accetta accetta, Sposta sposta);
};
