#pragma once
// The phrase cache of the index: for each indexed message, the words its phrase test reads (the
// subject, a line feed and the message's index text, split with stop words kept and at least two
// units each, in order), so that a phrase query reads no message file. Each word is stored as its id
// in the cache's own vocabulary, varint-coded back to back; a phrase is then a run of bytes that
// starts on a word boundary. One file in the index folder, "frasi.log", read at the first use (never
// at opening): "WLFR" + int32 1, then frames
//     [u32 n][int32 id][u8 kind][payload][u64 hash of the n bytes from the id on]
//   kind 1: the words of message `id`, as word ids;
//   kind 2: message `id` has no words in the cache;
//   kind 3 (id 0): new vocabulary words, each a varint length and UTF-8 bytes; their ids follow
//   those of the words before them. A frame that uses a word always comes after the word's frame.
// The last frame of a message wins. A frame cut short by the end of the file (a write that did not
// finish) is cut off, and its message answered by its text; any other damage empties the cache, since
// what follows it may hold a message's latest words, and its older ones must not answer again. Messages the cache lacks
// are answered by the caller's text and stored then. Thread-safe.
//
// Beside it, "frasi.dir" spares a search-only session the scan of the whole log: written at closing
// when the log has grown well past what the last one covered (and during writes, see below), it
// holds where each message's words and each vocabulary frame lie in the first `coperto` bytes of
// the log, and an open-addressing table of the vocabulary's words:
//     "WLFD" + int32 2, u64 coperto, u64 the log's last 8 covered bytes, u32 words, u32 vocabulary
//     frames, u32 messages, u32 table slots (a power of two above the words),
//     u64 vocabulary frame offsets[], u32 slots[] (word id + 1; 0 empty; Hash64 of the UTF-8 word,
//     linear probing), {int32 id, u32 length, u64 offset of the word ids}[] (ascending ids; read in
//     place when they ascend), u64 log offset of each word's varint length and bytes[] (by id),
//     u64 hash of the above.
// The vocabulary is then read where it lies in the log, nothing copied: a covered vocabulary frame
// is checked when one of its words is first read, and a bad one empties the cache as damage found
// at loading does. Coding new text reads the covered words in place too (after one pass over them
// that checks their frames and keeps a byte of each slot's word hash in memory, so that a word not
// in the vocabulary reads nothing from the files); only the words and messages' places added or
// met since the last "frasi.dir" are held in memory, and once they pass MemoriaParole the
// directory is written again while messages are written (a long run of writes, a first pull, holds
// a bounded part of the cache in memory); the log past it is read at the next opening as ever.
// Version 1 (without the words' offsets) is still read, its vocabulary frames all checked at
// loading. It is used only when its hash holds and the log is at least `coperto` long
// and ends the covered part with the same bytes; a message's covered frame is checked when first
// read (a bad one reads as missing). Anything else deletes it, and so does every change of the log
// other than appending; the log stays the authority.
//
// Beside them, "frasi.coppie" (WCoppieFrase) holds the messages of each pair of frequent words, a
// segment for each stretch of the log, appended once the log has grown past the last one by
// ChunkCoppie (while messages are written, so that a closing has little left to do): a search plans
// its phrases with it first (Piano), so that only the messages that may hold a phrase have their
// words read, and none for a phrase of two frequent words. It is checked against the log as
// "frasi.dir" is, and deleted with it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mail/archive/WFileArchivio.h"
#include "mail/index/WCoppieFrase.h"
#include "mail/index/WMappaId.h"
#include "mail/index/WTokenizer.h"

// The phrases of one search as the pairs of frequent words narrow them (WTestiFrase::Piano).
struct WPianoFrasi {
  // What the pairs of one segment say of one phrase, for the messages the segment covers.
  struct Parte {
    bool Filtrata = false;  // Ids holds every covered message that may hold the phrase
    bool Esatta = false;    // ... and exactly those that hold it
    WIds Ids;
  };
  struct Frase {
    std::vector<Parte> Parti;  // by segment
  };
  uint64_t Epoca = 0;  // of the pairs the plan was made with
  size_t Segmenti = 0;  // of the pairs when the plan was made
  std::vector<Frase> Frasi;
  // Each message's segment (-1 when no segment covers it), by id; null when the ids are too sparse.
  std::shared_ptr<const std::vector<int32_t>> SegmentoDi;
  std::vector<bool> Ristretto;  // by segment: some phrase is narrowed there
  WIds Possibili;  // every covered message of a narrowed segment that may hold every phrase (and more)
};

