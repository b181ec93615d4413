#pragma once
// The editor of one mail rule: its name, whether all conditions or one must hold, the condition
// rows (field, comparison, text), the action rows (move, label, mark read, star, trash) with their
// targets, and whether later rules are skipped. It works on a copy and hands back a new rule when
// saved, or nothing. The folders for a move are read once, on the job runner, after it opened; a
// target that no longer exists stays as its raw path.

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/schema/VelRecordImpostazioni.h"
#include "ui/logica/VelRegoleUi.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class VelPosta;
class VelSettings;
class VelWorker;

class RegolaWindow : public QDialog {
 public:
  struct Contesto {
    VelSettings* Settings = nullptr;
    std::function<VelPosta*()> Posta;  // null while the engine is not started
    VelWorker* Worker = nullptr;
  };

  RegolaWindow(Contesto contesto, const std::optional<VelRegola>& regola, QWidget* proprietario = nullptr);
  ~RegolaWindow() override;

  // Opens the editor window-modally over `proprietario` on a copy of `regola` (none: a new rule);
  // `esito` gets the saved rule, or nothing when the window closed otherwise. The window deletes
  // itself when closed.
  static RegolaWindow* Modifica(QWidget* proprietario, Contesto contesto, const std::optional<VelRegola>& regola,
                                std::function<void(std::optional<VelRegola>)> esito);
  static std::string Riassunto(const VelRegola& regola, const std::vector<VelEtichetta>& etichette) {
    return VelRegoleUi::Riassunto(regola, etichette);
  }

  // For the tests and the screenshots.
  const std::optional<VelRegola>& Risultato() const { return risultato_; }
  int Condizioni() const { return static_cast<int>(condizioni_.size()); }
  int Azioni() const { return static_cast<int>(azioni_.size()); }
  QWidget* Condizione(int i) const;
  QWidget* Azione(int i) const;
  bool CartelleCaricate() const { return caricate_; }
  void Salva();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  struct RigaCondizione;
  struct RigaAzione;
  void AggiungiCondizione(const VelCondizioneRegola& c);
  void AggiungiAzione(const VelAzioneDiRegola& a);
  void Aggiorna(RigaAzione& r);
  void CaricaCartelle();
  // Tab walks the window top to bottom, rows added later in their place.
  void OrdineTab();

  Contesto c_;
  bool attiva_ = true;
  std::optional<VelRegola> risultato_;
  QLineEdit* nome_ = nullptr;
  QComboBox* tutte_ = nullptr;
  QCheckBox* ferma_ = nullptr;
  QLabel* errore_ = nullptr;
  QPushButton* piuCondizione_ = nullptr;
  QPushButton* piuAzione_ = nullptr;
  QPushButton* annulla_ = nullptr;
  QPushButton* salva_ = nullptr;
  QVBoxLayout* pannelloCondizioni_ = nullptr;
  QVBoxLayout* pannelloAzioni_ = nullptr;
  std::vector<std::unique_ptr<RigaCondizione>> condizioni_;
  std::vector<std::unique_ptr<RigaAzione>> azioni_;
  std::vector<VelRegoleUi::Cartella> cartelle_;
  bool caricate_ = false;
  bool aperta_ = false;
};
