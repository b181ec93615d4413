#pragma once
// The make-space window: how many messages the archive holds and the room they take, with three
// lists in tabs (the largest messages, the senders whose mail takes most room, attachments stored
// in more than one message). From them the user opens a large message, moves chosen ones to the
// Trash, or has the main window search a sender's mail or a duplicated attachment's messages.
// Every figure comes from the mail engine, read on the job runner.

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/posta/VelLettura.h"

class QLabel;
class QListWidget;
class QTabWidget;
class VelPosta;
class VelWorker;

class SpazioWindow : public QWidget {
 public:
  // Reaches the main window: searches its mail for the text; false when it is not open.
  static inline std::function<bool(const std::string& testo)> CercaNellaPosta;
  // Opens a message in a message window owned by `proprietario`.
  static inline std::function<void(QWidget* proprietario, int32_t id)> ApriMail;

  // `posta` may be none (the engine has not started): the window stays empty.
  SpazioWindow(QWidget* proprietario, std::shared_ptr<VelPosta> posta, VelWorker& worker);

  // Reads the figures again (when the window opens and after a move to the Trash).
  void Carica();
  void ApriGrandeClic();
  void Cestino();
  void CercaMittenteClic();
  void CercaDoppioClic();

  // Controls and shown data, for tests and screenshots.
  QLabel* Riepilogo() const { return riepilogo_; }
  QLabel* NotaDoppi() const { return notaDoppi_; }
  QTabWidget* Schede() const { return schede_; }
  QListWidget* ElencoGrandi() const { return grandi_; }
  QListWidget* ElencoMittenti() const { return mittenti_; }
  QListWidget* ElencoDoppi() const { return doppi_; }
  // Raised on the interface thread when a load has shown everything (the counts and the
  // duplicates, read side by side and each shown as it comes).
  std::function<void()> Caricato;

  // Texts of one row: (size, title, detail).
  struct TestiRiga {
    QString Dimensione, Titolo, Dettaglio;
  };
  static TestiRiga RigaGrande(const VelMailGrande& m);
  static TestiRiga RigaMittente(const VelMittenteSpazio& m);
  static TestiRiga RigaDoppio(const VelAllegatoDoppio& d);
  // The search text for a duplicated attachment: its name with double quotes made spaces.
  static std::string RicercaDoppio(const std::string& nome);

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  QWidget* Scheda(QListWidget* elenco, const std::vector<QWidget*>& pulsanti);
  static void Aggiungi(QListWidget* elenco, const TestiRiga& t);

  std::shared_ptr<VelPosta> posta_;
  VelWorker& worker_;
  bool aperta_ = false;
  int giro_ = 0;      // the latest load
  int mancanti_ = 0;  // its parts not shown yet (the counts, the duplicates)
  QLabel* riepilogo_ = nullptr;
  QLabel* notaDoppi_ = nullptr;
  QTabWidget* schede_ = nullptr;
  QListWidget* grandi_ = nullptr;
  QListWidget* mittenti_ = nullptr;
  QListWidget* doppi_ = nullptr;
  std::vector<VelMailGrande> datiGrandi_;
  std::vector<VelMittenteSpazio> datiMittenti_;
  std::vector<VelAllegatoDoppio> datiDoppi_;
};
