#pragma once
// The newsgroup servers window: choose a saved server or start a new one, fill in host, port,
// security, user, password and the name and address written in articles; save the server (the
// engine tests it on the network first), remove it, search the groups it offers (at most 5,000
// rows), subscribe to a group (its folder is made and its latest articles downloaded) and
// unsubscribe. Every engine call runs as a job at user priority; one status line reports progress,
// outcomes and failures. The window keeps no data beyond what it shows.
//
// Threads: the interface thread only; jobs hand their results back to it.

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/schema/VelRecordListe.h"
#include "groupware/news/WNntpClient.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class VelPosta;
class VelWorker;

class NewsWindow : public QWidget {
 public:
  // One row of either group list: the group's name and the text at the row's right.
  struct RigaGruppo {
    std::string Nome;
    std::string Dettaglio;
    bool operator==(const RigaGruppo&) const = default;
  };
  // Most rows a search shows.
  static constexpr size_t kRigheMassime = 5000;

  struct Ambiente {
    // The mail engine; null while it is not there (every operation then does nothing).
    std::function<VelPosta*()> Posta;
    VelWorker* Worker = nullptr;
    // Refreshes the main window's folder tree (a group folder came or went); may be empty.
    std::function<void()> CartelleCambiate;
  };

  NewsWindow(Ambiente ambiente, QWidget* proprietario = nullptr);
  ~NewsWindow() override;

  // Makes the window owned by `proprietario`, shows it non-modally and returns it (it deletes
  // itself when closed).
  static NewsWindow* Apri(QWidget* proprietario, Ambiente ambiente);

  // The rows of a search: in the order given, at most kRigheMassime.
  static std::vector<RigaGruppo> RigheTrovate(const std::vector<WNntpGruppo>& gruppi);

  // The handlers (public for tests).
  void Ricarica(const std::optional<std::string>& id);
  void Mostra(const std::optional<VelServerNews>& server);
  void NuovoClic();
  void Salva();
  void TogliServer();
  void Cerca();
  void Iscriviti();
  void Disiscriviti();
  // Fills the found list with the rows of a search.
  void MostraTrovati(const std::vector<RigaGruppo>& righe);

  // Controls that tests address.
  QComboBox* Scelta() const { return scelta_; }
  QComboBox* Sicurezza() const { return sicurezza_; }
  QLineEdit* Host() const { return host_; }
  QLineEdit* Porta() const { return porta_; }
  QLineEdit* Utente() const { return utente_; }
  QLineEdit* Password() const { return password_; }
  QLineEdit* Nome() const { return nome_; }
  QLineEdit* Email() const { return email_; }
  QLineEdit* Filtro() const { return filtro_; }
  QTreeWidget* Trovati() const { return trovati_; }
  QTreeWidget* Seguiti() const { return seguiti_; }
  QLabel* Stato() const { return stato_; }
  const std::optional<VelServerNews>& Mostrato() const { return mostrato_; }
  const std::vector<VelServerNews>& Server() const { return server_; }

 protected:
  void showEvent(QShowEvent* e) override;
  // Escape closes the window, as its button "Chiudi" does.
  void keyPressEvent(QKeyEvent* e) override;

 private:
  VelPosta* Posta() const { return a_.Posta ? a_.Posta() : nullptr; }
  void ServerScelto(int indice);
  void SicurezzaCambiata(int indice);
  void Scrivi(const std::string& testo);
  void Riempi(QTreeWidget* lista, const std::vector<RigaGruppo>& righe);
  void CartelleCambiate();

  Ambiente a_;
  std::vector<VelServerNews> server_;
  std::optional<VelServerNews> mostrato_;
  bool aperta_ = false;
  QComboBox* scelta_ = nullptr;
  QComboBox* sicurezza_ = nullptr;
  QLineEdit* host_ = nullptr;
  QLineEdit* porta_ = nullptr;
  QLineEdit* utente_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* nome_ = nullptr;
  QLineEdit* email_ = nullptr;
  QLineEdit* filtro_ = nullptr;
  QTreeWidget* trovati_ = nullptr;
  QTreeWidget* seguiti_ = nullptr;
  QLabel* stato_ = nullptr;
};