class WTestiFrase {
 public:
  // Remembers the folder; nothing is read or created until the first use.
  explicit WTestiFrase(std::filesystem::path cartella);
  ~WTestiFrase();
  WTestiFrase(const WTestiFrase&) = delete;
  WTestiFrase& operator=(const WTestiFrase&) = delete;

  // The coded words of a text (with the vocabulary's generation, so that Scrivi refuses a coding
  // made before an emptying); new words get their ids. Nothing is written.
  std::string Codifica(std::string_view testo);
  // Codifica of `oggetto`, a line feed and `corpo`, calling ogni(word, note) for each word of `corpo`
  // in order, with the note kept beside the word's id (0 when none yet), and keeping the note it
  // returns; a coding without ids (see Scrivi) keeps none. Notes are forgotten with the vocabulary's
  // ids and by DimenticaNote. `ogni` runs under the vocabulary's lock: it must not use this cache.
  using NotaParola = std::function<uint32_t(std::u16string_view parola, uint32_t nota)>;
  std::string CodificaConNote(std::string_view oggetto, std::u16string_view corpo, const NotaParola& ogni);
  void DimenticaNote();
  // Stores the coded words of a message, replacing what the cache held for it (new vocabulary words
  // are written first).
  void Scrivi(int32_t id, std::string_view codifica);
  // Forgets a message (appends a kind-2 frame only when the cache holds words for it).
  void Dimentica(int32_t id);
  // The coded form of a phrase (folded words), or nothing when a word is not in the vocabulary: then
  // no message of the cache holds the phrase.
  std::optional<std::string> Ago(const std::vector<std::string>& frase);
  // The plan of a search's phrases (coded as Ago gives them) from "frasi.coppie"; null when there is
  // no such file to trust, or no phrase it narrows.
  std::shared_ptr<const WPianoFrasi> Piano(const std::vector<std::optional<std::string>>& aghi);
  // Leaves out of the ascending `ids` the messages the plan's segments rule out without their words.
  static void Restringi(WIds& ids, const WPianoFrasi& piano);
  // Whether the message's words hold every phrase in order (false for an impossible phrase);
  // nothing when the cache holds no words for the message. With the search's plan, a message the
  // pairs cover is answered from them where they decide, and its words are read only otherwise.
  std::optional<bool> Contiene(int32_t id, const std::vector<std::optional<std::string>>& aghi,
                               const WPianoFrasi* piano = nullptr);
  // The same for several messages (esiti[k] for ids[k]): the frames never read yet are checked
  // together, four hashes side by side, and many are read by a few threads.
  void Contiene(std::span<const int32_t> ids, const std::vector<std::optional<std::string>>& aghi,
                const WPianoFrasi* piano, std::optional<bool>* esiti);
  // Empties the cache and deletes its file.
  void Svuota();
  // Closes the file. Idempotent.
  void Dispose();
  // Messages the cache holds words for.
  size_t Conteggio();

  // The largest coding the cache keeps for one message; a longer one is not stored.
  static constexpr size_t CodificaMassima = size_t{64} << 20;
  static std::string Intestazione();
  static std::string Frame(int32_t id, uint8_t tipo, std::string_view payload);
  // "frasi.dir" is written again at closing once the log has grown past what it covers by this
  // much, and by a thirty-second of the log; a smaller log is read whole quickly enough. Tests
  // lower it.
  static inline uint64_t CrescitaDirectory = uint64_t{256} << 10;
  // A segment of "frasi.coppie" is appended once the log's frames past the last one reach this many
  // bytes (a closing appends one for less, on the rule of "frasi.dir"). Tests lower it.
  static inline uint64_t ChunkCoppie = uint64_t{4} << 20;
  // Two segments are merged only while their stretches together stay within this many chunks
  // (which bounds the memory and the time of one merge).
  static constexpr uint64_t ChunkPerUnione = 64;
  // The pairs read the log's words through a window of this many bytes (a longer frame is read
  // whole), so that a pass over a long stretch holds no more than that in the process. Tests
  // change it.
  static inline size_t FinestraCoppie = size_t{64} << 10;
  // At most this many threads read the words of one block of a search.
  static constexpr size_t FiliMassimi = 4;
  // What the words and the messages' places added or met since "frasi.dir" was last written may
  // take in memory (or an eighth of that file, when more): once a write leaves more, the directory
  // is written again. Tests lower it.
  static inline size_t MemoriaParole = size_t{512} << 10;

