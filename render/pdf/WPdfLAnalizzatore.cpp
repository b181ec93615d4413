/*
 * Turns PDF bytes into values by moving one cursor, Posizione, over them. Leggi looks at the first
 * significant byte and hands over to the reader for that construct; LeggiArray and LeggiDiz call
 * Leggi again for their contents, so nesting is recursion, and WPdfLLivello counts its depth. The
 * specific readers expect the cursor to stand on their opening byte and leave it past what they
 * consumed. InizioFlusso and DatiInLinea carry on from where a dictionary or an ID word ended,
 * while the static searches take their own range and leave the cursor alone.
 */
#include "render/pdf/WPdfLAnalizzatore.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

bool Cifra(uint8_t c) { return c >= '0' && c <= '9'; }

// Saturates because casting an out-of-range double to int32_t is undefined. NaN gives 0,
// 4294967296 gives 2147483647, and -7.9 gives -7, the fraction being cut toward zero.
int32_t TroncaIntero(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

}  // namespace

// Keeps the nesting depth of the array or dictionary being read.
struct WPdfLLivello {
  explicit WPdfLLivello(WPdfLAnalizzatore& a) : a_(a) {
    if (++a_.profondita_ > WPdfLAnalizzatore::kProfonditaMassima) {
      // A constructor that throws never gets its destructor run, so the increment has to be undone
      // here. Level 256 is accepted and level 257 throws.
      --a_.profondita_;
      throw WPdfLException("annidamento troppo profondo");
    }
  }
  // Also runs while an exception unwinds the recursion, so the counter is back at its earlier
  // value when a caller catches the error.
  ~WPdfLLivello() { --a_.profondita_; }
  // A copy would decrement the counter a second time for one increment.
  WPdfLLivello(const WPdfLLivello&) = delete;
  WPdfLLivello& operator=(const WPdfLLivello&) = delete;
  WPdfLAnalizzatore& a_;
};

