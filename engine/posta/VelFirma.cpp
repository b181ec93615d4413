/*
 * Turns an image or an HTML file into a signature and writes HTML message bodies that carry one.
 * Files are size-checked first; an image becomes an img tag with a data address, while HTML goes
 * through Pulisci and then has its local images inlined the same way. At composing time Componi
 * cleans the stored signature again, finds the plain-text signature block in the draft, lifts the
 * data images out as related parts and lets Paragrafi render the text on either side. The patterns
 * in VelEspressioni serve these steps and are built once, at first use. Failures come back as a
 * text for the user or as Fatto left false.
 */
#include "engine/posta/VelFirma.h"

#include <system_error>

#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WBase64.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"
#include "net/http/WUrl.h"
#include "render/html/WHtmlParser.h"
#include "render/html/WHtmlSerializza.h"

namespace velfirma_detail {

using O = WEspressione::Opzioni;

std::string NonTrovato(const std::filesystem::path& p) {
  return Testi::F(WTranslate::T("AllegatoNonTrovato", "Allegato non trovato: {0}"), p.string());
}

// The limit is passed in KB and must agree with the byte constants: 512 for MassimoImmagine
// (524,288 bytes), 1024 for MassimoFileHtml (1,048,576 bytes).
std::string TroppoGrande(int64_t kb) {
  return Testi::F(WTranslate::T("FirmaImmagineGrande",
                                "Il file è troppo grande per una firma (massimo {0} KB): ogni mail lo porterebbe "
                                "con sé."),
                  kb);
}

// The size of a regular file, or nothing when there is none at that path.
std::optional<uint64_t> Dimensione(const std::filesystem::path& p) {
  // The error_code overloads keep a missing or unreadable path from throwing; a file that vanishes
  // between the two calls ends as nothing too.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  const auto n = std::filesystem::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

// Every match of the pattern replaced; the text unchanged when the pattern ran out of time.
std::string Sostituisci(const WEspressione& e, std::string_view testo,
                        const std::function<std::string(const WEspressione::Corrispondenza&)>& f) {
  auto r = e.Sostituisci(testo, f);
  return r ? std::move(*r) : std::string(testo);
}

// The base64 pattern accepts data folded over several lines, so the blanks are taken out before
// decoding.
std::string SenzaSpazi(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!WAscii::Spazio(c)) out += c;
  return out;
}

// Whether `figlio` lies inside `cartella` (both already canonical).
bool Dentro(const std::filesystem::path& figlio, const std::filesystem::path& cartella) {
  // Compares whole path components, not characters: "/a/firma2/x.png" is not inside "/a/firma",
  // though the text begins alike. The folder itself does not count as inside, since at least one
  // component must remain.
  auto c = cartella.begin();
  auto f = figlio.begin();
  for (; c != cartella.end(); ++c, ++f) {
    if (f == figlio.end() || *f != *c) return false;
  }
  return f != figlio.end();
}

}  // namespace velfirma_detail

// ---- the fixed patterns ------------------------------------------------------------------------

