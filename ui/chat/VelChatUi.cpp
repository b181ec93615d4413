/*
 * Turns templates, exceptions and outside text into what the chat windows show, and builds the
 * foot that closes them. The text helpers keep no state and return new strings, working on UTF-8
 * bytes without decoding whole characters.
 */
#include "ui/chat/VelChatUi.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>

#include <vector>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WErrore.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"

std::string VelChatUi::Mostrabile(std::string_view testo) {
  static constexpr std::string_view kSostituto = "\xEF\xBF\xBD";  // U+FFFD
  std::string r;
  r.reserve(testo.size());
  for (size_t i = 0; i < testo.size(); ++i) {
    const auto c = static_cast<unsigned char>(testo[i]);
    // Gives 0 past the end, so a sequence cut short matches none of the ranges below and is copied
    // as it is: a final E2 80 goes through unchanged.
    const auto poi = [&](size_t k) { return i + k < testo.size() ? static_cast<unsigned char>(testo[i + k]) : 0u; };
    if (c == '\t') {
      r.push_back(' ');
    } else if (c < 0x20 || c == 0x7F) {
      r += kSostituto;
    } else if (c == 0xC2 && poi(1) >= 0x80 && poi(1) <= 0x9F) {
      r += kSostituto;
      ++i;
    } else if (c == 0xE2 && ((poi(1) == 0x80 && poi(2) >= 0xAA && poi(2) <= 0xAE) ||
                             (poi(1) == 0x81 && poi(2) >= 0xA6 && poi(2) <= 0xA9))) {
      // Skips two bytes here and the third through the loop: E2 80 AE (U+202E) adds nothing to the
      // result.
      i += 2;
    } else {
      r.push_back(static_cast<char>(c));
    }
  }
  return r;
}

std::string VelChatUi::Formato(std::string_view formato, std::initializer_list<std::string_view> valori) {
  const std::vector<std::string_view> v(valori);
  std::string out;
  out.reserve(formato.size());
  for (size_t i = 0; i < formato.size(); ++i) {
    if (formato[i] == '{') {
      const size_t fine = formato.find('}', i);
      // One or two digits fit between the braces: "{12}" gives fine - i = 3, while "{}" and
      // "{123}" stay as written. So does a number with no value, such as "{2}" with two values.
      if (fine != std::string_view::npos && fine > i + 1 && fine - i <= 3) {
        size_t n = 0;
        bool numero = true;
        for (size_t k = i + 1; k < fine; ++k) {
          if (formato[k] < '0' || formato[k] > '9') numero = false;
          n = n * 10 + static_cast<size_t>(formato[k] - '0');
        }
        if (numero && n < v.size()) {
          out += v[n];
          i = fine;
          continue;
        }
      }
    }
    out += formato[i];
  }
  return out;
}

std::string VelChatUi::TestoErrore(std::exception_ptr e) {
  try {
    // rethrow_exception needs a non-null pointer; a null one ends at the last return.
    if (e) std::rethrow_exception(e);
  } catch (const WErrore& x) {
    return x.Messaggio();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "errore sconosciuto";
}

bool VelChatUi::Annullato(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const WErrore& x) {
    return x.Tipo() == WTipoErrore::Annullato;
  } catch (...) {
  }
  return false;
}

QWidget* VelChatUi::PiedeChiudi(QWidget* finestra) {
  auto* piede = new QWidget;
  auto* h = new QHBoxLayout(piede);
  h->setContentsMargins(16, 10, 16, 12);
  h->addStretch(1);
  auto* chiudi = new QPushButton(VelQ(WTranslate::T("Chiudi", "Chiudi")));
  chiudi->setObjectName("velChiudi");
  chiudi->setStyleSheet(QStringLiteral("QPushButton{padding:5px 12px;}"));
  // A weak pointer, so a click handled once `finestra` is gone does nothing.
  QPointer<QWidget> f(finestra);
  WAva::OnClick(chiudi, [f] {
    if (f) f->close();
  });
  h->addWidget(chiudi);
  return piede;
}