WPdfLAnalizzatore::WPdfLAnalizzatore(std::span<const uint8_t> dati, int32_t posizione)
    : Posizione(posizione), dati_(dati) {
  // Positions are int32_t and Fine() narrows the size to that type, so longer data could not be
  // indexed.
  if (dati_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw WPdfLException("dati troppo grandi");
}

void WPdfLAnalizzatore::SaltaSpazi() {
  const int32_t n = Fine();
  // Callers may set any position; a negative one must be corrected before the cast to size_t turns
  // it into a huge index.
  if (Posizione < 0) Posizione = 0;
  while (Posizione < n) {
    const uint8_t c = dati_[static_cast<size_t>(Posizione)];
    if (Spazio(c)) {
      ++Posizione;
    } else if (c == '%') {
      // Stops on the line end without consuming it; the outer loop then skips it as whitespace.
      while (Posizione < n && dati_[static_cast<size_t>(Posizione)] != '\r' &&
             dati_[static_cast<size_t>(Posizione)] != '\n')
        ++Posizione;
    } else {
      break;
    }
  }
}

bool WPdfLAnalizzatore::Finito() {
  SaltaSpazi();
  return Posizione >= Fine();
}

// Each successful call consumes at least one byte, which the loops in LeggiArray and LeggiDiz
// depend on to finish.
WPdfLValore WPdfLAnalizzatore::Leggi() {
  SaltaSpazi();
  const int32_t n = Fine();
  if (Posizione >= n) throw WPdfLException("fine dei dati");
  const uint8_t c = dati_[static_cast<size_t>(Posizione)];
  switch (c) {
    case '(':
      return WPdfLValore::Stringa(LeggiStringaLetterale());
    case '<':
      if (Posizione + 1 < n && dati_[static_cast<size_t>(Posizione) + 1] == '<')
        return WPdfLValore::Diz(LeggiDiz());
      return WPdfLValore::Stringa(LeggiStringaEsadecimale());
    case '/':
      return WPdfLValore::Nome(LeggiNome());
    case '[':
      return WPdfLValore::Array(LeggiArray());
    // A closing byte with nothing to close becomes a one-character word, so the cursor still moves
    // on.
    case ')': case '>': case ']': case '{': case '}':
      ++Posizione;
      return WPdfLValore::Parola(std::string(1, static_cast<char>(c)));
    default:
      break;
  }
  if (c == '+' || c == '-' || c == '.' || Cifra(c)) {
    bool intero = true;
    const double v = LeggiNumero(intero);
    // A non-negative integer may begin a reference such as "12 0 R", which only the next two
    // tokens can tell. Here v is 12 and g is 0, and the R makes them a single value.
    if (intero && v >= 0) {
      const int32_t dopo = Posizione;
      SaltaSpazi();
      if (Posizione < n && Cifra(dati_[static_cast<size_t>(Posizione)])) {
        bool intero2 = true;
        const double g = LeggiNumero(intero2);
        if (intero2) {
          SaltaSpazi();
          // The R must stand alone. In "1 0 0 RG" the last two numbers are followed by an R too,
          // but the G after it keeps them plain numbers.
          if (Posizione < n && dati_[static_cast<size_t>(Posizione)] == 'R' &&
              (Posizione + 1 == n || Spazio(dati_[static_cast<size_t>(Posizione) + 1]) ||
               Delimitatore(dati_[static_cast<size_t>(Posizione) + 1]))) {
            ++Posizione;
            return WPdfLValore::Rif(TroncaIntero(v), TroncaIntero(g));
          }
        }
      }
      // Not a reference: go back to just after the first number, so that the second one is
      // returned by the next call.
      Posizione = dopo;
    }
    return WPdfLValore::Numero(v);
  }
  std::string parola = LeggiParola();
  if (parola == "true") return WPdfLValore::Booleano(true);
  if (parola == "false") return WPdfLValore::Booleano(false);
  if (parola == "null") return {};
  return WPdfLValore::Parola(std::move(parola));
}

std::string WPdfLAnalizzatore::LeggiParola() {
  const int32_t n = Fine();
  const int32_t inizio = Posizione;
  while (Posizione < n && !Spazio(dati_[static_cast<size_t>(Posizione)]) &&
         !Delimitatore(dati_[static_cast<size_t>(Posizione)]))
    ++Posizione;
  return std::string(reinterpret_cast<const char*>(dati_.data()) + inizio,
                     static_cast<size_t>(Posizione - inizio));
}

// Scans the whole run of digits and dots first and converts it afterwards, so a malformed number
// is consumed entirely and the next read does not start in its middle. A dot anywhere clears
// `intero`, even in "5.".
double WPdfLAnalizzatore::LeggiNumero(bool& intero) {
  const int32_t n = Fine();
  intero = true;
  const int32_t inizio = Posizione;
  if (Posizione < n && (dati_[static_cast<size_t>(Posizione)] == '+' ||
                        dati_[static_cast<size_t>(Posizione)] == '-'))
    ++Posizione;
  bool soloCifre = true;
  while (Posizione < n) {
    const uint8_t c = dati_[static_cast<size_t>(Posizione)];
    if (c == '.') {
      intero = false;
      soloCifre = false;
    } else if (!Cifra(c)) {
      break;
    }
    ++Posizione;
  }
  const char* p = reinterpret_cast<const char*>(dati_.data()) + inizio;
  const char* e = reinterpret_cast<const char*>(dati_.data()) + Posizione;
  bool negativo = false;
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  if (p < e && (*p == '+' || *p == '-')) {
    negativo = *p == '-';
    ++p;
  }
  if (p == e || (e - p == 1 && *p == '.')) return 0;
  // Up to 15 digits stay below 2^53, so every step is exact in a double: "123" goes 1, 12, 123.
  if (soloCifre && e - p <= 15) {
    double v = 0;
    for (const char* q = p; q < e; ++q) v = v * 10 + (*q - '0');
    return negativo ? -v : v;
  }
  double v = 0;
  auto r = std::from_chars(p, e, v, std::chars_format::fixed);
  if (r.ec == std::errc::result_out_of_range) {
    // Far beyond any coordinate a page can use; keep the sign and the order of magnitude.
    v = std::numeric_limits<double>::max();
  } else if (r.ec != std::errc() || r.ptr != e) {
    // "1.2.3" ends here: the conversion stops at the second dot, short of e, and the result is 0.
    return 0;
  }
  return negativo ? -v : v;
}

std::string WPdfLAnalizzatore::LeggiNome() {
  const int32_t n = Fine();
  ++Posizione;
  std::string testo;
  while (Posizione < n) {
    const uint8_t c = dati_[static_cast<size_t>(Posizione)];
    if (Spazio(c) || Delimitatore(c)) break;
    // Two hexadecimal digits after "#" give one byte: "#41" is 4 * 16 + 1 = 65, "A". This comes
    // after the delimiter test, so an escaped space or slash joins the name instead of ending it.
    // Without two valid digits the "#" is kept as it is.
    if (c == '#' && Posizione + 2 < n) {
      const int h = Esa(dati_[static_cast<size_t>(Posizione) + 1]);
      const int l = Esa(dati_[static_cast<size_t>(Posizione) + 2]);
      if (h >= 0 && l >= 0) {
        testo.push_back(static_cast<char>(h * 16 + l));
        Posizione += 3;
        continue;
      }
    }
    testo.push_back(static_cast<char>(c));
    ++Posizione;
  }
  return testo;
}

WPdfLByte WPdfLAnalizzatore::LeggiStringaLetterale() {
  const int32_t n = Fine();
  ++Posizione;
  // Counts open parentheses. Balanced inner pairs belong to the text, and only the one that closes
  // the first level ends the string; running out of data ends it as well.
  int profondita = 1;
  WPdfLByte s;
  while (Posizione < n) {
    const uint8_t c = dati_[static_cast<size_t>(Posizione++)];
    if (c == '(') {
      ++profondita;
      s.push_back(c);
    } else if (c == ')') {
      if (profondita == 1) break;
      --profondita;
      s.push_back(c);
    } else if (c == '\\') {
      if (Posizione >= n) break;
      const uint8_t e = dati_[static_cast<size_t>(Posizione++)];
      switch (e) {
        // A backslash before a line end continues the string and adds nothing; CR LF counts as one
        // line end.
        case '\n':
          break;
        case '\r':
          if (Posizione < n && dati_[static_cast<size_t>(Posizione)] == '\n') ++Posizione;
          break;
        case 'b': s.push_back(8); break;
        case 'f': s.push_back(12); break;
        case 'n': s.push_back(10); break;
        case 'r': s.push_back(13); break;
        case 't': s.push_back(9); break;
        default:
          // One to three octal digits: "\101" goes 1, 8, 65. Three digits can reach 511, so only
          // the low eight bits are kept.
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            for (int k = 0; k < 2 && Posizione < n && dati_[static_cast<size_t>(Posizione)] >= '0' &&
                            dati_[static_cast<size_t>(Posizione)] <= '7';
                 ++k)
              v = v * 8 + (dati_[static_cast<size_t>(Posizione++)] - '0');
            s.push_back(static_cast<uint8_t>(v & 0xFF));
          } else {
            // Before any other byte the backslash is dropped. Escaped parentheses come this way
            // and so do not touch the depth.
            s.push_back(e);
          }
      }
    } else {
      s.push_back(c);
    }
  }
  return s;
}