 private:
  struct Voce {
    uint64_t Inizio = 0;  // offset of the word ids in the file; 0: a directory entry forgotten since
    uint32_t Lunghezza = 0;
    uint32_t Controllo = 0;  // 1 + index in controlli_ while the frame, read from "frasi.dir", is unchecked
    bool operator==(const Voce&) const = default;
  };
  void CaricaSenzaLock();  // under the exclusive lock
  // Takes the frames' places and the covered vocabulary from "frasi.dir"; false (and the file
  // deleted) when it cannot be trusted. Under the exclusive lock, with log_ open.
  bool CaricaDirectory(uint64_t dimensione, uint64_t& vivi);
  void ScriviDirectory();  // under the exclusive lock
  void TogliDirectory();  // and "frasi.coppie"
  // Loads "frasi.coppie" once (deleting it when it cannot be trusted, cutting it after its last
  // good segment); under the exclusive lock.
  void CaricaCoppie();
  // Appends a segment for the live frames past the covered part, in log order, up to `limite`
  // bytes of them, then merges the last segments while they are of about the same size; under the
  // exclusive lock, with the pairs loaded.
  void AccodaSegmento(uint64_t limite);
  // Writes the segment for the live frames from `da` on (in log order: up to `limite` bytes of
  // them, or those before `fine` when it is not 0) in place of the segments from the `tieni`-th on.
  void ScriviSegmento(size_t tieni, uint64_t da, uint64_t fine, uint64_t limite);
  // AccodaSegmento(limite) while the frames past the covered part reach `soglia` bytes, at most
  // `volte` times; a failure is logged and stops the appends until the pairs are loaded again.
  void SeguiCoppie(uint64_t soglia, uint64_t limite, int volte);
  // Starts reading from the disk the pages of the log the frames of the ascending `ids` lie on,
  // for those in the segments `leggi` marks (or in none): a search reads them next.
  void Anticipa(const WIds& ids, const std::vector<bool>& leggi) const;
  void TogliCoppie(const char* perche);  // deletes "frasi.coppie" and forgets it
  void LasciaCoppie();  // forgets the loaded pairs (and every plan made with them)
  bool FrameBuono(int32_t id, const Voce& v) const;  // the message frame's length, id, kind and hash
  const char* TestaBuona(int32_t id, const Voce& v) const;  // the frame when all but its hash check, or null
  // A message of a block whose words must be read (its answer goes to esiti[K]).
  struct DaLeggere {
    size_t K;
    int32_t Id;
    Voce V;
    int Segmento;  // where the plan answers for some of the phrases, or -1
  };
  static constexpr size_t kTratto = 64;   // frames read together, at most
  static constexpr size_t kPerFilo = 512;  // frames to read that make another thread worth starting
  // Reads the words of at most kTratto messages of a block, under the shared lock of Contiene.
  void LeggiParole(std::span<const DaLeggere> leggere, const std::vector<std::optional<std::string>>& aghi,
                   const WPianoFrasi* piano, std::optional<bool>* esiti) const;
  // A word's id, from the covered vocabulary or the words after it (under paroleM_). A covered
  // vocabulary frame found damaged on the way sets vocGuasto_.
  std::optional<uint32_t> TrovaParola(std::u16string_view parola) const;
  // The UTF-8 bytes of a covered word, read in place (its frame checked at the first reading);
  // nothing, with vocGuasto_ set, when the frame or the word's place does not check.
  std::optional<std::string_view> ParolaCoperta(uint32_t id) const;
  // Moves the covered vocabulary into parole_ (under paroleM_); false when a covered frame is damaged.
  [[nodiscard]] bool Materializza();
  // A covered vocabulary frame was found damaged: the cache starts over (under m_, not paroleM_).
  void VocabolarioDanneggiato();
  void Accoda(int32_t id, uint8_t tipo, std::string_view payload);
  void AccodaParoleNuove();
  void SvuotaMemoria();  // forgets what was loaded (the files stay)
  void Riparti();  // forgets everything and deletes the files
  // Under paroleM_: the word's id (covered, met or added), with where its note lies.
  uint32_t IdParola(std::u16string_view parola, uint32_t** nota);
  void DimenticaSvelte();  // under paroleM_, with the notes

