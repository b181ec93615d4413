#pragma once
// The chat tab: one list of every conversation, newest first, merging the chats over mail of the
// mail engine and the conversations of every chat service; the pane of the chosen conversation with
// day lines, bubbles and attachment buttons (painted rows of a list view, see VelChatConversazione); the composer (Enter sends, Shift+Enter breaks the
// line) and the new-chat command. Loads run as jobs; a newer load drops the results of an older one
// (generation counter), and changes of the engine or the services redraw after 300 ms.
//
// Threads: the interface thread; the change handlers only post to it.

#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/WEvento.h"
#include "groupware/chat/VelChatRighe.h"

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QAbstractScrollArea;
class VelChatConversazione;
class VelChatVistaMessaggi;
class IVelFonteChat;
class VelPosta;
class VelWorker;

class ChatVista : public QWidget {
 public:
  struct Ambiente {
    // The mail engine (null: only the chat services' conversations).
    VelPosta* Posta = nullptr;
    VelWorker* Worker = nullptr;
    // The started chat services, in list order.
    std::vector<IVelFonteChat*> Fonti;
    // Opens a prepared attachment with the desktop (empty: the system's opener).
    std::function<bool(const std::string& percorso)> ApriFile;
    // Today's local midnight in ticks (empty: the system clock).
    std::function<int64_t()> Oggi;
  };

  explicit ChatVista(Ambiente a, QWidget* padre = nullptr);
  ~ChatVista() override;

  // Reloads the list and the shown conversation.
  void Aggiorna();
  // Sends the composer's text to the chosen conversation.
  void Invia();
  // "Nuova chat…".
  void NuovaClic();
  // Chooses a conversation by key (as a click on its row does); false when it is not listed.
  bool Scegli(const std::string& chiave);

  // The list order: newest first, chats without a time on top.
  static void Ordina(std::vector<VelChat>& chat);

  // Raised on the interface thread when a list load or a conversation has been applied.
  WEvento<> Mostrata;

  const std::vector<VelChat>& Chat() const { return chat_; }
  const std::optional<std::string>& Scelta() const { return scelta_; }
  QListWidget* Elenco() const { return elenco_; }
  QPlainTextEdit* Scrivi() const { return scrivi_; }
  QPushButton* PulsanteInvia() const { return invia_; }
  QLabel* Stato() const { return stato_; }
  QLabel* Nome() const { return nome_; }
  QLabel* Partecipanti() const { return partecipanti_; }
  // The pane: the empty-state text ("velChatVuota") or the conversation's rows.
  QWidget* Messaggi() const { return messaggi_; }
  QAbstractScrollArea* Scorrimento() const;
  // The rows of the shown conversation (the newest blocks brought in so far).
  VelChatConversazione* Conversazione() const;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;
  // Each later showing of the tab reloads.
  void showEvent(QShowEvent* e) override;

 private:
  IVelFonteChat* FonteDi(const std::string& chiave) const;
  void Applica(std::vector<VelChat> chat, uint64_t generazione);
  void ChatScelta();
  void MostraChat(const VelChat& chat, uint64_t generazione);
  void Riempi(const VelChat& chat, const std::vector<VelMessaggioChat>& messaggi);
  void MostraVuota(const std::string& testo);
  QWidget* Riga(const VelChat& c);
  void AllegatoClic(int32_t id, int32_t indice);
  void Cambiato();

  Ambiente a_;
  std::vector<VelChat> chat_;
  std::optional<std::string> scelta_;
  uint64_t generazione_ = 0;
  bool carica_ = false;
  bool mostrata_ = false;
  bool ancora_ = false;
  QTimer timer_;
  QListWidget* elenco_ = nullptr;
  QLabel* nome_ = nullptr;
  QLabel* partecipanti_ = nullptr;
  QWidget* messaggi_ = nullptr;
  QLabel* vuota_ = nullptr;
  VelChatVistaMessaggi* vista_ = nullptr;
  QLabel* stato_ = nullptr;
  QPlainTextEdit* scrivi_ = nullptr;
  QPushButton* invia_ = nullptr;
  std::shared_ptr<bool> vivo_ = std::make_shared<bool>(true);
  std::vector<std::pair<WEvento<>*, WEvento<>::Id>> iscrizioni_;
};
