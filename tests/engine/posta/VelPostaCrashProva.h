#pragma once
// Shared by the engine's killed-process tests: messages laid into a Dovecot test user's Maildir
// folder, as the server keeps them.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "mail/archive/WMailTable.h"
#include "mail/model/WMailFlags.h"
#include "mail/store/WMailStore.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace velpostacrashprova {

// What the server holds of one message: the bytes of its Maildir file and its flags.
struct SulServerCrash {
  std::string Byte;
  WMailFlags Flag = WMailFlags::Nessuno;
};

// Messages da..da+quanti-1 of a folder as Maildir files of the test user, by Message-ID in `server`.
// One in four is new and unflagged; the others carry seen, flagged and answered marks in the
// file name, as Dovecot keeps them.
inline void SeminaCrash(const velpeer::DovecotProva& d, const std::string& cartella, int da, int quanti,
                        std::map<std::string, SulServerCrash>& server) {
  passwd* nobody = getpwnam("nobody");
  const auto utente = d.Cartella() / "mail" / velpeer::DovecotProva::kUtente;
  auto base = cartella == "INBOX" ? utente : utente / ("." + cartella);
  for (const auto& dir : {utente, base, base / "cur", base / "new", base / "tmp"}) {
    std::filesystem::create_directories(dir);
    (void)!chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid);
  }
  struct Segni {
    const char* suffisso;
    WMailFlags flag;
  };
  const Segni segni[] = {{"", WMailFlags::Nessuno},
                         {":2,S", WMailFlags::Letto},
                         {":2,FS", WMailFlags::Contrassegnato | WMailFlags::Letto},
                         {":2,R", WMailFlags::Risposto}};
  for (int i = da; i < da + quanti; ++i) {
    const std::string id = cartella + "-" + std::to_string(i) + "@crash.test";
    const std::string t = "From: m@prova.test\r\nSubject: " + cartella + " " + std::to_string(i) + "\r\nMessage-ID: <" +
                          id + ">\r\n\r\n" + std::string(2000, 'c') + " " + std::to_string(i) + "\r\n";
    const Segni& s = segni[i % 4];
    const std::string nome = "1797600000.M" + std::to_string(i) + "P" + std::to_string(getpid()) + ".crash";
    auto p = *s.suffisso ? base / "cur" / (nome + s.suffisso) : base / "new" / nome;
    std::ofstream f(p, std::ios::binary);
    f << t;
    f.close();
    (void)!chown(p.c_str(), nobody->pw_uid, nobody->pw_gid);
    server[id] = {t, s.flag};
  }
}

// Runs the test `filtro` of this program in a child (a pass of its own, told where by `ambiente`), its
// output in `registro`; kills the child's process group after `uccidiDopo` when given. Returns the
// wait status (nothing when killed).
inline std::optional<int> FiglioCrash(const std::string& filtro, std::map<std::string, std::string> ambiente,
                                      const std::filesystem::path& registro,
                                      std::optional<std::chrono::milliseconds> uccidiDopo) {
  velpeer::Processo p({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + filtro},
                      std::move(ambiente), registro);
  if (uccidiDopo) {
    auto fine = p.Attendi(*uccidiDopo);
    if (fine) return fine;
    ::kill(-p.Pid(), SIGKILL);
    p.Attendi(std::chrono::seconds(30));
    return std::nullopt;
  }
  return p.Attendi(std::chrono::minutes(5));
}

// The kill rounds: a whole pass in a child first (its length spreads the kill points), then `volte`
// rounds of `poi` new messages (`aggiungi`), a child pass (`figlio(kill point)`, its exit status or
// nothing when killed) killed at a random point of a pass, and `riavvia(round)`, the restart in this
// process with its checks. `uccisi` counts the children killed before they ended. A first pass that
// fails, or a check of `riavvia` that fails fatally, ends the rounds.
template <class Aggiungi, class Figlio, class Riavvia>
void UccisioniACaso(int volte, std::mt19937& caso, int primi, int poi, Aggiungi aggiungi, Figlio figlio,
                    const std::filesystem::path& registro, Riavvia riavvia, int& uccisi) {
  aggiungi(primi);
  const auto t0 = std::chrono::steady_clock::now();
  const std::optional<int> esito = figlio(std::optional<std::chrono::milliseconds>());
  ASSERT_TRUE(esito && WIFEXITED(*esito) && WEXITSTATUS(*esito) == 0) << veltest::LeggiFile(registro);
  auto durata = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  for (int i = 0; i < volte; ++i) {
    aggiungi(poi);
    std::uniform_int_distribution<int64_t> punto(0, durata.count());
    const auto inizio = std::chrono::steady_clock::now();
    if (!figlio(std::optional<std::chrono::milliseconds>(punto(caso))))
      ++uccisi;
    else
      // A pass that ended before its kill point gives the length of a pass now: a machine whose load
      // changed since the first pass keeps most kill points inside a pass.
      durata = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inizio);
    riavvia(i);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A folder of the store beside the messages the server was given: "" when each is there once with
// the server's bytes, else which were stored twice, which are missing and how many differ.
inline std::string ConfrontaCartella(WMailStore& store, const std::string& cartella,
                                     const std::map<std::string, SulServerCrash>& dati) {
  std::multiset<std::string> locali;
  int diversi = 0;
  for (const auto& r : store.Tabella().Tutti()) {
    if (r.Cartella != cartella) continue;
    locali.insert(r.MessageId);
    const auto it = dati.find(r.MessageId);
    if (it == dati.end() || store.Leggi(r.Id) != it->second.Byte) ++diversi;
  }
  std::string doppi, mancanti;
  for (const auto& [id, m] : dati) {
    const size_t n = locali.count(id);
    if (n > 1) doppi += " " + id;
    if (n == 0) mancanti += " " + id;
  }
  if (locali.size() == dati.size() && doppi.empty() && mancanti.empty() && diversi == 0) return {};
  return std::to_string(locali.size()) + " stored of " + std::to_string(dati.size()) + "; stored twice:" + doppi +
         "; missing:" + mancanti + "; " + std::to_string(diversi) + " differ from the server's";
}

}  // namespace velpostacrashprova