  std::filesystem::path cartella_;
  std::shared_mutex m_;  // the file, the frames' map and the load
  bool caricato_ = false;
  bool chiuso_ = false;
  bool assente_ = false;  // known to have no file, nothing loaded
  uint64_t generazione_ = 0;  // advanced when the vocabulary is emptied
  WFileLog log_;
  WFileMappato mappa_;
  uint64_t lunghezza_ = 0;  // of frasi.log; 0 while it does not exist
  WMappaIdDi<Voce> voci_;
  // Under them, those of "frasi.dir" read in place: its entries ({int32 id, u32 length, u64
  // offset}, ascending ids, each checked at loading), mapped in `dir_`.
  std::unique_ptr<WFileMappato> dir_;
  const char* vociDir_ = nullptr;
  uint32_t nVociDir_ = 0;
  // voci_ holds the changes since the directory's entries: a frame written or found after them, or
  // an entry forgotten (Inizio 0). vive_ counts the live messages of both.
  size_t vive_ = 0;
  // A message's frame (from voci_ or the directory's entries), or nothing.
  std::optional<Voce> TrovaVoce(int32_t id) const;
  std::optional<Voce> VoceDirectory(int32_t id) const;  // the directory's entry alone
  void MettiVoce(int32_t id, const Voce& v);
  void TogliVoce(int32_t id);
  // Every live entry, from the mapped directory and voci_ (no order); with `rilascia`, the
  // directory's pages read are let go behind the walk.
  void OgniVoce(const std::function<void(int32_t, const Voce&)>& f, bool rilascia = false) const;
  // The same in ascending ids.
  void OgniVoceInOrdine(const std::function<void(int32_t, const Voce&)>& f, bool rilascia = false) const;
  void RilasciaVociLette(uint32_t k, const char* voce) const noexcept;
  size_t NumeroVoci() const noexcept { return vive_; }

  std::mutex paroleM_;  // the vocabulary (taken alone, or under m_)
  // The words in memory, by id from base_ on: their UTF-16 units back to back, where each lies in
  // the log (0 until written), and an open-addressing table of (32-bit hash << 32 | index + 1), so
  // that a lookup compares words only where the hashes match and never allocates.
  struct Vocabolario {
    std::u16string Unita;
    std::vector<uint32_t> Fine;  // of each word in Unita
    std::vector<uint64_t> Posizione;  // of its varint length in the log (coperte_: the word's id)
    std::vector<uint64_t> Posti;
    std::vector<uint32_t> Note;  // CodificaConNote's, by word
    size_t size() const noexcept { return Fine.size(); }
    std::u16string_view Parola(size_t k) const noexcept {
      const uint32_t da = k == 0 ? 0 : Fine[k - 1];
      return std::u16string_view(Unita).substr(da, Fine[k] - da);
    }
    static uint32_t Hash(std::u16string_view w) noexcept;
    std::optional<uint32_t> Trova(std::u16string_view w, uint32_t h) const noexcept;  // index
    uint32_t Aggiungi(std::u16string_view w, uint32_t h, uint64_t posizione);  // index; w must be absent
    void Reserve(size_t parole, size_t unita);
    void clear() noexcept;
    size_t Byte() const noexcept;  // held in memory
  };
  Vocabolario parole_;
  // Covered words met while coding since the last directory (Posizione: their id), so that each is
  // read from the files once.
  Vocabolario coperte_;
  size_t scritte_ = 0;  // words already in the file
  // In front of the vocabulary when coding: the last word seen in each of a few slots (by a hash of
  // its units), since most words of a text are among a few hundred frequent ones. Forgotten with
  // the vocabulary.
  struct SveltaParola {
    uint32_t Id = 0;
    uint32_t Nota = 0;
    uint8_t Lunghezza = 0;  // 0: empty
    char16_t Unita[15] = {};
  };
  static constexpr size_t kSvelte = 1024;
  std::unique_ptr<SveltaParola[]> svelte_;
  // A word's id while coding (under paroleM_), with where its note is kept (null where none is).
  struct Trovata {
    uint32_t Id = 0;
    uint32_t* Nota = nullptr;
    uint32_t* NotaSvelta = nullptr;
  };
  Trovata IdCodifica(std::u16string_view parola);  // IdParola through svelte_
  // A covered word's id, read from the files through impronte_; nothing when it is not covered.
  std::optional<uint32_t> TrovaCoperta(std::u16string_view parola) const;
  // Builds impronte_ for the covered words (reading each once and checking its frame); false when a
  // covered frame is damaged. Under paroleM_.
  [[nodiscard]] bool CostruisciImpronte();
  uint64_t PosizioneParola(uint32_t id) const;  // of a covered word, through the files
  // Writes "frasi.dir" while messages are written, once what is held in memory passes the budget.
  void ScriviDirectorySeServe();
  size_t sogliaDirectory_ = 0;  // what memory must pass before the next try, after a failure
  // The directory just written in place of the one in use: its entries and words read in place.
  void AdottaDirectory(uint64_t dimensione, uint32_t parole, uint32_t frame, uint32_t voci, uint32_t posti,
                       std::unique_ptr<std::atomic<uint8_t>[]> controlli);

