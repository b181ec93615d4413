#pragma once
// Steps shared by the reader pane, the message window and the attachment catalogue: decoding a
// picture within the pixel cap, opening an attachment (asking first for a dangerous kind), saving
// one, the pickers (the environment's, else the toolkit's non-blocking dialogs) and the text of a
// failure. Interface thread, except Decodifica, which runs on the job runner.

#include <QImage>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/lettore/VelLettore.h"

class QWidget;

struct VelLettoreAiuti {
  // The picture decoded straight to 720 wide; null when unreadable or above the pixel cap (read
  // from the header before anything is decoded). Any thread.
  static QImage Decodifica(const std::string& byte);
  static void Apri(QWidget* finestra, std::shared_ptr<VelPosta> posta, int32_t id, const VelAllegato& a);
  // `esito` gets the failure's text, or none once written.
  static void Salva(QWidget* finestra, std::shared_ptr<VelPosta> posta, int32_t id, const VelAllegato& a,
                    std::function<void(std::optional<std::string>)> esito);
  static void ScegliCartella(QWidget* finestra, const std::string& titolo, VelAmbienteLettore::Percorso fatto);
  static void ScegliFile(QWidget* finestra, const std::string& titolo, const std::string& nome,
                         const std::string& filtro, VelAmbienteLettore::Percorso fatto);
  static std::string Motivo(const std::exception_ptr& e);
  // Takes a widget out of the window at once and deletes it once the current event is done (it may
  // be the sender of the click being handled).
  static void Togli(QWidget* w);
};
