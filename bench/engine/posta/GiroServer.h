#pragma once
// What bench_engine_posta_giro and bench_engine_posta_finestra share: the account they pull (a
// Dovecot on loopback with implicit TLS and the test CA, its folders laid down as Maildir files and
// indexed by Dovecot before any figure is taken) and mbsync copying the same account in the same
// run, measured as one watched command.

#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/engine/posta/GiroPasso.h"
#include "bench/support/Comandi.h"
#include "mail/protocols/imap/WImapClient.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Dovecot.h"

namespace velgiro {

using Orologio = std::chrono::steady_clock;
inline double Secondi(Orologio::time_point t0) { return std::chrono::duration<double>(Orologio::now() - t0).count(); }

inline std::string NomeCartella(int f) { return f == 0 ? "INBOX" : "Cartella" + std::to_string(f); }

inline void Semina(const velpeer::DovecotProva& d, int quanti, int cartelle) {
  passwd* nobody = getpwnam("nobody");
  const auto utente = d.Cartella() / "mail" / velpeer::DovecotProva::kUtente;
  const std::string riga = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\r\n";
  for (int f = 0; f < cartelle; ++f) {
    const auto base = f == 0 ? utente : utente / ("." + NomeCartella(f));
    for (const auto& dir : {utente, base, base / "cur", base / "new", base / "tmp"}) {
      std::filesystem::create_directories(dir);
      (void)!chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid);
    }
  }
  for (int i = 0; i < quanti; ++i) {
    const int f = i % cartelle;
    const auto base = f == 0 ? utente : utente / ("." + NomeCartella(f));
    std::string t = "From: Persona " + std::to_string(i % 300) + " <p" + std::to_string(i % 300) +
                    "@esempio.org>\r\nTo: utente@esempio.org\r\nSubject: messaggio numero " + std::to_string(i) +
                    "\r\nDate: Thu, 17 Dec 2026 10:00:00 +0100\r\nMessage-ID: <b" + std::to_string(i) +
                    "@esempio.org>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nparola" + std::to_string(i) +
                    "\r\n";
    static const size_t minimo = std::getenv("VELASTRO_BENCH_KB") ? std::strtoul(std::getenv("VELASTRO_BENCH_KB"), nullptr, 10) * 1000 : 2000;
    const size_t dimensione = minimo + static_cast<size_t>((i * 7919) % 4000);
    while (t.size() + riga.size() <= dimensione) t += riga;
    auto p = base / "cur" / ("1797700000.M" + std::to_string(i) + "P1.bench,S=" + std::to_string(t.size()) + ":2,S");
    std::ofstream o(p, std::ios::binary);
    o << t;
    o.close();
    (void)!chown(p.c_str(), nobody->pw_uid, nobody->pw_gid);
  }
}

// A command's wall time in seconds (-1 when it failed) and its peak resident memory in KiB, its
// output thrown away; with VELASTRO_BENCH_MAPPE set, what its resident memory was made of.
inline std::pair<double, long> TempoEPiccoOsservato(const std::string& chi, const std::vector<std::string>& argv) {
  const auto t0 = Orologio::now();
  const pid_t pid = velbench::AvviaMuto(argv);
  int st = 0;
  rusage uso{};
  {
    Composizione composizione(chi, pid);
    // Waits without reaping, so the sampler reads the process until it has ended.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  wait4(pid, &st, 0, &uso);
  const double t = Secondi(t0);
  return {WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t : -1, uso.ru_maxrss};
}

// Dovecot builds its indexes and the page cache warms up: not part of any figure.
inline void Riscalda(const velpeer::DovecotProva& d, int cartelle) {
  WImapClient c;
  c.ConnettiAsync("localhost", d.PortaTls(), WImapSicurezza::Tls, {});
  c.LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
  for (int f = 0; f < cartelle; ++f) {
    c.SelezionaAsync(NomeCartella(f), true, {});
    c.StatoMessaggiAsync("1:*", {});
    c.ComandoAsync({}, {std::string("FETCH"), std::string("1:*"), std::string("(RFC822.SIZE)")});
  }
}

inline std::pair<double, long> Mbsync(const velpeer::DovecotProva& d, const std::filesystem::path& dir) {
  auto conf = dir / "mbsyncrc";
  std::filesystem::create_directories(dir / "maildir");
  std::ofstream f(conf);
  f << "IMAPAccount prova\nHost localhost\nPort " << d.PortaTls() << "\nUser " << velpeer::DovecotProva::kUtente
    << "\nPass \"" << velpeer::DovecotProva::kPassword << "\"\nSSLType IMAPS\nCertificateFile "
    << velpeer::CaProva::Condivisa().Ca.string() << "\n\nIMAPStore remoto\nAccount prova\n\n"
    << "MaildirStore locale\nPath " << (dir / "maildir").string() << "/\nInbox " << (dir / "maildir" / "INBOX").string()
    << "\nSubFolders Verbatim\n\nChannel canale\nFar :remoto:\nNear :locale:\nPatterns *\nCreate Near\nSync Pull\n"
    << "SyncState *\n";
  f.close();
  return TempoEPiccoOsservato("mbsync", {"/usr/bin/mbsync", "-c", conf.string(), "-q", "canale"});
}

inline size_t FileMaildir(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && (e.path().parent_path().filename() == "cur" || e.path().parent_path().filename() == "new"))
      ++n;
  return n;
}

}  // namespace velgiro
