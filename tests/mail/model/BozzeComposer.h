/*
 * Supplies six small mail drafts, each a name paired with a function that writes the draft into a
 * composer the caller owns. The table is built on the first call to Bozze() and later calls return
 * the same constant list. No entry sets a date, so a caller that needs reproducible output has to
 * supply one, for which DataProva() gives a fixed value.
 */
#pragma once
// The table of drafts shared by the composer's tests: each is checked against its golden message,
// read back by our parser, and read by the outside parsers.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/model/WMailComposer.h"

namespace bozze {

inline WDataOraOffset DataProva() {
  // 2024-03-05 14:07:09 +01:00
  return WDataOraOffset{WTempo::Ticks({2024, 3, 5, 14, 7, 9, 0}), 60};
}

// A literal passed here becomes a string_view by way of its terminating zero, so sample data with
// an embedded zero byte would be cut short at it.
inline std::vector<uint8_t> Byte(std::string_view s) { return {s.begin(), s.end()}; }

// riempi assigns only the fields its draft needs and clears nothing, so it wants a newly made
// composer: one reused after "relazionato.eml" would carry its attachments into the next draft.
struct Bozza {
  const char* nome;
  std::function<void(WMailComposer&)> riempi;
};

inline const std::vector<Bozza>& Bozze() {
  static const std::vector<Bozza> b = {
      {"semplice.eml",
       [](WMailComposer& c) {
         c.Da = {"Anna Rossi", "anna@esempio.it"};
         c.A = {{"", "bruno@esempio.it"}};
         c.Oggetto = "Ciao";
         c.Testo = "Riga uno\nRiga due";
         c.MessageId = "<id1@esempio.it>";
       }},
      {"qp.eml",
       [](WMailComposer& c) {
         c.Da = {"Rossi, Anna", "anna@esempio.it"};
         c.RispondiA = WMailAddress{"", "risposte@esempio.it"};
         c.A = {{"Zoë", "zoe@esempio.it"}, {" ", "luca@esempio.it"}};
         c.Cc = {{"O\"Neil \\ Co", "o@esempio.it"}};
         c.Oggetto = "Perché no";
         // Packs the awkward line cases together: a line starting with "From ", a lone CR, a line
         // starting with a dot, a space before a line break, and 77 characters where
         // quoted-printable allows 76.
         c.Testo = "From here\r.punto\r\nspazio \n" + std::string(77, 'x');
         c.MessageId = "<id2@esempio.it>";
       }},
      {"relazionato.eml",
       [](WMailComposer& c) {
         c.Da = {"", "anna@esempio.it"};
         c.A = {{"", "bruno@esempio.it"}};
         c.Oggetto = "Logo";
         c.Testo = "Vedi il logo.";
         c.Html = "<p>Vedi il <img src=\"cid:logo@x\"></p>";
         const WMailAllegatoUscita pdf{"relazione è.pdf", "application/pdf", Byte("%PDF-1.4 prova"), std::nullopt};
         // The same PDF stands on both sides of the logo, and only the logo has the id that the
         // HTML names as cid:logo@x.
         c.Allegati = {pdf, {"logo.png", "image/png", Byte("\x89PNG\r\n\x1a\n"), "logo@x"}, pdf};
         c.MessageId = "<id3@esempio.it>";
       }},
      {"calendario.eml",
       [](WMailComposer& c) {
         c.Da = {"Anna", "anna@esempio.it"};
         c.A = {{"", "bruno@esempio.it"}};
         c.Ccn = {{"", "carla@esempio.it"}};
         c.IncludiCcn = true;
         c.Newsgroups = "it.test";
         c.Oggetto = "Invito";
         c.Testo = "Ci vediamo.";
         c.ConCalendario = true;
         c.MetodoCalendario = "REQUEST";
         c.Calendario = "BEGIN:VCALENDAR\nMETHOD:REQUEST\nEND:VCALENDAR\n";
         c.MessageId = "id4@esempio.it";
         // Ids come here in mixed forms: bare, in angle brackets and padded with spaces. The
         // replied-to id also appears among the references.
         c.InRispostaA = " orig@esempio.it ";
         c.Riferimenti = {"a@x", "<orig@esempio.it>"};
         c.Intestazioni = {{"X-Priority", "3"}};
       }},
      {"lungo.eml",
       [](WMailComposer& c) {
         c.Da = {"", "anna@esempio.it"};
         c.A = {{"Alberto Bianchi", "alberto.bianchi@esempio.it"},
                {"Carla Verdi", "carla.verdi@esempio.it"},
                {"Dario", "dario@esempio.it"}};
         c.Oggetto = "Resoconto della riunione di marzo con tutti i partecipanti del gruppo di lavoro sulle nuove regole";
         c.Testo = "Testo.\r\n";
         c.MessageId = "<id5@esempio.it>";
         // Ninety characters without a space leave no place to fold the value.
         c.Intestazioni = {{"X-Lungo", std::string(90, 'a')}};
       }},
      {"allegati.eml",
       [](WMailComposer& c) {
         c.Da = {"", "anna@esempio.it"};
         c.A = {{"", "bruno@esempio.it"}};
         // These 71 characters include accents, and an encoded word holds at most 75 with its own
         // markup, so one is not enough.
         c.Oggetto = "Perché la riunione è spostata a giovedì prossimo alle quindici e trenta";
         c.Testo = "Ok";
         c.Allegati = {{"", "application/octet-stream", Byte("abc"), std::nullopt},
                       {"inoltro.eml", "Message/RFC822", Byte("Subject: x\r\n\r\ncorpo"), std::nullopt}};
         c.MessageId = "<id6@esempio.it>";
       }},
  };
  return b;
}

}  // namespace bozze
