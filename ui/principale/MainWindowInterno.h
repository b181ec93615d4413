#pragma once
// Small pieces shared by the main window's source files.

#include <QEvent>
#include <QObject>
#include <QWidget>

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/posta/VelPosta.h"
#include "foundation/app/WTranslate.h"
#include "ui/principale/MainWindow.h"

// An event filter that hands each event to a function; true from it stops the event.
class VelFiltroElenco final : public QObject {
 public:
  VelFiltroElenco(QObject* padre, std::function<bool(QEvent*)> f) : QObject(padre), f_(std::move(f)) {}
  bool eventFilter(QObject*, QEvent* e) override { return f_(e); }

 private:
  std::function<bool(QEvent*)> f_;
};

// Runs `azione` on a left press of the widget (tab headers, sortable column headers).
void VelPremi(QWidget* w, std::function<void()> azione);

// The last progress value from the engine (written on its threads, read on the interface thread).
struct MainWindow::UltimoAvanzamento {
  std::mutex m;
  std::optional<VelAvanzamento> valore;
};

// `formato` with each "{n}" replaced by the n-th argument.
inline std::string VelFormato(std::string formato, const std::vector<std::string>& argomenti) {
  for (size_t n = 0; n < argomenti.size(); ++n) {
    const std::string numero = std::to_string(n);  // named: GCC 12 misreads `"{" + std::string&&` (bug 105651)
    const std::string segno = "{" + numero + "}";
    for (size_t p = formato.find(segno); p != std::string::npos; p = formato.find(segno, p + argomenti[n].size()))
      formato.replace(p, segno.size(), argomenti[n]);
  }
  return formato;
}

// The message of a failure, or "errore sconosciuto".
inline std::string VelMessaggioDi(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "errore sconosciuto";
}

// A translated text as a QString.
inline QString VelTq(std::string_view chiave, std::string_view italiano) {
  return QString::fromStdString(WTranslate::T(chiave, italiano));
}
