/*
 * Builds the tree of MIME parts from a message's bytes and gives each part's file name, id and
 * decoded body. WMimeParser::Analizza uses a stack of pending parts instead of recursion: Riempi
 * reads the headers of one part, Dividi cuts a multipart body, and the pieces are pushed as
 * children. Bodies are views into the original buffer, which the views keep alive, and are decoded
 * only when asked for. Problems are appended to `errori`, and a multipart that cannot be cut stays
 * a raw leaf.
 */
#include "mail/model/WMimePart.h"

#include <algorithm>
#include <cstring>

#include "mail/model/WMimeCharset.h"
#include "mail/model/WMimeTesto.h"

using detail::Trim;

// The pointer and size are read before the move, which leaves `buffer` null.
WVistaByte::WVistaByte(std::shared_ptr<const std::string> buffer) {
  if (!buffer) return;
  dati_ = buffer->data();
  n_ = buffer->size();
  proprietario_ = std::move(buffer);
}

WVistaByte::WVistaByte(std::shared_ptr<const std::vector<uint8_t>> buffer) {
  if (!buffer) return;
  dati_ = reinterpret_cast<const char*>(buffer->data());
  n_ = buffer->size();
  proprietario_ = std::move(buffer);
}

// The view owns its copy, so it may outlive the bytes passed in.
WVistaByte WVistaByte::Copia(std::string_view byte) {
  return WVistaByte(std::make_shared<const std::string>(byte));
}