WPdfLByte WPdfLAnalizzatore::Esadecimali(std::span<const uint8_t> dati, size_t& letti) {
  WPdfLByte s;
  s.reserve(dati.size() / 2);
  // The high nibble waiting for its partner, or -1. "4A5>" gives 0x4A, and then the leftover 5
  // gives 0x50.
  int alto = -1;
  size_t i = 0;
  while (i < dati.size()) {
    const uint8_t c = dati[i++];
    if (c == '>') break;
    const int v = Esa(c);
    if (v < 0) continue;
    if (alto < 0) {
      alto = v;
    } else {
      s.push_back(static_cast<uint8_t>(alto * 16 + v));
      alto = -1;
    }
  }
  if (alto >= 0) s.push_back(static_cast<uint8_t>(alto * 16));
  letti = i;
  return s;
}

WPdfLByte WPdfLAnalizzatore::LeggiStringaEsadecimale() {
  ++Posizione;
  size_t letti = 0;
  WPdfLByte s = Esadecimali(dati_.subspan(static_cast<size_t>(Posizione)), letti);
  // The count includes the closing ">", so the cursor lands behind the string.
  Posizione += static_cast<int32_t>(letti);
  return s;
}

std::shared_ptr<WPdfLArray> WPdfLAnalizzatore::LeggiArray() {
  WPdfLLivello livello(*this);
  const int32_t n = Fine();
  ++Posizione;
  auto a = std::make_shared<WPdfLArray>();
  for (;;) {
    SaltaSpazi();
    if (Posizione >= n) break;
    if (dati_[static_cast<size_t>(Posizione)] == ']') {
      ++Posizione;
      break;
    }
    WPdfLValore v = Leggi();
    // These words cannot be elements; they show that the "]" is missing, and stopping keeps the
    // array from swallowing what follows.
    if (v.EParola("endobj") || v.EParola("stream") || v.EParola("endstream")) break;
    a->push_back(std::move(v));
  }
  return a;
}

