#pragma once
// The offline action queue: changes made to messages of server accounts, kept in "azioni.log" (one
// action a line, six tab-separated fields, LF line ends) until a synchronisation pass replays them.
// An action the server has failed to take carries two more fields, its failed attempts and the
// second before which it waits; a reader that knows only six fields ignores them.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mail/archive/WMailRecord.h"

enum class WMailTipoAzione : int32_t {
  AggiungiFlag = 0,
  TogliFlag = 1,
  Sposta = 2,
  Elimina = 3,
  AggiungiEtichetta = 4,
  TogliEtichetta = 5,
};

struct WMailAzione {
  WMailTipoAzione Tipo = WMailTipoAzione::AggiungiFlag;
  std::string Cartella;                     // folder path of the message when the action was made
  uint32_t Uid = 0;                         // UID in that folder on the server
  WMailFlags Flag = WMailFlags::Nessuno;    // flags to set or clear; for Sposta the message's flags
                                            // when the move was queued; 0 for other kinds
  std::optional<std::string> Destinazione;  // target folder (Sposta) or label; nothing otherwise
  int32_t Id = 0;                           // archive id, 0 when none
  // How the server has answered it so far: the failed attempts, and the UTC second (Unix time)
  // before which it is not tried again. Not part of what the action is: equality, order and
  // Completate ignore them.
  int32_t Tentativi = 0;
  int64_t NonPrima = 0;

  bool operator==(const WMailAzione& o) const;
  bool operator<(const WMailAzione& o) const;

  // The same action after one more failed attempt at `adessoUnix`: it waits Attesa(Tentativi).
  [[nodiscard]] WMailAzione Rinviata(int64_t adessoUnix) const;
  // Whether it waits still at `adessoUnix`.
  [[nodiscard]] bool InAttesa(int64_t adessoUnix) const { return NonPrima > adessoUnix; }
  // Whether the server has failed it so often that it is given up (put back as the server has it).
  [[nodiscard]] bool Esaurita() const { return Tentativi >= TentativiMassimi; }
  // A failure the server may get over is tried again after 60 s, doubling at each failure up to an
  // hour (about four hours in all before it is given up).
  static constexpr int32_t TentativiMassimi = 10;
  static int64_t Attesa(int32_t tentativi);

  // The line without its end: Tipo's name, Cartella (escaped), Uid, Flag, Destinazione (escaped,
  // empty for nothing), Id, joined by tabs; then, once it has failed, Tentativi and NonPrima.
  std::string Riga() const;
  // The action of a line, or nothing when the line is not a valid action.
  static std::optional<WMailAzione> DaRiga(std::string_view riga);

  // Backslash, tab, line feed and carriage return become \\ \t \n \r. A bare CR must not reach the
  // file: readers also end lines at CR.
  static std::string Escape(std::string_view s);
  // Left to right: \t tab, \n line feed, \r carriage return, \ + any other character that character;
  // a final lone backslash stays.
  static std::string Unescape(std::string_view s);
};

// Name of a kind ("Sposta"), or its number for a value that names no kind.
std::string NomeTipoAzione(WMailTipoAzione t);

class WMailAzioni {
 public:
  // A change of archive messages under way: for a while the archive shows what the file does not
  // hold yet (flags written first, their actions following), or the file holds what the archive
  // does not show yet (moves and deletions queued first). Held from before the change's first write
  // until its last (see Inizia); a replay leaves the actions of a change under way in the file.
  class Cambio {
   public:
    Cambio() = default;
    Cambio(Cambio&& o) noexcept;
    Cambio& operator=(Cambio&& o) noexcept;
    ~Cambio();
    Cambio(const Cambio&) = delete;
    Cambio& operator=(const Cambio&) = delete;

   private:
    friend class WMailAzioni;
    void Chiudi() noexcept;
    WMailAzioni* log_ = nullptr;
    std::vector<int32_t> ids_;
    uint64_t numero_ = 0;
  };

  // Creates the file's folder when missing; the file itself is created by the first append.
  explicit WMailAzioni(std::filesystem::path percorso);

  // Marks the messages `ids` (archive ids) as being changed until the returned Cambio ends. A
  // change begins before it reads the records its actions are queued from (no ids: a change that
  // only needs AttendiCambi to wait for it).
  [[nodiscard]] Cambio Inizia(std::vector<int32_t> ids);
  // The archive ids of the changes under way. Read before Tutte(): a change missing here had ended,
  // so its actions are in the file Tutte() reads after.
  std::set<int32_t> InCorso();
  // Waits until every change under way now, begun on another thread, has ended. A replay that has
  // just written a server's answer to the records (the UID a move gave back) calls it before it
  // reads the log for the actions that follow that answer: a change that read a record before the
  // answer queues under what it read, and its actions are in the file once it has ended.
  void AttendiCambi();
  // How many threads wait in AttendiCambi now (for tests).
  size_t InAttesaDiCambi();

  // Appends the action's line (one write), then syncs the file to the device. A last line left
  // without its end by a crash is ended first, so it cannot merge with the new one.
  void Aggiungi(const WMailAzione& azione);
  // Appends the actions' lines in order with one write and one sync (nothing for none).
  void AggiungiTutte(const std::vector<WMailAzione>& azioni);
  // The same append, left to the system's cache unless `sincronizza`: a killed process still leaves
  // the lines in the file; Sincronizza() later makes them durable against a power cut. For a long
  // change that appends a block at a time and syncs once at its end.
  void AggiungiTutte(const std::vector<WMailAzione>& azioni, bool sincronizza);
  // Syncs the file to the device (nothing when it does not exist yet).
  void Sincronizza();
  // Every valid action of the file in file order; empty when the file does not exist.
  std::vector<WMailAzione> Tutte();
  // Removes the given actions (each given action removes one matching line) and rewrites the file
  // atomically, synced; lines that are not valid actions disappear with the rewrite.
  void Completate(const std::vector<WMailAzione>& azioni);
  // Writes the retry state (Tentativi, NonPrima) of the given actions on their lines (each given
  // action one matching line, the first whose state is not written yet), rewriting the file as
  // Completate does; an action no longer in the file is left out.
  void Rimanda(const std::vector<WMailAzione>& azioni);

  // Test hook: runs on the appending thread before appended lines are written to the file.
  std::function<void()> PrimaDiAggiungere;

 private:
  // `nonValide`, when given, counts the non-empty lines that are not valid actions.
  std::vector<WMailAzione> TutteSenzaLock(int* nonValide = nullptr);

  std::mutex m_;
  std::filesystem::path percorso_;
  bool finePulita_ = false;  // the file is known to end with a whole line (checked before the first append)
  std::mutex mCorso_;
  std::multiset<int32_t> inCorso_;  // the ids of the changes under way, one entry per change
  std::map<uint64_t, std::thread::id> cambi_;  // the changes under way by number, with their thread
  uint64_t prossimo_ = 0;
  std::condition_variable finito_;  // a change ended
  size_t inAttesa_ = 0;             // threads waiting in AttendiCambi
};
