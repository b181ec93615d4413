// A disk that fills while an account's mail comes down, or a folder nothing can be added to: the
// pass stops with the system's own words as the account's problem, the archive keeps what was
// stored, and once the fault is gone the next pass brings the rest, nothing twice and nothing lost.
// The full disk is a small file system of the test's own (a tmpfs it mounts), the folder an immutable
// directory; each is skipped where it cannot be made.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WErrore.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/pop3/WPop3Client.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"
#include "tests/engine/posta/VelPostaCrashProva.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/Peer.h"

namespace velpostadiscopieno_test {

// Fills the file system of `cartella` until a write is refused, then gives `libero` bytes back;
// gives the filler file.
std::filesystem::path Riempi(const std::filesystem::path& cartella, int64_t libero) {
  const auto p = cartella / "riempimento";
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  const std::string blocco(4096, 'x');
  for (size_t n = blocco.size(); n > 0;) {
    if (::write(fd, blocco.data(), n) < 0) {
      if (errno != ENOSPC) ADD_FAILURE() << std::strerror(errno);
      n /= 2;
    }
  }
  ::close(fd);
  std::filesystem::resize_file(p, std::max<int64_t>(0, static_cast<int64_t>(std::filesystem::file_size(p)) - libero));
  return p;
}

// Sets or clears the immutable attribute of a directory (nothing, not even root, then adds to it).
bool Immutabile(const std::filesystem::path& p, bool si) {
  const std::string comando = std::string("chattr ") + (si ? "+i" : "-i") + " '" + p.string() + "' 2>/dev/null";
  return std::system(comando.c_str()) == 0;
}

TEST(VelPostaDiscoPieno, UnDiscoPienoFermaIlGiroEIlSuccessivoCompletaSenzaDoppi) {
  VEL_RICHIEDI_PEER(velpeer::DovecotProva::ConPop3(), "dovecot (dovecot-pop3d)");
  struct Caso {
    const char* nome;
    VelProtocollo protocollo;
  };
  // The fault: the disk full but for `libero` bytes (none: the pass's first writes fail; some room:
  // the disk refuses a message file, the record table or the index at different points), or, with
  // -1, the account's INBOX directory made immutable (a folder nothing can be added to).
  std::vector<std::pair<Caso, int64_t>> casi;
  for (const Caso& caso : {Caso{"IMAP", VelProtocollo::Imap}, Caso{"POP3", VelProtocollo::Pop3}})
    for (const int64_t libero : {0, 12 * 1024, 48 * 1024, 192 * 1024, -1}) casi.emplace_back(caso, libero);
  for (const auto& [caso, libero] : casi) {
    SCOPED_TRACE(caso.nome + std::string(", room ") + std::to_string(libero));
    velpeer::DovecotProva dovecot(true);
    veltest::CartellaTemporanea tmp;
    const std::filesystem::path disco = tmp / "disco";
    std::filesystem::create_directories(disco);
    const bool pieno = libero >= 0;
    if (pieno && ::mount("tmpfs", disco.c_str(), "tmpfs", 0, "size=6m,mode=0700") != 0)
      GTEST_SKIP() << "no small file system to fill here (mount: " << std::strerror(errno) << ")";
    struct Smonta {
      std::filesystem::path p;
      ~Smonta() {
        if (!p.empty()) ::umount2(p.c_str(), MNT_DETACH);
      }
    } smonta{pieno ? disco : std::filesystem::path()};
    std::map<std::string, velpostacrashprova::SulServerCrash> dati;
    velpostacrashprova::SeminaCrash(dovecot, "INBOX", 0, 120, dati);

    velpostaprova::SegretiProva segreti;
    const auto fileAccount = disco / "config" / "accounts.json";
    const auto archivio = disco / "posta";
    VelAccount a = velpostaprova::NuovoAccount("pieno@esempio.test", "127.0.0.1");
    a.Id = "pieno";
    a.Utente = velpeer::DovecotProva::kUtente;
    a.Sicurezza = WImapSicurezza::Nessuna;
    a.Protocollo = caso.protocollo;
    a.PortaImap = caso.protocollo == VelProtocollo::Pop3 ? dovecot.PortaPop3() : dovecot.Porta();
    a.LasciaSulServer = false;
    std::filesystem::path riempimento, bloccata;
    {
      VelPosta posta(fileAccount, archivio, segreti);
      posta.Salva(a, velpeer::DovecotProva::kPassword);
      if (pieno) {
        riempimento = Riempi(disco, libero);
      } else {
        bloccata = posta.Archivio().PercorsoAssoluto(posta.Archivio().Cartella(a.Indirizzo, {"INBOX"}));
        if (caso.protocollo == VelProtocollo::Pop3)
          posta.PreparaCartellePop(a);
        else
          WImapSync::SegnaCartellaServer(bloccata, WImapCartella{"INBOX", "/", {}});
        if (!Immutabile(bloccata, true)) GTEST_SKIP() << "no immutable directories here (chattr)";
      }
      // The account's problem, or the pass's own failure (the index written at its end), which the
      // window shows.
      std::string detto;
      try {
        posta.SincronizzaTuttoAsync({}, false);
      } catch (const WErrore& e) {
        detto = e.what();
      }
      detto += "\n" + posta.Problema(a.Id).value_or("");
      if (pieno)
        EXPECT_NE(detto.find("spazio esaurito sul dispositivo"), std::string::npos) << detto;
      else
        EXPECT_NE(detto.find("operazione non permessa"), std::string::npos) << detto;
    }
    if (pieno)
      std::filesystem::remove(riempimento);
    else
      ASSERT_TRUE(Immutabile(bloccata, false));
    for (int volta = 0; volta < 2; ++volta) {
      SCOPED_TRACE(volta);
      // Opened again (a restart), the next pass completes; a second one changes nothing.
      VelPosta posta(fileAccount, archivio, segreti);
      posta.SincronizzaTuttoAsync({}, false);
      ASSERT_FALSE(posta.Problema(a.Id).has_value()) << *posta.Problema(a.Id);
      auto& store = posta.Archivio();
      EXPECT_EQ(velpostacrashprova::ConfrontaCartella(store, store.Cartella(a.Indirizzo, {"INBOX"}), dati), "");
      EXPECT_FALSE(store.Tabella().Danneggiata());
    }
  }
}

}  // namespace velpostadiscopieno_test