const WEspressione& VelEspressioni::Lingua() {
  static const WEspressione e(uR"re(<html lang="([A-Za-z-]+)")re", velfirma_detail::O::Nessuna);
  return e;
}
const WEspressione& VelEspressioni::Corpo() {
  // The greedy group runs to the last closing body tag, and the dot also matches line breaks, so a
  // body of many lines is taken whole.
  static const WEspressione e(uR"re(<body\b[^>]*>(.*)</body>)re",
                              velfirma_detail::O::IgnoraMaiuscole | velfirma_detail::O::PuntoOvunque);
  return e;
}
const WEspressione& VelEspressioni::Pericolosi() {
  // The back reference makes the closing tag carry the same name as the opening one. An element
  // that is never closed does not match here.
  static const WEspressione e(uR"re(<\s*(script|style|iframe|object|embed|form|head|title)\b.*?<\s*/\s*\1\s*>)re",
                              velfirma_detail::O::IgnoraMaiuscole | velfirma_detail::O::PuntoOvunque);
  return e;
}
const WEspressione& VelEspressioni::Chiusi() {
  // Matches single tags, opening or closing, so the text between them stays when they are removed.
  static const WEspressione e(
      uR"re(<\s*/?\s*(script|iframe|object|embed|form|input|button|meta|link|base|html|body|!doctype)\b[^>]*>)re",
      velfirma_detail::O::IgnoraMaiuscole);
  return e;
}
const WEspressione& VelEspressioni::Eventi() {
  static const WEspressione e(uR"re(\s+on[a-z]+\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))re", velfirma_detail::O::IgnoraMaiuscole);
  return e;
}
const WEspressione& VelEspressioni::JavaScript() {
  // Group 1 holds the attribute name and the equals sign, which lets the caller replace just the
  // quoted value.
  static const WEspressione e(uR"re((\b(?:href|src)\s*=\s*)("\s*javascript:[^"]*"|'\s*javascript:[^']*'))re",
                              velfirma_detail::O::IgnoraMaiuscole);
  return e;
}
const WEspressione& VelEspressioni::ImmagineLocale() {
  // The opening quote belongs to prima and the closing one to dopo, so a new address placed
  // between the two groups gives a complete tag again.
  static const WEspressione e(uR"re((?<prima><img\b[^>]*?\bsrc\s*=\s*")(?<src>[^"]+)(?<dopo>"[^>]*>))re",
                              velfirma_detail::O::IgnoraMaiuscole);
  return e;
}
const WEspressione& VelEspressioni::DatiIncorporati() {
  static const WEspressione e(uR"re(data:(?<tipo>image/[a-z0-9.+-]+);base64,(?<dati>[A-Za-z0-9+/=\s]+))re",
                              velfirma_detail::O::IgnoraMaiuscole);
  return e;
}
const WEspressione& VelEspressioni::SembraIndirizzo() {
  static const WEspressione e(uR"re(^(https?://)?(www\.)?[a-z0-9-]+(\.[a-z0-9-]+)+\.?(/\S*)?$)re",
                              velfirma_detail::O::IgnoraMaiuscole);
  return e;
}

// ---- signatures ---------------------------------------------------------------------------------

const std::vector<std::string>& VelFirma::Estensioni() {
  // Keep in step with TipoImmagine: an extension offered here without a type there would be
  // refused by DaImmagine.
  static const std::vector<std::string> e{".png", ".jpg", ".jpeg", ".gif", ".webp"};
  return e;
}

std::optional<std::string> VelFirma::TipoImmagine(const std::filesystem::path& percorso) {
  const std::string nome = percorso.filename().string();
  // The last dot decides, ignoring case: "foto.PNG" is a png, while "foto.png.txt" has no image
  // type.
  const size_t punto = nome.rfind('.');
  if (punto == std::string::npos) return std::nullopt;
  const std::string ext = WAscii::Minuscolo(std::string_view(nome).substr(punto));
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return std::nullopt;
}

VelEsitoFirma VelFirma::DaImmagine(const std::filesystem::path& percorso) {
  using namespace velfirma_detail;
  const auto tipo = TipoImmagine(percorso);
  if (!tipo)
    return {std::nullopt, WTranslate::T("FirmaNonImmagine", "Per la firma serve un'immagine png, jpg, gif o webp.")};
  const auto dimensione = Dimensione(percorso);
  if (!dimensione) return {std::nullopt, NonTrovato(percorso)};
  // Checked before reading so that a huge file is never loaded; the size is checked again on the
  // bytes read, as the file may have grown in between.
  if (*dimensione > static_cast<uint64_t>(MassimoImmagine)) return {std::nullopt, TroppoGrande(512)};
  const auto byte = WFileAtomico::LeggiByte(percorso);
  if (!byte) return {std::nullopt, NonTrovato(percorso)};
  if (byte->size() > static_cast<size_t>(MassimoImmagine)) return {std::nullopt, TroppoGrande(512)};
  // The file name without its extension becomes the alternative text, encoded because it lands
  // inside a quoted attribute.
  return {"<img src=\"data:" + *tipo + ";base64," + CodificaBase64(*byte) + "\" alt=\"" +
              WHtmlSerializza::Codifica(percorso.stem().string()) + "\">",
          std::nullopt};
}

