#pragma once
// Every attachment of the archive in one list: filtered by words (after a pause of 200 ms in
// typing), opened (asking first for a kind that can run programs), saved under a chosen name, or
// the message that carries it opened in a message window. The catalogue is asked of the engine
// once, when the window opens. Not modal; deletes itself when closed; a job still running when it
// closes changes nothing.

#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "engine/posta/VelLettura.h"

class QLabel;
class QLineEdit;
class QListWidget;

class AllegatiWindow : public QWidget {
 public:
  explicit AllegatiWindow(QWidget* proprietario = nullptr);

  // Reads the stored message on the job runner and shows it in a new message window owned by
  // `proprietario` (nothing without an engine or when the owner closed meanwhile).
  static void ApriMail(QWidget* proprietario, int32_t id);
  // Finds the newest stored message with that Message-ID on the job runner and opens it as
  // ApriMail does; when none is stored, says so in a message box over `proprietario`.
  static void ApriMailDaMessageId(QWidget* proprietario, const std::string& messageId);

  void Carica();
  void Avanzamento(int32_t fatti, int32_t totale);
  void FiltroCambiato();
  void Filtra();
  void Apri();
  void Salva();
  void ApriLaMail();

  QLineEdit* Filtro() const { return filtro_; }
  QListWidget* Elenco() const { return elenco_; }
  QLabel* Riepilogo() const { return riepilogo_; }
  const std::vector<VelVoceAllegato>& Mostrati() const { return mostrati_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  const VelVoceAllegato* Scelto() const;

  std::vector<VelVoceAllegato> catalogo_;
  std::vector<VelVoceAllegato> mostrati_;
  QTimer timer_;
  bool caricato_ = false;
  QLineEdit* filtro_ = nullptr;
  QListWidget* elenco_ = nullptr;
  QLabel* riepilogo_ = nullptr;
};
