#pragma once
// An INN news server started by the test in a temporary folder on 127.0.0.1: innd (which files the
// articles and takes the feed of the test's own articles) and three nnrpd readers:
//   Porta()             anyone reads and posts (greeting 200, posting ok);
//   PortaSolaLettura()  anyone reads, nobody can post (greeting 201);
//   PortaAccesso()      anyone reads; Utente/Password sign in and may post;
//   PortaTls()          as Porta() with TLS from the first byte.
// Porta() also offers STARTTLS. Both present the shared test CA's certificate for localhost.
// Groups: local.prova and local.altro (posting "y"), local.moderato ("m"), local.sola ("n").
// INN's programs must run as its "news" user: started as root they switch to it by themselves, so
// the test must run as root or as "news" (Disponibile says whether it can).

#include <filesystem>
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
  InnProva();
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

}  // namespace velpeer
