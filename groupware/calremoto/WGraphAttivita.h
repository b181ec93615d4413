#pragma once
// The Microsoft To Do client of the task synchronisation: the user's To Do lists, every task of a
// list (pages of 100), and creating, updating and deleting one task, with the conversion between
// To Do's task JSON and the iCalendar task model WCalAttivita. A task travels with the Uid "todo:"
// followed by its To Do identifier.
//
// Requests go only to https addresses (plain http only to the loopback interface) on the origin of
// Radice: a next link elsewhere is refused before anything is sent, redirects are not followed, and
// answer bodies have size caps. Paging stops at an empty or repeated next link. A 401 asks the
// credential hook once more for a fresh token and retries once; nothing else is retried.
//
// Failures are WGraphException: "To Do: <status> <first 300 characters of the body>" with the
// status for a refused answer. The client holds no mutable state: calls may run at once.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/schema/VelJson.h"
#include "groupware/calendar/WCalAttivita.h"
#include "groupware/calremoto/WCalAutorizzazione.h"
#include "net/graph/WGraphHttp.h"

class WHttp;

struct WToDoElenco {
  std::string Id;
  std::string Nome;  // the identifier when the list has no display name
  bool operator==(const WToDoElenco&) const = default;
};

class WGraphAttivita {
 public:
  struct Limiti {
    size_t Pagina = 16u << 20;    // one page of lists or tasks
    size_t Attivita = 1u << 20;   // the answer to a create, an update or a read of one task
    int Pagine = 10000;           // pages of one listing
  };

  explicit WGraphAttivita(WHttp& http);

  WHttp& Http;
  std::string Radice;  // service root, without final "/"
  WCalAutorizzazione Autorizzazione;
  Limiti Limite;

  std::vector<WToDoElenco> ElenchiAsync(std::stop_token st);
  std::vector<WCalAttivita> AttivitaAsync(const std::string& elenco, std::stop_token st);
  // The created task as the server returned it (its Uid carries the new identifier).
  WCalAttivita CreaAsync(const std::string& elenco, const WCalAttivita& attivita, std::stop_token st);
  // Replaces the task's fields on the server. The server's copy is read first: a task the server
  // no longer has fails with the 404 of that read (the caller decides), and the body is sent only
  // when the notes differ from the server's, so a formatted body is never replaced by its text.
  // A task whose Versione is set and that the server changed since then, to something else, fails
  // with a WGraphException of status 412 and is not written.
  void AggiornaAsync(const std::string& elenco, const WCalAttivita& attivita, std::stop_token st);
  // Deletes a task (identifier with or without "todo:"); one already gone counts as deleted.
  void EliminaAsync(const std::string& elenco, const std::string& id, std::stop_token st);

  // root + "/me/todo/lists/" + list + "/tasks/" + task (both percent-encoded, "todo:" dropped).
  std::string Indirizzo(const std::string& elenco, const std::string& id) const;
  // One task object of an answer; nothing without a string "id". An HTML body becomes its text.
  static std::optional<WCalAttivita> Attivita(const VelJsonValore& e);
  // The request body of create and update; `conNote` false leaves out "body".
  static std::string Corpo(const WCalAttivita& a, bool conNote = true);
  // One request; the parsed answer (an empty body reads as {}).
  VelJsonValore InviaAsync(std::string_view metodo, const std::string& url, const std::optional<std::string>& corpo,
                           std::stop_token st, size_t maxCorpo);
  // The failure of a refused answer.
  static WGraphException Errore(int32_t stato, std::string_view corpo);

 private:
  template <class F>
  void Pagine(std::string url, std::stop_token st, F&& perElemento);
};