VelEsitoFirma VelFirma::DaFileHtml(const std::filesystem::path& percorso) {
  using namespace velfirma_detail;
  const auto dimensione = Dimensione(percorso);
  if (!dimensione) return {std::nullopt, NonTrovato(percorso)};
  if (*dimensione > static_cast<uint64_t>(MassimoFileHtml)) return {std::nullopt, TroppoGrande(1024)};
  auto testo = WFileAtomico::LeggiTesto(percorso);
  if (!testo) return {std::nullopt, NonTrovato(percorso)};
  // The text in memory may take up to four times the file limit (4,194,304 bytes), so one that is
  // longer than its file is not refused for that alone.
  if (testo->size() > static_cast<size_t>(MassimoFileHtml) * 4) return {std::nullopt, TroppoGrande(1024)};
  // Cleaning comes before inlining, so the image pattern works on the cleaned markup and active
  // content is gone before any file is looked up.
  std::string html = Pulisci(*testo);

  std::error_code ec;
  // Made absolute and canonical because Dentro compares components and needs both paths in the
  // same form.
  const auto cartella = std::filesystem::weakly_canonical(std::filesystem::absolute(percorso, ec).parent_path(), ec);
  html = Sostituisci(VelEspressioni::ImmagineLocale(), html, [&](const WEspressione::Corrispondenza& m) {
    const std::string intera = m.Gruppo(0);
    // Two encodings are undone in turn: HTML entities here, percent escapes below.
    // "Mia%20foto.png" thus finds "Mia foto.png", and an escaped ".." is already resolved when
    // Dentro checks the path.
    const std::string src = WHtmlParser::Decodifica(m.Gruppo(u"src"));
    if (src.empty() || (src.find(':') != std::string::npos && src.front() != '/')) return intera;  // remote or another scheme
    std::string_view relativo = src;
    while (!relativo.empty() && relativo.front() == '/') relativo.remove_prefix(1);
    std::error_code e2;
    const auto file = std::filesystem::weakly_canonical(cartella / WUrl::Decodifica(relativo), e2);
    // Only files inside the signature's own folder: "../" must not reach the user's other pictures.
    if (e2 || !Dentro(file, cartella)) return intera;
    const auto tipo = TipoImmagine(file);
    const auto n = Dimensione(file);
    // An image that cannot be inlined does not fail the signature; its tag stays as it was.
    if (!tipo || !n || *n > static_cast<uint64_t>(MassimoImmagine)) return intera;
    const auto byte = WFileAtomico::LeggiByte(file);
    if (!byte || byte->size() > static_cast<size_t>(MassimoImmagine)) return intera;
    return m.Gruppo(u"prima") + "data:" + *tipo + ";base64," + CodificaBase64(*byte) + m.Gruppo(u"dopo");
  });
  std::string pulito(WRifila(html));
  if (pulito.empty())
    return {std::nullopt, WTranslate::T("FirmaVuota", "Il file HTML non contiene niente da usare come firma.")};
  return {std::move(pulito), std::nullopt};
}

std::string VelFirma::Pulisci(std::string_view html) {
  using namespace velfirma_detail;
  std::string s(html);
  // Without a body element the input is taken as a fragment and cleaned whole.
  if (auto corpo = VelEspressioni::Corpo().Gruppi(s)) s = (*corpo)[1];
  auto togli = [](const WEspressione::Corrispondenza&) { return std::string(); };
  // Must run before Chiusi: with the script tags removed first, the code between them would stay
  // behind as visible text.
  s = Sostituisci(VelEspressioni::Pericolosi(), s, togli);
  s = Sostituisci(VelEspressioni::Chiusi(), s, togli);
  s = Sostituisci(VelEspressioni::Eventi(), s, togli);
  s = Sostituisci(VelEspressioni::JavaScript(), s,
                  [](const WEspressione::Corrispondenza& m) { return m.Gruppo(1) + "\"#\""; });
  // The patterns alone let too much through (tags rebuilt from pieces, unquoted or encoded script
  // addresses, handlers without a blank before them, svg): what is left is parsed and written back
  // with the allowed elements, attributes and addresses only.
  // Nothing that the reader's program would load from elsewhere either: a remote image or a CSS
  // background in a signature is a tracking mark that would go out in every mail.
  s = WHtmlSerializza::Sicuro(WHtmlParser::Analizza(s), true);
  return std::string(WRifila(s));
}

