// Screenshots of the chat tab (over a few chat mails), the four chat account windows, the newsgroup
// servers window and the assistant's send confirmation, written into a folder. Used to look at
// them in light, dark and Arabic right to left, under Xvfb or offscreen:
//   vel_foto_chat <folder> <theme 1|2> [language]

#include <QLineEdit>

#include <filesystem>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelPaths.h"
#include "groupware/chat/VelIrc.h"
#include "groupware/chat/VelMatrix.h"
#include "groupware/chat/VelTeams.h"
#include "groupware/chat/VelXmpp.h"
#include "mail/store/WMailStore.h"
#include "tests/ui/support/VelGalleriaUi.h"
#include "ui/chat/ChatAccountWindows.h"
#include "ui/chat/ChatVista.h"
#include "ui/chat/McpConfermaWindow.h"
#include "ui/chat/NewsWindow.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  VelGalleriaUi g(argc, argv, "vel_foto_chat", {.Assesta = VelGalleriaUi::Per(400), .Profilo = true});
  // Exit code 2 when the gallery did not come up; nothing below may use g before this check.
  if (!g) return 2;
  const fs::path& base = g.Base();

  // Declared before the mail engine and the chat engines that receive it, so it is destroyed after
  // them.
  VelGalleriaSegretiVuoti segreti;
  VelPosta posta(fs::path(VelPaths::CartellaConfig()) / "accounts.json", base / "posta", segreti);
  VelAccount a;
  a.Indirizzo = "io@esempio.test";
  a.Nome = "Anna Rossi";
  a.ServerImap = "imap.esempio.test";
  a.Utente = a.Indirizzo;
  posta.Salva(a, "pw");
  // Each row is sender, recipient, date and text, in the order the loop below joins them into a
  // message.
  const char* righe[][4] = {
      {"Bruno <bruno@esempio.test>", "io@esempio.test", "Sun, 03 May 2026 09:00:00 +0000", "Ci vediamo domani?"},
      {"Anna Rossi <io@esempio.test>", "bruno@esempio.test", "Sun, 03 May 2026 09:05:00 +0000", "Sì, alle dieci."},
      {"Bruno <bruno@esempio.test>", "io@esempio.test", "Mon, 04 May 2026 08:00:00 +0000", "Perfetto, a dopo!"},
  };
  // Kept outside the loop so that each message gets its own Message-ID, foto1 to foto3.
  int n = 0;
  for (const auto& r : righe)
    (void)posta.Archivio().Salva("io@esempio.test", {std::string(r[0]).find("Anna") == 0 ? "Sent" : "INBOX"},
                                 std::string("From: ") + r[0] + "\r\nTo: " + r[1] + "\r\nDate: " + r[2] +
                                     "\r\nSubject: chat\r\nChat-Version: 1.0\r\nMessage-ID: <foto" +
                                     std::to_string(++n) + "@esempio.test>\r\n\r\n" + r[3] + "\r\n",
                                 0, WMailFlags::Letto, false);
  VelWorker worker(2);
  // The four chat engines share the secrets but keep separate folders under the base. No account
  // is set up for them here, so their windows show what they look like without one.
  auto irc = std::make_shared<VelIrc>(base / "irc", segreti);
  auto xmpp = std::make_shared<VelXmpp>(base / "xmpp", segreti);
  auto matrix = std::make_shared<VelMatrix>(base / "matrix", segreti);
  auto teams = std::make_shared<VelTeams>(base / "teams", segreti, std::nullopt);
  // This draft is never saved in the engine; it only fills the confirmation window at the end of
  // the list.
  VelBozza bozza;
  bozza.A = "\"Bruno\" <bruno@esempio.test>";
  bozza.Cc = "carla@esempio.test";
  bozza.Oggetto = "Riunione di lunedì";
  bozza.Testo = "Ciao Bruno,\nconfermo la riunione di lunedì alle dieci.\n\nAnna";
  // The account windows open themselves and live until the end.
  auto mostra = [](QWidget* w) {
    // Returns the window as a plain QWidget, so the four entries that use it can share one form.
    w->show();
    return w;
  };
  // Each entry pairs a name with a function that builds its widget when called. The functions
  // capture the locals by reference, so they must run before main returns. Their order matters, as
  // the irc entry closes what the gallery opened before it.
  g.Mostra({
      {"chat-vista",
       [&] {
         auto* v = g.Apri([&] {
           auto* x = new ChatVista({&posta, &worker, {}, {}, {}});
           x->resize(1000, 640);
           return x;
         });
         // The view needs time to load its conversations; without the wait Chat() could still be
         // empty and none would be selected.
         VelGalleriaUi::Aspetta(800);
         // Picks the first conversation so the picture shows its messages too; front() on an empty
         // list would be undefined.
         if (!v->Chat().empty()) v->Scegli(v->Chat().front().Chiave);
         return v;
       }},
      {"irc",
       [&] {
         // The account windows do not go through g.Apri, so the chat view is closed by hand before
         // the first of them.
         g.Chiudi();
         return mostra(IrcWindow::Apri(nullptr, {irc, &worker, [] { return std::string("Anna Rossi"); }}));
       }},
      {"xmpp", [&] { return mostra(XmppWindow::Apri(nullptr, {xmpp, &worker})); }},
      {"matrix", [&] { return mostra(MatrixWindow::Apri(nullptr, {matrix, &worker})); }},
      {"teams", [&] { return mostra(TeamsWindow::Apri(nullptr, {teams, &worker})); }},
      {"news", [&] { return g.Apri([&] { return new NewsWindow({[&] { return &posta; }, &worker, {}}); }); }},
      {"conferma-ai",
       [&] { return g.Apri([&] { return new McpConfermaWindow(bozza, "io@esempio.test", "Assistente"); }); }},
  });
  // Also closes the account windows, which stayed open until now. The wait that follows lets the
  // closing finish while the engines and the worker they were given still exist.
  for (QWidget* w : QApplication::topLevelWidgets()) w->close();
  VelGalleriaUi::Aspetta(200);
  return 0;
}
