#pragma once
// An INN news server started by the test in a temporary folder on 127.0.0.1: innd (which files the
// articles and takes the feed of the test's own articles) and three nnrpd readers:
//   Porta()             anyone reads and posts (greeting 200, posting ok);
//   PortaSolaLettura()  anyone reads, nobody can post (greeting 201);
//   PortaAccesso()      anyone reads; Utente/Password sign in and may post;
//   PortaTls()          as Porta() with TLS from the first byte.
// Porta() also offers STARTTLS. Both present the shared test CA's certificate for localhost.
// Groups: local.prova and local.altro (posting "y"), local.moderato ("m"), local.sola ("n"), and
// on demand a number of empty groups "molti.gruppo.<00001…>" (posting "y") written before start.
// INN's programs must run as its "news" user: started as root they switch to it by themselves, so
// the test must run as root or as "news" (Disponibile says whether it can).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/Peer.h"

namespace velpeer {

class InnProva {
 public:
  static constexpr const char* kUtente = "lettore";
  static constexpr const char* kPassword = "segreta-di-prova";

  static std::optional<std::filesystem::path> Programma();
  // True when innd is installed and this process can start it.
  static bool Disponibile();

  // Starts the servers and waits until every port accepts connections; throws when they do not.
  // `altriGruppi`: more groups, by name, open for posting.
  explicit InnProva(int gruppiInPiu = 0, const std::vector<std::string>& altriGruppi = {});
  ~InnProva();

  int Porta() const { return porta_; }
  int PortaSolaLettura() const { return portaSola_; }
  int PortaAccesso() const { return portaAccesso_; }
  int PortaTls() const { return portaTls_; }

  // Feeds `quanti` articles to the group through innd (numbers follow those already there) and
  // waits until the readers see them. Subject "Articolo <k>" and body "Corpo <k>", k from `primo`.
  void Pubblica(const std::string& gruppo, int quanti, int primo = 1);
  // Removes the stored article `numero` of the group (the readers then answer 423 for it).
  void TogliArticolo(const std::string& gruppo, long numero);
  // The highest article number the readers report for the group.
  long Ultimo(const std::string& gruppo);
  std::string Registro() const;

 private:
  void PubblicaUnaVolta(const std::string& gruppo, int quanti, int primo);

  std::filesystem::path cartella_;
  int portaInnd_ = 0;
  int porta_ = 0;
  int portaSola_ = 0;
  int portaAccesso_ = 0;
  int portaTls_ = 0;
  std::vector<std::unique_ptr<Processo>> processi_;
};

// One INN for a whole test program (starting it takes a while): the suite's SetUpTestSuite calls
// Avvia with what its tests need on the server, SetUp checks with VEL_RICHIEDI_INN, and
// TearDownTestSuite calls Ferma. A server that fails to start leaves its error for the tests.
class InnDelProgramma {
 public:
  // Starts INN (when it can run here) with the extra groups, then runs `prepara` on it.
  void Avvia(int gruppiInPiu = 0, const std::function<void(InnProva&)>& prepara = {});
  void Ferma();
  InnProva* Server() const { return inn_.get(); }
  InnProva* operator->() const { return inn_.get(); }
  const std::string& Errore() const { return errore_; }

 private:
  std::unique_ptr<InnProva> inn_;
  std::string errore_;
};

}  // namespace velpeer

// Skips (or fails, when peers are required) a test whose program-wide INN is not there.
#define VEL_RICHIEDI_INN(condiviso)                                                  \
  do {                                                                               \
    VEL_RICHIEDI_PEER(::velpeer::InnProva::Disponibile(), "INN (inn2, run as root or news)"); \
    ASSERT_NE((condiviso).Server(), nullptr) << "INN did not start: " << (condiviso).Errore(); \
  } while (0)
