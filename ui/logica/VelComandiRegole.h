#pragma once
// The rules behind the main window's mail commands, menus, drag and saved searches, without the
// toolkit: the row selected after mail leaves the list, the expansion of conversation rows, what
// the list, label, folder and account menus enable, the drag threshold and its data, and the
// checks and edits of the saved-search list.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/schema/VelRecordImpostazioni.h"
#include "foundation/schema/VelRecordStato.h"

class VelComandiRegole {
 public:
  // ---- rows ----
  // Over the rows in display order: the first row after the last one whose id is among `ids` that
  // is not among them, else the last such row before it; none when no row is among the ids or
  // every row is.
  static std::optional<int32_t> Successiva(const std::vector<RigaMessaggio>& righe, const std::vector<int32_t>& ids);
  // The same over the list's compact rows.
  static std::optional<int32_t> SuccessivaNelleColonne(const std::vector<RigaColonne>& righe,
                                                       const std::vector<int32_t>& ids);
  // Whether some row stands for a conversation of more than one message.
  static bool ServeFilo(const std::vector<RigaMessaggio>& righe);
  // The rows' ids in order, a conversation row (NelFilo of 2 or more) replaced by `filo(id)`; each
  // id once, in order of first appearance.
  static std::vector<int32_t> ConFilo(const std::vector<RigaMessaggio>& righe,
                                      const std::function<std::vector<int32_t>(int32_t)>& filo);
  static std::vector<int32_t> IdDi(const std::vector<RigaMessaggio>& righe);

  // ---- list menu ----
  struct MenuElenco {
    bool Annulla = false;
    bool SegnaLetto = false;
    bool SegnaNonLetto = false;
    bool Elimina = false;
    bool SalvaEml = false;
    bool Rispondi = false;  // also "Rispondi a tutti" and "Inoltra"
    bool Agenda = false;
    bool Etichetta = false;
    bool SpostaIn = false;
    bool operator==(const MenuElenco&) const = default;
  };
  static MenuElenco StatoMenuElenco(const std::vector<RigaMessaggio>& selezionate, bool annullabile,
                                    bool calendario, size_t destinazioni);
  // What M does: mark read when any selected row is unread.
  static bool LettoDaImpostare(const std::vector<RigaMessaggio>& selezionate);

  // ---- labels ----
  // Whether the row carries the keyword, ignoring letter case.
  static bool HaEtichetta(const RigaMessaggio& riga, std::string_view chiave);
  // Ticked in the label menu: at least one row, and every row carries it.
  static bool Spuntata(const std::vector<RigaMessaggio>& righe, std::string_view chiave);
  static bool QualcheEtichetta(const std::vector<RigaMessaggio>& righe);
  // The digit shown beside the label at `posizione` (0-based): 1 to 9 for the first nine.
  static std::optional<int> CifraDi(size_t posizione);
  // A label digit pressed in the list with `etichette` labels defined.
  enum class AzioneCifra { Nulla, TogliTutte, Inverti };
  static AzioneCifra Cifra(int cifra, size_t etichette);

  // ---- move targets ----
  // The account root of an open folder path: up to its first "/".
  static std::string Radice(std::string_view percorso);

  // ---- drag ----
  static constexpr double SogliaTrascinamento = 8.0;
  // A drag starts once the pointer is at least 8 pixels from the press on either axis.
  static bool IniziaTrascinamento(double dx, double dy);
  // The drag's text: the ids in decimal joined by "," without spaces.
  static std::string DatiTrascinamento(const std::vector<int32_t>& ids);
  // The drop's ids, strictly: decimal numbers above 0 joined by ","; none for anything else (any
  // program may offer the format). Never throws.
  static std::optional<std::vector<int32_t>> IdsRilasciati(std::string_view testo);

  // ---- saved searches ----
  // "\x01ricerche/" + name.
  static std::string PercorsoRicerca(std::string_view nome);
  static bool Virtuale(std::string_view percorso) { return !percorso.empty() && percorso.front() == '\x01'; }
  // Equal ignoring letter case (full case folding).
  static bool UgualiSenzaCaso(std::string_view a, std::string_view b);
  // "Scrivi un nome." for a blank name; "C'è già una ricerca salvata con questo nome." when another
  // search (other than `proprio`, compared exactly) has the trimmed name ignoring case.
  static std::optional<std::string> ProblemaNome(const std::vector<VelRicercaSalvata>& ricerche,
                                                 std::string_view nome, std::optional<std::string_view> proprio);
  static std::optional<std::string> TestoNonVuoto(std::string_view testo);
  // The save button: a query that no saved search holds exactly, with the calendar not shown.
  static bool MostraSalva(const std::vector<VelRicercaSalvata>& ricerche, std::string_view testo,
                          bool calendarioMostrato);
  // Copies of the list: every search named `nome` (exactly) renamed, given a new query, or left out.
  static std::vector<VelRicercaSalvata> Rinomina(std::vector<VelRicercaSalvata> ricerche, std::string_view nome,
                                                 const std::string& nuovo);
  static std::vector<VelRicercaSalvata> CambiaTesto(std::vector<VelRicercaSalvata> ricerche, std::string_view nome,
                                                    const std::string& testo);
  static std::vector<VelRicercaSalvata> Togli(std::vector<VelRicercaSalvata> ricerche, std::string_view nome);

  // ---- folder and account menus ----
  struct MenuCartella {
    bool SegnaTutte = false;
    int Svuota = 0;  // 0 not shown, 1 "Svuota cestino", 2 "Svuota posta indesiderata"
    bool SvuotaAttivo = false;
    bool Regole = false;
    bool NuovaCartella = false;
    bool Rinomina = false;  // also "Elimina cartella…"
    bool UsaCome = false;
    bool Rimuovi = false;   // "Rimuovi l'archivio importato…" shown
    bool operator==(const MenuCartella&) const = default;
  };
  // `svuotabile` 0/1/2 as the engine tells; `archivio`: the row is a local archive's root;
  // `diAccount`: the row lies under an account's root. The folders of the feeds, of the newsgroups
  // and of the imported archives belong to no account: the engine refuses to create, rename or
  // delete them, so those entries are not offered there.
  static MenuCartella StatoMenuCartella(int32_t totale, int32_t nonLette, int svuotabile, bool regoleAttive,
                                        bool protetta, bool archivio, bool diAccount);
  // (up, down) of the account at position p of n (p = -1: unknown).
  static std::pair<bool, bool> FrecceAccount(int p, int n);
  // The open folder is the folder or lies below it.
  static bool Dentro(std::string_view aperta, std::string_view cartella);
  // The open folder's path once `rinominata` (the folder itself or one above it) took the last level
  // `nuovoLivello` (as the archive names it on disk); any other open folder stays as it is.
  static std::string DopoRinomina(std::string_view aperta, std::string_view rinominata, std::string_view nuovoLivello);
  // "…" taken off both ends.
  static std::string SenzaPuntini(std::string s);
};