  // Taken from "frasi.dir", read where they lie: for each covered word (ids below base_), the log
  // offset of its varint length and UTF-8 bytes (u64 each, in the directory, or worked out here for
  // a directory that lacks them), and the directory's table of slots. Each covered vocabulary frame
  // is checked the first time one of its words is read. base_ is 0 once written words need
  // parole_ whole.
  uint32_t base_ = 0;
  const char* posizioni_ = nullptr;
  std::string posizioniProprie_;
  const char* posti_ = nullptr;
  uint32_t nPosti_ = 0;
  // Read through a descriptor rather than the mapping while coding: pages touched there would stay
  // in the process.
  struct Descrittore {
    int Fd = -1;
    Descrittore() = default;
    ~Descrittore() { Chiudi(); }
    Descrittore(const Descrittore&) = delete;
    Descrittore& operator=(const Descrittore&) = delete;
    void Apri(const std::filesystem::path& percorso);
    void Chiudi() noexcept;
    void Leggi(uint64_t offset, char* dove, size_t n) const;  // exactly n bytes, else throws
  };
  Descrittore dirFd_, logFd_;  // (paroleM_)
  uint64_t dimensioneDir_ = 0;
  // By slot of the directory's table: 0 where it is empty, else a byte of its word's Hash64 (never
  // 0). Empty until the first coding needs it.
  std::vector<uint8_t> impronte_;
  // The offsets of the vocabulary frames the directory covers, in it (frameCoperti_ of them), then
  // those of the frames after it in frameVocabolario_.
  const char* frameDir_ = nullptr;
  size_t frameCoperti_ = 0;
  uint64_t FrameVoc(size_t k) const noexcept;
  size_t NumeroFrameVoc() const noexcept { return frameCoperti_ + frameVocabolario_.size(); }
  // By covered frame: 0 unchecked, 1 good, 2 bad (paroleM_); empty when all are known good.
  mutable std::vector<uint8_t> statoVoc_;
  mutable bool vocGuasto_ = false;  // (paroleM_)
  std::vector<uint64_t> frameVocabolario_;
  uint64_t coperto_ = 0;  // log bytes the present "frasi.dir" covers
  std::unique_ptr<std::atomic<uint8_t>[]> controlli_;  // 0 unchecked, 1 good, 2 bad

  std::unique_ptr<WCoppieFrase> coppie_;  // "frasi.coppie" once loaded and trusted (maybe empty)
  bool coppieProvate_ = false;
  bool coppieFerme_ = false;  // an append failed: none until the pairs are loaded again
  uint64_t epoca_ = 1;  // advanced whenever coppie_ is forgotten
  // Each message's segment by id (WPianoFrasi::SegmentoDi), made at the first plan after a change.
  std::shared_ptr<const std::vector<int32_t>> segmentoDi_;
  bool segmentoDiFatto_ = false;
};
