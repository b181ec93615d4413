#pragma once
// The windows of the four chat services' accounts. IrcWindow, XmppWindow and MatrixWindow are one
// family: the account chooser, the form saved with a one-time test ("Salva e prova"), removal after
// a confirmation, the account's connection state in words, joining and leaving rooms or channels and
// writing to a person. TeamsWindow signs in through the browser and has no form or room list.
// Conversations themselves live in the chat tab. Each window works only through its service; with
// no service (not started yet) every action does nothing and the lists stay empty.
//
// Threads: the interface thread; service calls run as jobs, the service's change event posts a
// status refresh.

#include <QSize>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/schema/VelRecordChat.h"
#include "ui/chat/VelFinestraChat.h"

class QCheckBox;
class VelIrc;
class VelXmpp;
class VelMatrix;
class VelTeams;

struct VelAmbienteIrcWindow {
  std::shared_ptr<VelIrc> Irc;
  VelWorker* Worker = nullptr;
  // The name of the first mail account, the real name proposed for a new server.
  std::function<std::string()> NomePredefinito;
};

class IrcWindow : public VelFinestraAccount<IrcWindow, VelServerIrc, VelAmbienteIrcWindow> {
 public:
  using Ambiente = VelAmbienteIrcWindow;
  explicit IrcWindow(Ambiente a, QWidget* proprietario = nullptr);

  void Mostra(const std::optional<VelServerIrc>& server) override;
  void TlsCambiato(bool tls);
  void AggiornaStato();
  void Salva();
  void TogliClic();
  void EntraClic();
  void EsciClic();

  QLineEdit* Host() const { return host_; }
  QLineEdit* Porta() const { return porta_; }
  QCheckBox* Tls() const { return tls_; }
  QLineEdit* Nick() const { return nick_; }
  QLineEdit* NomeReale() const { return nomeReale_; }
  QLineEdit* Sasl() const { return sasl_; }

 protected:
  bool ConServizio() const override { return a_.Irc != nullptr; }
  std::vector<std::shared_ptr<VelServerIrc>> LeggiAccount() override;
  std::string Voce(const VelServerIrc& server) const override { return server.Mostra(); }

 private:
  Ambiente a_;
  QLineEdit *host_, *porta_, *nick_, *nomeReale_, *sasl_;
  QCheckBox* tls_;
};

struct VelAmbienteXmppWindow {
  std::shared_ptr<VelXmpp> Xmpp;
  VelWorker* Worker = nullptr;
};

class XmppWindow : public VelFinestraAccount<XmppWindow, VelAccountXmpp, VelAmbienteXmppWindow> {
 public:
  using Ambiente = VelAmbienteXmppWindow;
  explicit XmppWindow(Ambiente a, QWidget* proprietario = nullptr);

  void Mostra(const std::optional<VelAccountXmpp>& account) override;
  void AggiornaStato();
  void Salva();
  void TogliClic();
  // Joins a room (`stanza`) or opens a conversation with a person.
  void ApriConversazione(bool stanza);
  void EsciClic();

  QLineEdit* Jid() const { return jid_; }
  QLineEdit* NickStanze() const { return nick_; }
  QLineEdit* Server() const { return server_; }
  QLineEdit* Porta() const { return porta_; }
  QCheckBox* TlsDiretto() const { return tls_; }

 protected:
  bool ConServizio() const override { return a_.Xmpp != nullptr; }
  std::vector<std::shared_ptr<VelAccountXmpp>> LeggiAccount() override;
  std::string Voce(const VelAccountXmpp& account) const override { return account.Jid; }

 private:
  Ambiente a_;
  QLineEdit *jid_, *nick_, *server_, *porta_;
  QCheckBox* tls_;
};

struct VelAmbienteMatrixWindow {
  std::shared_ptr<VelMatrix> Matrix;
  VelWorker* Worker = nullptr;
};

class MatrixWindow : public VelFinestraAccount<MatrixWindow, VelAccountMatrix, VelAmbienteMatrixWindow> {
 public:
  using Ambiente = VelAmbienteMatrixWindow;
  explicit MatrixWindow(Ambiente a, QWidget* proprietario = nullptr);

  void Mostra(const std::optional<VelAccountMatrix>& account) override;
  void AggiornaStato();
  void Salva();
  void TogliClic();
  void EntraClic();
  void ScriviClic();
  void EsciClic();

  QLineEdit* Utente() const { return utente_; }
  QLineEdit* Server() const { return server_; }
  const std::vector<std::string>& IdStanze() const { return idStanze_; }

 protected:
  bool ConServizio() const override { return a_.Matrix != nullptr; }
  std::vector<std::shared_ptr<VelAccountMatrix>> LeggiAccount() override;
  std::string Voce(const VelAccountMatrix& account) const override { return account.Utente; }

 private:
  // A service call on the account shown with a room or a person (`bersaglio`): its problem in the
  // status line, else the target box emptied and the rooms listed again.
  using Chiamata = std::optional<std::string> (VelMatrix::*)(const std::string&, const std::string&, std::stop_token);
  void VersoBersaglio(const char* nome, const std::string& bersaglio, Chiamata chiamata);

  Ambiente a_;
  std::vector<std::string> idStanze_;
  QLineEdit *utente_, *server_;
};

class TeamsWindow : public VelFinestraChat {
 public:
  struct Ambiente {
    std::shared_ptr<VelTeams> Teams;
    VelWorker* Worker = nullptr;
  };
  explicit TeamsWindow(Ambiente a, QWidget* proprietario = nullptr);
  static TeamsWindow* Apri(QWidget* proprietario, Ambiente a);

  void Ricarica();
  void AccountScelto();
  // The account at the list's selection, else the only account, else none.
  std::shared_ptr<VelAccountTeams> Corrente() const;
  void Accedi();
  void TogliClic();
  void ScriviClic();

  QLineEdit* Indirizzo() const { return indirizzo_; }
  QLineEdit* Persona() const { return persona_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  Ambiente a_;
  std::vector<std::shared_ptr<VelAccountTeams>> elenco_;
  bool aperta_ = false;
  QLineEdit *indirizzo_, *persona_;
};