std::shared_ptr<WPdfLDiz> WPdfLAnalizzatore::LeggiDiz() {
  WPdfLLivello livello(*this);
  const int32_t n = Fine();
  Posizione += 2;
  auto d = std::make_shared<WPdfLDiz>();
  auto chiusura = [&] {
    return Posizione + 1 < n && dati_[static_cast<size_t>(Posizione)] == '>' &&
           dati_[static_cast<size_t>(Posizione) + 1] == '>';
  };
  for (;;) {
    SaltaSpazi();
    if (Posizione >= n) break;
    if (chiusura()) {
      Posizione += 2;
      break;
    }
    WPdfLValore chiave = Leggi();
    if (chiave.EParola("endobj") || chiave.EParola("stream")) {
      // Step back over the word so that the caller finds it again; InizioFlusso needs to see
      // "stream". The text's length is the number of bytes read, because LeggiParola copies them
      // unchanged.
      Posizione -= static_cast<int32_t>(chiave.ComeParola()->Testo.size());
      break;
    }
    const WPdfLNome* nome = chiave.ComeNome();
    // Anything but a name in key position is dropped, and reading resumes at the next name.
    if (!nome) continue;
    SaltaSpazi();
    // A key with no value before the end gets a null value; the next turn of the loop handles the
    // closing itself.
    if (chiusura() || Posizione >= n) {
      d->Imposta(nome->Testo, {});
      continue;
    }
    WPdfLValore valore = Leggi();
    d->Imposta(nome->Testo, std::move(valore));
  }
  return d;
}

int32_t WPdfLAnalizzatore::InizioFlusso() {
  const int32_t ricordata = Posizione;
  SaltaSpazi();
  const int32_t n = Fine();
  if (n - Posizione >= 6 &&
      std::memcmp(dati_.data() + Posizione, "stream", 6) == 0) {
    Posizione += 6;
    // Takes at most one CR and one LF, as any further whitespace may already be stream data.
    if (Posizione < n && dati_[static_cast<size_t>(Posizione)] == '\r') ++Posizione;
    if (Posizione < n && dati_[static_cast<size_t>(Posizione)] == '\n') ++Posizione;
    return Posizione;
  }
  Posizione = ricordata;
  return -1;
}

WPdfLByte WPdfLAnalizzatore::DatiInLinea() {
  const int32_t n = Fine();
  if (Posizione < 0) Posizione = 0;
  // Only one separator is skipped, since the bytes after it may be image data that happens to look
  // like whitespace.
  if (Posizione < n && Spazio(dati_[static_cast<size_t>(Posizione)])) ++Posizione;
  const int32_t inizio = Posizione;
  for (int32_t i = inizio; i + 2 < n; ++i) {
    const auto u = static_cast<size_t>(i);
    // Image bytes can contain "EI" by chance, so it counts only between whitespace and whitespace,
    // a delimiter or the end. The whitespace before it is not part of the data.
    if (Spazio(dati_[u]) && dati_[u + 1] == 'E' && dati_[u + 2] == 'I' &&
        (i + 3 == n || Spazio(dati_[u + 3]) || Delimitatore(dati_[u + 3]))) {
      Posizione = i + 3;
      return WPdfLByte(dati_.begin() + inizio, dati_.begin() + i);
    }
  }
  Posizione = n;
  return WPdfLByte(dati_.begin() + inizio, dati_.end());
}

int32_t WPdfLAnalizzatore::Cerca(std::span<const uint8_t> dati, std::string_view testo,
                                 int32_t inizio, int32_t limite) {
  const int64_t n = static_cast<int64_t>(dati.size());
  const int64_t fine = (limite < 0 || limite > n) ? n : limite;
  const int64_t da = inizio < 0 ? 0 : inizio;
  // An empty text is found at the start itself if that lies within the limit.
  if (testo.empty() || da >= fine) return testo.empty() && da <= fine ? static_cast<int32_t>(da) : -1;
  std::string_view campo(reinterpret_cast<const char*>(dati.data()) + da,
                         static_cast<size_t>(fine - da));
  const size_t i = campo.find(testo);
  return i == std::string_view::npos ? -1 : static_cast<int32_t>(da + static_cast<int64_t>(i));
}

int32_t WPdfLAnalizzatore::CercaIndietro(std::span<const uint8_t> dati, std::string_view testo,
                                         int32_t inizio) {
  const int64_t n = static_cast<int64_t>(dati.size());
  // A match cannot begin later than this: with 10 bytes and a text of 5, a start of 9 becomes 5. A
  // text longer than the data makes it negative.
  int64_t da = std::min<int64_t>(inizio, n - static_cast<int64_t>(testo.size()));
  if (da < 0) return -1;
  std::string_view campo(reinterpret_cast<const char*>(dati.data()), static_cast<size_t>(n));
  const size_t i = campo.rfind(testo, static_cast<size_t>(da));
  return i == std::string_view::npos ? -1 : static_cast<int32_t>(i);
}
