#pragma once
// The compose window's rules without the toolkit: the last piece of an address list and what stays
// before it, the content fingerprint that decides the close prompt, the window title, the group list
// of a newsgroup post, the Send-later times, placing a template in the body, the text a body gives
// as a new template, and which attachments get a thumbnail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct VelComposizioneRegole {
  // The text after the last ',' or ';' (all of it without one), trimmed of white space.
  static std::string UltimoPezzo(std::string_view testo);
  // The text up to and including the last ',' or ';', white space at its end trimmed, and one
  // blank; empty when there is no delimiter.
  static std::string Prima(std::string_view testo);
  // The text a picked suggestion leaves in the box: the earlier addresses, the suggestion, ", ".
  static std::string ConSuggerimento(std::string_view testo, std::string_view suggerimento);
  // Whether the last piece asks for suggestions (not empty, no '<').
  static bool ChiedeSuggerimenti(std::string_view testo);

  // The fields the fingerprint is made of (the sender and the toggles are not among them).
  struct Contenuto {
    std::string A, Cc, Ccn, Oggetto, Testo;
    size_t File = 0;
    size_t DaMessaggio = 0;
  };
  // The seven parts joined by U+0001.
  static std::string Impronta(const Contenuto& c);

  // The subject when it has more than white space, else the "new message" text; then " · Velastro".
  static std::string Titolo(std::string_view oggetto, std::string_view nuovoMessaggio);
  // The group list of a post as stored: every blank removed.
  static std::string Gruppi(std::string_view testo);

  // One entry of the Send-later menu: its translation key, its Italian text (with "{0:HH:mm}" where
  // the time goes) and its local time; the last entry carries none (the picker asks).
  struct VocePiuTardi {
    std::string Chiave;
    std::string Italiano;
    std::optional<int64_t> Quando;  // local ticks
    bool Divisore = false;          // a divider before the entry
  };
  // The entries at local time `adesso`: in an hour, tomorrow at 08:00, next Monday at 08:00 (left
  // out when that is tomorrow; a week ahead on a Monday), then the picker.
  static std::vector<VocePiuTardi> VociPiuTardi(int64_t adesso);
  // Tomorrow at 08:00 (local ticks): the picker's first value.
  static int64_t DomaniAlleOtto(int64_t adesso);
  // Whether a chosen time may be scheduled: strictly more than 60 seconds ahead.
  static bool OraValida(int64_t quando, int64_t adesso);

  // The body with `inserito` in place of the selection [inizio, fine) (ordered and kept within the
  // text, in UTF-16 units as the box counts), and the caret just after it.
  struct Inserimento {
    std::u16string Testo;
    size_t Cursore = 0;
  };
  static Inserimento Inserisci(std::u16string_view testo, int64_t inizio, int64_t fine, std::u16string_view inserito);
  // The text a body gives as a template: the selection when there is one, else the body cut before
  // the signature delimiter line; line breaks trimmed at both ends. None when only white space is left.
  static std::optional<std::u16string> TestoModello(std::u16string_view testo, int64_t inizio, int64_t fine);

  // The body as the editor shows it: on the lines a reply or a forward writes (the attribution line
  // just above a quote, the forwarded message's header lines, quoted or not), the date, the name,
  // each address and the subject are isolated, so that they read whole in a line of either
  // direction. The marks are only for the editor: `CorpoVero` takes them away again.
  static std::string CorpoMostrato(std::string_view testo);
  // The editor's text as it is saved and sent: without the isolation marks U+2068 and U+2069.
  static std::string CorpoVero(std::string_view testo);

  // Attachments that get a thumbnail, by the lower-case extension of the name.
  static bool Immagine(std::string_view nome);
  static bool Pdf(std::string_view nome);
};