void VelFirma::Paragrafi(std::string& destinazione, std::string_view testo) {
  if (testo.empty()) return;
  // The number of blockquotes open in the output, carried from line to line. For "> a", ">> b",
  // "c" it goes 1, 2, 0: one opened, another opened, then both closed before "c".
  int corrente = 0;
  size_t inizio = 0;
  for (;;) {
    const size_t fine = testo.find('\n', inizio);
    std::string_view riga = testo.substr(inizio, fine == std::string_view::npos ? std::string_view::npos : fine - inizio);
    int livello = 0;
    while (!riga.empty() && riga.front() == '>') {
      ++livello;
      riga.remove_prefix(1);
      // One blank after each mark belongs to the mark, so "> > x" and ">>x" are both level 2;
      // further blanks are kept as text.
      if (!riga.empty() && riga.front() == ' ') riga.remove_prefix(1);
    }
    for (; corrente < livello; ++corrente)
      destinazione += "<blockquote style=\"margin:0 0 0 .8ex; border-left:2px solid #ccc; padding-left:1ex;\">";
    for (; corrente > livello; --corrente) destinazione += "</blockquote>";
    const std::string codificata = WHtmlSerializza::Codifica(riga);
    for (size_t i = 0; i < codificata.size();) {
      // HTML collapses runs of blanks, so each pair becomes a blank and a non-breaking one; three
      // blanks give a pair and a plain blank.
      if (codificata[i] == ' ' && i + 1 < codificata.size() && codificata[i + 1] == ' ') {
        destinazione += " &nbsp;";
        i += 2;
      } else {
        destinazione += codificata[i++];
      }
    }
    if (fine == std::string_view::npos) break;
    destinazione += "<br>";
    inizio = fine + 1;
  }
  // Text that ends inside a quote still leaves the markup balanced, which matters because Componi
  // appends more after it.
  for (; corrente > 0; --corrente) destinazione += "</blockquote>";
}

VelFirmaComposta VelFirma::Componi(std::string_view testo, std::string_view bloccoFirma, std::string_view firmaHtml) {
  using namespace velfirma_detail;
  VelFirmaComposta r;
  // A signature kept from before its cleaning dropped remote references is cleaned again here.
  const std::string firmaPulita = WHtmlSerializza::Sicuro(WHtmlParser::Analizza(firmaHtml), true);
  // The view now points into firmaPulita, which has to live until the end of the method.
  firmaHtml = firmaPulita;
  if (WRifila(firmaHtml).empty() || WRifila(bloccoFirma).empty()) return r;
  // Draft and block may differ in line endings; with CRLF reduced to LF in both, the search below
  // compares like with like. A lone CR is kept.
  auto senzaCr = [](std::string_view s) {
    std::string o;
    o.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i)
      if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) o += s[i];
    return o;
  };
  const std::string t = senzaCr(testo);
  std::string blocco = senzaCr(bloccoFirma);
  // Leading line breaks are not part of the marker, so the block is still found when the blank
  // lines above it have changed.
  const size_t primo = blocco.find_first_not_of('\n');
  const std::string marcatore = primo == std::string::npos ? std::string() : blocco.substr(primo);
  const size_t dove = t.find(marcatore);
  // The empty marker needs its own test because searching for an empty string succeeds at position
  // 0.
  if (marcatore.empty() || dove == std::string::npos) return r;

  std::vector<VelImmagineFirma> immagini;
  auto sostituita = VelEspressioni::DatiIncorporati().Sostituisci(
      firmaHtml, [&](const WEspressione::Corrispondenza& m) {
        auto byte = DecodificaBase64(SenzaSpazi(m.Gruppo(u"dati")));
        // Data that does not decode stays inline unchanged and uses up no number.
        if (!byte) return m.Gruppo(0);
        VelImmagineFirma img;
        // The running number separates the images of one message, the random part those of
        // different messages. The same identifier goes into the "cid:" address, which is how the
        // reader's program finds the part.
        img.ContentId = "firma" + std::to_string(immagini.size() + 1) + "." + WCasuale::Esadecimale(6) + "@velastro";
        img.TipoMedia = WAscii::Minuscolo(m.Gruppo(u"tipo"));
        img.Byte = std::move(*byte);
        std::string sostituto = "cid:" + img.ContentId;
        immagini.push_back(std::move(img));
        return sostituto;
      });
  if (!sostituita) immagini.clear();  // out of time: the images stay inline as they were
  const std::string firma = sostituita ? std::move(*sostituita) : std::string(firmaHtml);

  std::string& h = r.Html;
  h = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>";
  h += "<div style=\"font-family: Segoe UI, Helvetica, Arial, sans-serif; font-size: 14px;\">";
  // For "Ciao", a blank line, "-- " and "Anna", the marker starts at 6, so this part is "Ciao" and
  // two line breaks.
  Paragrafi(h, std::string_view(t).substr(0, dove));
  // The marker is left out of both text parts, so the separator line is written anew here.
  h += "<div class=\"velastro-firma\">-- <br>";
  h += firma;
  h += "</div>";
  Paragrafi(h, std::string_view(t).substr(dove + marcatore.size()));
  h += "</div></body></html>";
  // Set only once the body is complete; the early returns above leave it false with no HTML and no
  // images.
  r.Fatto = true;
  r.Immagini = std::move(immagini);
  return r;
}
