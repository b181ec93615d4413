// Screenshots of the chat tab (over a few chat mails), the four chat account windows, the newsgroup
// servers window and the assistant's send confirmation, written into a folder. Used to look at
// them in light, dark and Arabic right to left, under Xvfb or offscreen:
//   vel_foto_chat <folder> <theme 1|2> [language]

#include <QApplication>
#include <QLineEdit>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/WTranslate.h"
#include "groupware/chat/VelIrc.h"
#include "groupware/chat/VelMatrix.h"
#include "groupware/chat/VelTeams.h"
#include "groupware/chat/VelXmpp.h"
#include "mail/store/WMailStore.h"
#include "ui/chat/ChatAccountWindows.h"
#include "ui/chat/ChatVista.h"
#include "ui/chat/McpConfermaWindow.h"
#include "ui/chat/NewsWindow.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"

namespace velfotochat {

namespace fs = std::filesystem;

class Segreti : public IVelSegreti {
 public:
  void Salva(const std::string&, const std::string&) override {}
  std::optional<std::string> Leggi(const std::string&) override { return std::nullopt; }
  void Elimina(const std::string&) override {}
};

void Aspetta(int ms) {
  const auto fine = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < fine) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

void Foto(QWidget* w, const QString& cartella, const char* nome) {
  w->show();
  Aspetta(400);
  w->grab().save(cartella + "/" + nome + ".png");
  std::printf("%s\n", nome);
}

}  // namespace velfotochat

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace velfotochat;
  if (argc < 3) {
    std::fprintf(stderr, "uso: vel_foto_chat <cartella> <tema 1|2> [lingua]\n");
    return 2;
  }
  const fs::path base = fs::temp_directory_path() / ("velastro-foto-chat-" + std::to_string(getpid()));
  fs::create_directories(base);
  setenv("VELASTRO_PROFILO", base.c_str(), 1);
  QApplication app(argc, argv);
  const std::string lingua = argc > 3 ? argv[3] : "it";
  WTranslate::Imposta(lingua, [](std::string_view c) { return VelLingua::File(c); });
  VelUi::ApplicaDirezione();
  VelTheme::Registra(&app);
  VelTheme::Applica(std::atoi(argv[2]));
  VelPosterUi::Installa();
  const QString cartella = QString::fromLocal8Bit(argv[1]);
  fs::create_directories(cartella.toStdString());

  Segreti segreti;
  VelPosta posta(fs::path(VelPaths::CartellaConfig()) / "accounts.json", base / "posta", segreti);
  VelAccount a;
  a.Indirizzo = "io@esempio.test";
  a.Nome = "Anna Rossi";
  a.ServerImap = "imap.esempio.test";
  a.Utente = a.Indirizzo;
  posta.Salva(a, "pw");
  const char* righe[][4] = {
      {"Bruno <bruno@esempio.test>", "io@esempio.test", "Sun, 03 May 2026 09:00:00 +0000", "Ci vediamo domani?"},
      {"Anna Rossi <io@esempio.test>", "bruno@esempio.test", "Sun, 03 May 2026 09:05:00 +0000", "Sì, alle dieci."},
      {"Bruno <bruno@esempio.test>", "io@esempio.test", "Mon, 04 May 2026 08:00:00 +0000", "Perfetto, a dopo!"},
  };
  int n = 0;
  for (const auto& r : righe)
    (void)posta.Archivio().Salva("io@esempio.test", {std::string(r[0]).find("Anna") == 0 ? "Sent" : "INBOX"},
                                 std::string("From: ") + r[0] + "\r\nTo: " + r[1] + "\r\nDate: " + r[2] +
                                     "\r\nSubject: chat\r\nChat-Version: 1.0\r\nMessage-ID: <foto" +
                                     std::to_string(++n) + "@esempio.test>\r\n\r\n" + r[3] + "\r\n",
                                 0, WMailFlags::Letto, false);
  VelWorker worker(2);
  {
    ChatVista v({&posta, &worker, {}, {}, {}});
    v.resize(1000, 640);
    v.show();
    Aspetta(800);
    if (!v.Chat().empty()) v.Scegli(v.Chat().front().Chiave);
    Foto(&v, cartella, "chat-vista");
  }
  auto irc = std::make_shared<VelIrc>(base / "irc", segreti);
  auto xmpp = std::make_shared<VelXmpp>(base / "xmpp", segreti);
  auto matrix = std::make_shared<VelMatrix>(base / "matrix", segreti);
  auto teams = std::make_shared<VelTeams>(base / "teams", segreti, std::nullopt);
  Foto(IrcWindow::Apri(nullptr, {irc, &worker, [] { return std::string("Anna Rossi"); }}), cartella, "irc");
  Foto(XmppWindow::Apri(nullptr, {xmpp, &worker}), cartella, "xmpp");
  Foto(MatrixWindow::Apri(nullptr, {matrix, &worker}), cartella, "matrix");
  Foto(TeamsWindow::Apri(nullptr, {teams, &worker}), cartella, "teams");
  {
    NewsWindow w({[&] { return &posta; }, &worker, {}});
    Foto(&w, cartella, "news");
  }
  {
    VelBozza b;
    b.A = "\"Bruno\" <bruno@esempio.test>";
    b.Cc = "carla@esempio.test";
    b.Oggetto = "Riunione di lunedì";
    b.Testo = "Ciao Bruno,\nconfermo la riunione di lunedì alle dieci.\n\nAnna";
    McpConfermaWindow w(b, "io@esempio.test", "Assistente");
    Foto(&w, cartella, "conferma-ai");
    w.close();
  }
  for (QWidget* w : QApplication::topLevelWidgets()) w->close();
  Aspetta(200);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