// `inizio` is clamped first so that `n_ - inizio` cannot wrap around. On 10 bytes, Sotto(8, 5)
// gives the last 2 and Sotto(20, 5) gives an empty view. The result shares ownership of the
// buffer.
WVistaByte WVistaByte::Sotto(size_t inizio, size_t n) const noexcept {
  inizio = std::min(inizio, n_);
  n = std::min(n, n_ - inizio);
  return WVistaByte(proprietario_, dati_ ? dati_ + inizio : nullptr, n);
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string_view> WMimePart::Charset() const noexcept {
  // An empty charset parameter counts as absent.
  auto c = ParametriTipo.Trova("charset");
  if (!c || c->empty()) return std::nullopt;
  return c;
}

std::optional<std::string> WMimePart::NomeFile() const {
  // The disposition's "filename" goes before the type's "name"; a blank one does not stop the
  // search.
  for (auto [mappa, nome] : {std::pair{&ParametriDisposizione, "filename"}, std::pair{&ParametriTipo, "name"}}) {
    if (auto v = mappa->Trova(nome)) {
      const std::string_view t = Trim(*v);
      if (!t.empty()) return std::string(t);
    }
  }
  return std::nullopt;
}

std::optional<std::string> WMimePart::ContentId() const {
  auto v = Intestazioni.Valore("Content-ID");
  if (!v) return std::nullopt;
  std::string_view t = Trim(*v);
  while (!t.empty() && (t.front() == '<' || t.front() == '>')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '<' || t.back() == '>')) t.remove_suffix(1);
  // Spaces may stand inside the brackets, as in "< abc >", hence the second trim. A value of only
  // brackets counts as absent.
  t = Trim(t);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Appends to `out` without clearing it. The comparisons are exact and rely on Riempi having
// lowered the case of Codifica; any other encoding copies the bytes.
void WMimePart::CorpoDecodificatoIn(std::string& out) const {
  if (Corpo.Vuota()) return;
  if (Codifica == "base64")
    WMimeDecoder::Base64In(out, Corpo.Dati(), Corpo.Lunghezza());
  else if (Codifica == "quoted-printable")
    WMimeDecoder::QuotedPrintableIn(out, Corpo.Dati(), Corpo.Lunghezza(), false);
  else
    out.append(Corpo.Byte());
}

std::vector<uint8_t> WMimePart::CorpoDecodificato() const {
  if (Corpo.Vuota()) return {};
  if (Codifica == "base64") return WMimeDecoder::Base64(Corpo.Dati(), Corpo.Lunghezza());
  if (Codifica == "quoted-printable") return WMimeDecoder::QuotedPrintable(Corpo.Dati(), Corpo.Lunghezza(), false);
  const auto* p = reinterpret_cast<const uint8_t*>(Corpo.Dati());
  return std::vector<uint8_t>(p, p + Corpo.Lunghezza());
}

std::string WMimePart::Testo() const {
  std::string out;
  const auto cs = Charset();
  // Without a usable charset this stays empty, and the conversion guesses between UTF-8 and
  // Windows-1252.
  const auto charset = cs ? WMimeCharset::Trova(*cs) : std::nullopt;
  // The transfer encoding has to be undone before the charset is applied. A body without one is
  // converted straight from the view, sparing a copy.
  if (Codifica == "base64" || Codifica == "quoted-printable") {
    std::string byte;
    CorpoDecodificatoIn(byte);
    WMimeCharset::DecodificaIn(out, byte, charset);
  } else {
    WMimeCharset::DecodificaIn(out, Corpo.Byte(), charset);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

size_t WMimeParser::FineIntestazioni(const void* dati, size_t n, size_t& inizioCorpo) noexcept {
  // Returns the header length with its last line end, and sets `inizioCorpo` past the blank line.
  // For "A: b\r\n\r\nxy" it returns 6 and the body starts at 8.
  const char* p = static_cast<const char*>(dati);
  if (!p || n == 0) {
    inizioCorpo = 0;
    return 0;
  }
  // A leading blank line means there are no headers at all; the loop below would miss it, since it
  // looks for a blank line after another line's end.
  if (p[0] == '\n') {
    inizioCorpo = 1;
    return 0;
  }
  if (n >= 2 && p[0] == '\r' && p[1] == '\n') {
    inizioCorpo = 2;
    return 0;
  }
  size_t i = 0;
  while (i < n) {
    const void* lf = std::memchr(p + i, '\n', n - i);
    if (!lf) break;
    const size_t k = static_cast<size_t>(static_cast<const char*>(lf) - p);
    if (k + 1 < n && p[k + 1] == '\n') {
      inizioCorpo = k + 2;
      return k + 1;
    }
    if (k + 2 < n && p[k + 1] == '\r' && p[k + 2] == '\n') {
      inizioCorpo = k + 3;
      return k + 1;
    }
    i = k + 1;
  }
  // With no blank line everything is headers and the body is empty.
  inizioCorpo = n;
  return n;
}

namespace {

// An empty range gives true, which is the usual case of a delimiter line with nothing after it.
bool SoloSpaziTab(const char* a, const char* b) noexcept {
  for (; a < b; ++a)
    if (*a != ' ' && *a != '\t') return false;
  return true;
}

// Offsets into the multipart body, with `fine` excluded.
struct Tratto {
  size_t inizio, fine;
};

// Respectively: the closing line was found, the body ended before one, or no delimiter line was
// there at all.
enum class EsitoDivisione { Chiuso, SenzaChiusura, MaiTrovato };

// Cuts a multipart body at its delimiter lines; preamble and epilogue are dropped.
EsitoDivisione Dividi(std::string_view corpo, std::string_view delimitatore, std::vector<Tratto>& tratti) {
  const char* p = corpo.data();
  const size_t n = corpo.size();
  const size_t dl = delimitatore.size();
  bool trovato = false;
  size_t inizio = 0;
  size_t da = 0;
  while (da + dl <= n) {
    const void* hit = memmem(p + da, n - da, delimitatore.data(), dl);
    if (!hit) break;
    const size_t i = static_cast<size_t>(static_cast<const char*>(hit) - p);
    // A hit that turns out not to be a delimiter line resumes the search one byte further on.
    da = i + 1;
    // A delimiter counts only at the start of the body or of a line.
    if (i > 0 && p[i - 1] != '\n') continue;
    const void* lf = std::memchr(p + i + dl, '\n', n - i - dl);
    const size_t fineRiga = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p) : n;
    size_t fineContenuto = fineRiga;
    if (lf && fineContenuto > i + dl && p[fineContenuto - 1] == '\r') --fineContenuto;
    const char* resto = p + i + dl;
    const char* restoFine = p + fineContenuto;
    bool chiusura = false;
    // Only blanks may follow the delimiter, or "--" and blanks on the closing line. With boundary
    // "ab" the line "--abc" is therefore ordinary content, which matters when one nested boundary
    // begins like another.
    if (!SoloSpaziTab(resto, restoFine)) {
      if (restoFine - resto >= 2 && resto[0] == '-' && resto[1] == '-' && SoloSpaziTab(resto + 2, restoFine))
        chiusura = true;
      else
        continue;
    }
    if (trovato) {
      // The line break before a delimiter belongs to the delimiter, not to the part: in
      // "--b\r\nhi\r\n--b--" the second hit is at 9 and the part is [5, 7).
      size_t fine = i;
      if (fine > 0 && p[fine - 1] == '\n') {
        --fine;
        if (fine > 0 && p[fine - 1] == '\r') --fine;
      }
      // When two delimiter lines follow each other, `fine` falls before `inizio`: "--b\n--b\n"
      // would give 3 against 4. The maximum makes that an empty part instead of a negative length.
      tratti.push_back({inizio, std::max(fine, inizio)});
    }
    trovato = true;
    if (chiusura) return EsitoDivisione::Chiuso;
    inizio = lf ? fineRiga + 1 : n;
    da = inizio;
  }
  if (!trovato) return EsitoDivisione::MaiTrovato;
  // Without a closing line the last part runs to the end of the body.
  tratti.push_back({inizio, n});
  return EsitoDivisione::SenzaChiusura;
}

// The boundary as the bytes it must match: characters outside ASCII cannot be written in a
// delimiter line and stand as "?".
std::string Delimitatore(std::string_view boundary) {
  std::string d = "--";
  d.reserve(boundary.size() + 2);
  // Each UTF-8 lead byte becomes "?" and continuation bytes are skipped, so a two-byte "é" gives
  // one "?", not two.
  for (size_t i = 0; i < boundary.size(); ++i) {
    const auto c = static_cast<unsigned char>(boundary[i]);
    if (c < 0x80) {
      d.push_back(static_cast<char>(c));
    } else if ((c & 0xC0) != 0x80) {
      d.push_back('?');
    }
  }
  return d;
}

// Whether the body holds a delimiter line of the boundary.
bool DelimitatoreNelCorpo(std::string_view corpo, std::string_view boundary) {
  std::vector<Tratto> tratti;
  // An empty boundary is refused first, because its delimiter would be a bare "--" and would match
  // a line holding only that.
  return !boundary.empty() && Dividi(corpo, Delimitatore(boundary), tratti) != EsitoDivisione::MaiTrovato;
}

// The boundary of the first line of the body that looks like a delimiter line ("--" and 1 to 70
// boundary characters, not a closing one); empty when there is none.
std::string BoundaryDalCorpo(std::string_view corpo) {
  size_t i = 0;
  while (i < corpo.size()) {
    const size_t lf = corpo.find('\n', i);
    std::string_view riga = corpo.substr(i, lf == std::string_view::npos ? std::string_view::npos : lf - i);
    i = lf == std::string_view::npos ? corpo.size() : lf + 1;
    while (!riga.empty() && (riga.back() == '\r' || riga.back() == ' ' || riga.back() == '\t')) riga.remove_suffix(1);
    // The bounds are the two dashes plus 1 to 70 characters, counted after trailing blanks are
    // removed.
    if (riga.size() < 3 || riga.size() > 72 || !riga.starts_with("--")) continue;
    const std::string_view b = riga.substr(2);
    if (b.ends_with("--")) continue;
    const bool valido = std::all_of(b.begin(), b.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
             std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
    });
    if (valido) return std::string(b);
  }
  return {};
}

// Fills one part from its bytes without descending into it. Fields whose header is missing keep
// the values they already had.
void Riempi(WMimePart& parte, const WVistaByte& vista, std::vector<std::string>& errori) {
  size_t inizioCorpo = 0;
  const size_t lunghezza = WMimeParser::FineIntestazioni(vista.Dati(), vista.Lunghezza(), inizioCorpo);
  parte.Intestazioni = WMimeHeaders::Analizza(vista.Dati(), lunghezza, &errori);
  parte.Intero = vista;
  // Set before the type is chosen, since that choice may have to search the body for delimiter
  // lines.
  parte.Corpo = vista.Sotto(inizioCorpo, vista.Lunghezza() - inizioCorpo);

  const WMimeHeaders& h = parte.Intestazioni;
  std::optional<std::string_view> tipo = h.Valore("Content-Type");
  if (tipo) {
    // Several Content-Type headers: the first one stands unless another is a multipart whose
    // delimiter lines the body holds (the first then says nothing true about the body).
    const auto valori = h.Valori("Content-Type");
    if (valori.size() > 1) {
      for (const auto v : valori) {
        WMimeParametri parametri;
        std::string principale = WMimeHeaders::Parametri(v, parametri);
        detail::RendiMinuscolo(principale);
        const std::string* boundary = parametri.Cerca("boundary");
        if (principale.starts_with("multipart/") && boundary && DelimitatoreNelCorpo(parte.Corpo.Byte(), *boundary)) {
          // Reported only when the choice differs from the first header's value.
          if (v != *tipo) errori.push_back("più intestazioni Content-Type: vale quella che corrisponde al corpo");
          tipo = v;
          break;
        }
      }
    }
  }
  if (tipo) {
    std::string principale = WMimeHeaders::Parametri(*tipo, parte.ParametriTipo);
    // A type without "/" is ignored and TipoMedia stays as it was, but the parameters read with it
    // are kept.
    if (principale.find('/') != std::string::npos) {
      detail::RendiMinuscolo(principale);
      parte.TipoMedia = std::move(principale);
    }
  }
  if (auto disp = h.Valore("Content-Disposition")) {
    std::string principale = WMimeHeaders::Parametri(*disp, parte.ParametriDisposizione);
    if (!principale.empty()) {
      detail::RendiMinuscolo(principale);
      parte.Disposizione = std::move(principale);
    }
  }
  // Lower case and trimmed, because the body methods compare it exactly.
  if (auto cod = h.Valore("Content-Transfer-Encoding")) parte.Codifica = detail::Minuscolo(Trim(*cod));
}

}  // namespace

WMimePart WMimeParser::Analizza(const WVistaByte& vista, std::vector<std::string>& errori, int profondita,
                                const WMimeLimiti& limiti) {
  struct Lavoro {
    // Points at `radice` or into a parent's Parti. It stays valid because each Parti is resized
    // once, before its children are pushed, and not touched again in the loop.
    WMimePart* parte;
    WVistaByte vista;
    int profondita;
  };
  WMimePart radice;
  std::vector<Lavoro> pila;
  pila.push_back({&radice, vista, profondita});
  std::vector<Tratto> tratti;
  size_t parti = 1;

  while (!pila.empty()) {
    // Moved out before the pop, because pushing the children may reallocate the stack.
    Lavoro l = std::move(pila.back());
    pila.pop_back();
    WMimePart& parte = *l.parte;
    Riempi(parte, l.vista, errori);
    if (!parte.Multipart()) continue;  // message/rfc822 included: it stays one leaf
    // Depth counts from the caller's `profondita`. With a limit of 3 and a start of 0, multiparts
    // at depths 0 to 2 are cut and one at depth 3 is left whole.
    if (l.profondita >= limiti.ProfonditaMassima) {
      errori.push_back("multipart annidati oltre " + std::to_string(limiti.ProfonditaMassima) +
                       " livelli: il resto resta grezzo");
      continue;
    }
    const std::string* dichiarato = parte.ParametriTipo.Cerca("boundary");
    // A copy, so that a boundary found in the body can replace it while ParametriTipo keeps what
    // was declared.
    std::string boundaryLetto = dichiarato ? *dichiarato : std::string();
    const std::string* boundary = &boundaryLetto;
    tratti.clear();
    auto esito = EsitoDivisione::MaiTrovato;
    if (boundary->empty())
      errori.push_back("multipart senza boundary");
    else if (esito = Dividi(parte.Corpo.Byte(), Delimitatore(*boundary), tratti); esito == EsitoDivisione::MaiTrovato)
      errori.push_back("boundary \"" + *boundary + "\" mai trovato nel corpo");
    if (esito == EsitoDivisione::MaiTrovato) {
      // The body's own first delimiter-looking line is tried before the body stays raw; it counts
      // only when its closing line is there too, so that ordinary text is never cut up.
      boundaryLetto = BoundaryDalCorpo(parte.Corpo.Byte());
      if (boundaryLetto.empty()) continue;
      tratti.clear();
      esito = Dividi(parte.Corpo.Byte(), Delimitatore(boundaryLetto), tratti);
      // Here a missing closing line is enough to give up, unlike with a declared boundary, where
      // the pieces are still used.
      if (esito != EsitoDivisione::Chiuso) {
        tratti.clear();
        continue;
      }
      errori.push_back("boundary ricavato dal corpo: \"" + boundaryLetto + "\"");
    }
    if (esito == EsitoDivisione::SenzaChiusura)
      errori.push_back("manca il boundary di chiusura \"" + *boundary + "--\"");
    // The limit covers the whole tree and refuses a multipart entirely: with 98 parts counted and
    // a limit of 100, 3 more are rejected. The count does not grow then, so a smaller multipart
    // later on may still be cut.
    if (parti + tratti.size() > limiti.PartiMassime) {
      errori.push_back("oltre " + std::to_string(limiti.PartiMassime) + " parti: il resto resta grezzo");
      continue;
    }
    parti += tratti.size();
    parte.Parti.resize(tratti.size());
    // Pushed last to first so that the first child is popped first; parts are then read, and
    // errors reported, in message order.
    for (size_t k = tratti.size(); k-- > 0;)
      pila.push_back({&parte.Parti[k], parte.Corpo.Sotto(tratti[k].inizio, tratti[k].fine - tratti[k].inizio),
                      l.profondita + 1});
  }
  return radice;
}
