#pragma once
// Small pieces the chat and news windows share: place holders filled in, the text of a failed job,
// the foot with the close button.

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

class QWidget;

struct VelChatUi {
  // `formato` with "{0}", "{1}", … replaced by the values in order; a value is never read again as
  // a place holder.
  static std::string Formato(std::string_view formato, std::initializer_list<std::string_view> valori);
  // The user's text of a failure: the project's message, else the failure's own text.
  static std::string TestoErrore(std::exception_ptr e);
  // A name or a one-line summary that came from a server or another person, as a list or a bubble
  // shows it: the explicit direction marks that reorder what follows them (U+202A to U+202E,
  // U+2066 to U+2069) are left out, so a name cannot show itself backwards or as another name; a
  // tab becomes a space and any other control character (C0, DEL, C1) U+FFFD, so two names that
  // differ only by an invisible byte do not look the same. Stored and sent data keep the bytes.
  static std::string Mostrabile(std::string_view testo);
  // Whether the failure is a cancellation.
  static bool Annullato(std::exception_ptr e);
  // The window's foot: the button "Chiudi" at the trailing edge, which closes `finestra`.
  static QWidget* PiedeChiudi(QWidget* finestra);
};
