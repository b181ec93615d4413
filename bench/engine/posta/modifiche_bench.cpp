// Mailbox changes on a large folder and their replay against a Dovecot started on loopback:
//   1. 10,000 messages (a number after "modifiche" changes it) of an INBOX mirrored from Dovecot
//      are marked read: archive records plus one queued action each;
//   2. the same messages are moved into another folder of the account (archive and actions);
//   3. the queued actions are replayed on the server (one connection);
//   beside them, the same two changes made by one bare IMAP session (UID STORE and UID MOVE over
//   the whole set), the least the server itself needs.
// "albero [n] [cartelle]": the folder tree and one folder's rows on an archive of n messages
// (default 100,000) spread over `cartelle` folders (default 200).
// Usage: bench_engine_posta_modifiche [modifiche [n] | albero [n] [cartelle]]. Prints its figures.

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/Misure.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"
#include "tests/peers/Dovecot.h"
#include "tests/support/VelTest.h"

namespace {

const std::string kIo = "utente@esempio.test";

// Messages laid down as Maildir files directly: seeding through IMAP would dominate the run.
void Semina(const velpeer::DovecotProva& d, const std::string& cartella, int quanti) {
  passwd* nobody = getpwnam("nobody");
  auto base = d.Cartella() / "mail" / velpeer::DovecotProva::kUtente;
  if (cartella != "INBOX") base /= "." + cartella;
  for (const char* sub : {"", "cur", "new", "tmp"}) {
    std::filesystem::create_directories(base / sub);
    (void)!chown((base / sub).c_str(), nobody->pw_uid, nobody->pw_gid);
  }
  for (int i = 0; i < quanti; ++i) {
    auto p = base / "cur" / ("1700000000.M" + std::to_string(i) + "P1.bench:2,");
    std::ofstream f(p, std::ios::binary);
    f << "From: Mittente <a@example.org>\r\nTo: b@example.org\r\nSubject: messaggio " << i
      << "\r\nDate: Thu, 17 Dec 2026 10:00:00 +0100\r\nMessage-ID: <m" << i << "@example.org>\r\n\r\nparola" << i
      << "\r\n";
    f.close();
    (void)!chown(p.c_str(), nobody->pw_uid, nobody->pw_gid);
  }
}

std::unique_ptr<WImapClient> Client(const velpeer::DovecotProva& d) {
  auto c = std::make_unique<WImapClient>();
  c->ConnettiAsync("127.0.0.1", d.Porta(), WImapSicurezza::Nessuna, {});
  c->LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
  return c;
}

void Sincronizza(const velpeer::DovecotProva& d, WMailStore& store) {
  auto c = Client(d);
  WImapSync s(*c, store, kIo);
  for (const auto& f : c->ElencaAsync({})) {
    auto piano = s.PreparaCartellaAsync(f, {});
    for (const auto& l : piano.Lotti) s.ScaricaLottoAsync(piano, l, {});
    (void)s.ConcludiCartellaAsync(piano, {});
  }
  c->LogoutAsync({});
}

// A profile with one IMAP account on 127.0.0.1 at `porta`, signing in as the Dovecot test user.
struct Profilo {
  veltest::CartellaTemporanea cartella;
  velbench::SegretiMemoria segreti;
  VelPosta posta{cartella.Percorso() / "accounts.json", cartella.Percorso() / "posta", segreti};
  explicit Profilo(int porta) {
    VelAccount a;
    a.Indirizzo = kIo;
    a.ServerImap = "127.0.0.1";
    a.PortaImap = porta;
    a.Sicurezza = WImapSicurezza::Nessuna;
    a.Utente = velpeer::DovecotProva::kUtente;
    posta.Salva(a, velpeer::DovecotProva::kPassword);
  }
};

int Modifiche(int n) {
  velpeer::DovecotProva::Opzioni o;
  o.SenzaTls = true;
  velpeer::DovecotProva d(o);
  Semina(d, "INBOX", n);
  {
    auto c = Client(d);
    (void)c->CreaCartellaAsync("Archivio", {});
    (void)c->SelezionaAsync("INBOX", true, {});
    (void)c->StatoMessaggiAsync("1:*", {});
  }
  Profilo pr(d.Porta());
  VelPosta& posta = pr.posta;
  Sincronizza(d, posta.Archivio());
  std::vector<int32_t> ids;
  const std::string radice = WFolderName::ToFs(kIo);
  for (const auto& r : posta.Archivio().Tabella().Tutti())
    if (r.Cartella == radice + "/INBOX") ids.push_back(r.Id);
  std::printf("%zu messages in INBOX, peak %ld MiB before the changes\n", ids.size(), velbench::PiccoMiB());

  double t0 = velbench::Adesso(), c0 = velbench::CpuSecondi();
  posta.CambiaFlag(ids, WMailFlags::Letto, true, "letta|{0} lette");
  std::printf("mark read:   %.2f s (cpu %.2f s), %zu actions queued, peak %ld MiB\n", velbench::Adesso() - t0,
              velbench::CpuSecondi() - c0, posta.Archivio().Azioni().Tutte().size(), velbench::PiccoMiB());
  t0 = velbench::Adesso();
  c0 = velbench::CpuSecondi();
  const int32_t spostati = posta.Sposta(ids, radice + "/Archivio");
  std::printf("move:        %.2f s (cpu %.2f s), %d moved, %zu actions queued, peak %ld MiB\n", velbench::Adesso() - t0,
              velbench::CpuSecondi() - c0, spostati, posta.Archivio().Azioni().Tutte().size(), velbench::PiccoMiB());
  t0 = velbench::Adesso();
  c0 = velbench::CpuSecondi();
  posta.InviaAzioniAsync({});
  std::printf("replay:      %.2f s (cpu %.2f s), %zu actions left, peak %ld MiB\n", velbench::Adesso() - t0,
              velbench::CpuSecondi() - c0, posta.Archivio().Azioni().Tutte().size(), velbench::PiccoMiB());
  size_t conUid = 0;
  for (int32_t id : ids)
    if (auto r = posta.Archivio().Tabella().Trova(id); r && r->Uid != 0) ++conUid;
  std::printf("             %zu of the moved copies got their server UID back\n", conUid);

  // The bare session: the same two changes back on the server, each one command over the set.
  auto c = Client(d);
  (void)c->SelezionaAsync("Archivio", false, {});
  auto uid = c->CercaUidAsync("ALL", {});
  t0 = velbench::Adesso();
  c->ImpostaFlagAsync(uid, WMailFlags::Letto, false, {});
  (void)c->SpostaAsync(uid, "INBOX", {});
  std::printf("bare IMAP:   %.2f s for UID STORE and UID MOVE of %zu messages\n", velbench::Adesso() - t0, uid.size());
  c->LogoutAsync({});
  return 0;
}

int Albero(int n, int cartelle) {
  Profilo pr(0);
  VelPosta& posta = pr.posta;
  const std::string messaggio = "From: Anna <anna@example.org>\r\nTo: b@example.org, c@example.org\r\nSubject: prova\r\n"
                                "Date: Thu, 17 Dec 2026 10:00:00 +0100\r\n\r\ncorpo\r\n";
  double t0 = velbench::Adesso();
  std::vector<WMailDaSalvare> lotto;
  for (int f = 0; f < cartelle; ++f) {
    const int quanti = n / cartelle + (f < n % cartelle ? 1 : 0);
    lotto.assign(static_cast<size_t>(quanti), WMailDaSalvare{messaggio, 1, f % 2 ? WMailFlags::Letto : WMailFlags::Nessuno, {}});
    std::vector<std::string> livelli = {"Cartella " + std::to_string(f / 20), "Sotto " + std::to_string(f)};
    (void)posta.Archivio().SalvaLotto(kIo, livelli, lotto, false);
  }
  std::printf("archive of %zu messages in %d folders written in %.1f s\n", posta.Archivio().Tabella().Tutti().size(),
              cartelle, velbench::Adesso() - t0);
  const long prima = velbench::PiccoMiB();
  std::vector<VelCartellaVista> albero;
  const double freddo = velbench::Migliore(1, [&] { albero = posta.Cartelle(); });
  const double caldo = velbench::Migliore(5, [&] { albero = posta.Cartelle(); });
  size_t righe = 0;
  const std::string cartella = albero[0].Figli[0].Figli[0].Percorso;
  const double elenco = velbench::Migliore(5, [&] { righe = posta.Messaggi(cartella).size(); });
  std::printf("folder tree: %.1f ms first, %.1f ms again; rows of one folder (%zu): %.1f ms; peak %ld MiB (%ld before)\n",
              freddo * 1000, caldo * 1000, righe, elenco * 1000, velbench::PiccoMiB(), prima);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string modo = argc > 1 ? argv[1] : "modifiche";
  if (modo == "albero")
    return Albero(argc > 2 ? std::atoi(argv[2]) : 100000, argc > 3 ? std::atoi(argv[3]) : 200);
  return Modifiche(argc > 2 ? std::atoi(argv[2]) : 10000);
}
