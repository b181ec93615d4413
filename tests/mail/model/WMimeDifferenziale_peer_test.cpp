// Differential test: the message model against GMime 3 and Python's email package on the same
// corpus (the Python email test messages and a generated corpus of realistic shapes). For every
// message it compares the leaves of the MIME tree (count, media types, decoded bodies, file names),
// the From and To addresses and the date. Where a reader differs by design, the difference must be
// explained by a named rule below, which is decided from what the message holds, never from which
// message it is; anything else fails.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#ifdef VEL_CON_GMIME
#include <gmime/gmime.h>
#endif

#include "mail/model/WMailDate.h"
#include "mail/model/WMailMessage.h"
#include "mail/model/WMimeCharset.h"
#include "tests/mail/model/CorpusMime.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace {

// One leaf of a MIME tree in a form the three readers share. Bodies and texts are held as hashes,
// so readings from another process can be compared without passing the contents.
struct Foglia {
  std::string tipo;
  std::string nome;      // "" when none
  int64_t lunghezza = -1;  // -1: body not compared (multipart or message/rfc822 leaf)
  std::string impronta;
  std::string testo = "-";  // hash of the text of a text/plain or text/html leaf, "-" when not compared
  // Both pointers lead into the WMailMessage that was read, which must outlive the leaf. They are
  // null in the oracles' leaves, and genitore is null for our own root too.
  const WMimePart* nostra = nullptr;
  const WMimePart* genitore = nullptr;
};

struct Indirizzo {
  std::string intestazione, indirizzo, nome;
};

struct Lettura {
  bool letto = false;
  std::vector<Indirizzo> indirizzi;
  // Unix seconds in UTC and the offset in minutes; 09:07:03 +0100 is held as the instant 08:07:03
  // UTC with 60.
  std::optional<std::pair<int64_t, int>> data;
  std::optional<std::string> oggetto;  // decoded Subject (not asked of Python, which keeps it raw)
  std::vector<Foglia> foglie;
};

// 64-bit FNV-1a: xor with the byte first, then multiply, wrapping modulo 2^64. The result is
// compared as a string with the hashes the Python script prints, so the 16 lower-case hex digits
// with leading zeros are part of the agreement between the two.
std::string Fnv(std::string_view b) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : b) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char s[17];
  std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(h));
  return s;
}

// Undoes the hex form in which the script writes addresses and names, so that tabs or line feeds
// inside them cannot break its tab-separated lines. "c3a8" gives two bytes and "-" the empty
// string; an odd last digit is ignored, and std::stoi throws on a pair that does not start as a
// hex number.
std::string DaEsadecimale(const std::string& h) {
  if (h == "-") return {};
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return s;
}

// ---- our reading ----------------------------------------------------------------------------

void NostreFoglie(const WMimePart& p, const WMimePart* genitore, std::vector<Foglia>& out) {
  // Depth first, in message order, since Confronta pairs leaves by position. A multipart with no
  // parts is not descended into but becomes a leaf itself, as in GmimeFoglie.
  if (p.Multipart() && !p.Parti.empty()) {
    for (const auto& f : p.Parti) NostreFoglie(f, &p, out);
    return;
  }
  Foglia f;
  f.tipo = p.TipoMedia;
  f.nome = p.NomeFile().value_or("");
  f.nostra = &p;
  f.genitore = genitore;
  // An empty multipart or a message/rfc822 keeps length -1 and text "-", which makes Confronta
  // skip its body.
  if (!p.Multipart() && p.TipoMedia != "message/rfc822") {
    std::string d;
    p.CorpoDecodificatoIn(d);
    f.lunghezza = static_cast<int64_t>(d.size());
    f.impronta = Fnv(d);
    if (p.TipoMedia == "text/plain" || p.TipoMedia == "text/html") f.testo = Fnv(p.Testo());
  }
  out.push_back(std::move(f));
}

// Addresses are read again from the raw headers rather than from m.Da and m.A, because the message
// keeps only the first From. Radice is dereferenced, so this works only on a message whose tree
// was built.
Lettura Nostra(const WMailMessage& m) {
  Lettura l;
  l.letto = true;
  const auto& h = m.Radice->Intestazioni;
  for (const char* nome : {"from", "to"}) {
    std::string uniti;
    // Repeated headers are joined with a comma and parsed as one list: From a@x and From b@x
    // become "a@x,b@x", two entries.
    h.PerOgniValore(nome, [&](std::string_view v) { uniti += (uniti.empty() ? "" : ",") + std::string(v); });
    for (const auto& a : WMailAddress::Elenco(uniti)) l.indirizzi.push_back({nome, a.Indirizzo, a.Nome});
  }
  // Ticks since the Unix epoch are divided down to whole seconds, the unit both oracles report.
  if (m.Data) l.data = {{(m.Data->UtcTicks() - TicksEpocaUnix) / TicksPerSecondo, m.Data->OffsetMinuti}};
  // Set only when the header exists, so that a missing Subject and an empty one remain different
  // in the comparison.
  if (h.Valore("Subject")) l.oggetto = m.Oggetto;
  NostreFoglie(*m.Radice, nullptr, l.foglie);
  return l;
}

// ---- Python's email package -----------------------------------------------------------------

std::map<std::string, Lettura> Python(const std::vector<std::filesystem::path>& file) {
  std::vector<std::string> argv{"/usr/bin/python3", (veltest::Sorgenti() / "tests/mail/model/data/oracolo_email.py").string()};
  for (const auto& f : file) argv.push_back(f.string());
  std::string uscita;
  const int rc = velpeer::Esegui(argv, &uscita);
  // A failed run does not stop here: messages absent from the output are reported one by one by
  // the test.
  EXPECT_EQ(rc, 0) << uscita.substr(0, 2000);
  std::map<std::string, Lettura> r;
  std::istringstream in(uscita);
  std::string riga;
  // Points at the message being filled. std::map does not move its elements on insertion, so the
  // pointer stays valid as further messages are added.
  Lettura* l = nullptr;
  // The script prints one record per line, its kind in the first field: M opens a message, and the
  // A (address), D (date) and L (leaf) lines after it belong to that message. A line with another
  // kind or field count is passed over.
  while (std::getline(in, riga)) {
    std::vector<std::string> c;
    std::istringstream rs(riga);
    // std::getline yields no field after a final tab, so an empty last value would shorten the
    // record and lose it; the "-" written for empty strings keeps the count right.
    for (std::string x; std::getline(rs, x, '\t');) c.push_back(x);
    if (c.empty()) continue;
    if (c[0] == "M" && c.size() == 2) {
      l = &r[c[1]];
      l->letto = true;
    } else if (!l) {
      // Records before the first M have no message to go to.
      continue;
    } else if (c[0] == "A" && c.size() == 4) {
      l->indirizzi.push_back({c[1], DaEsadecimale(c[2]), DaEsadecimale(c[3])});
    } else if (c[0] == "D" && c.size() == 3) {
      l->data = {{std::stoll(c[1]), std::stoi(c[2])}};
    } else if (c[0] == "L" && c.size() == 6) {
      l->foglie.push_back({c[1], DaEsadecimale(c[2]), std::stoll(c[3]), c[4], c[5], nullptr, nullptr});
    }
  }
  return r;
}

// ---- GMime ----------------------------------------------------------------------------------

#ifdef VEL_CON_GMIME
std::string Minuscolo(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 7F
  // can give.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The GMime twin of NostreFoglie: same order, same treatment of empty multiparts, same fields left
// at their defaults. A change to one walk needs the same change in the other, or the comparison
// reports differences that lie in the test.
void GmimeFoglie(GMimeObject* o, std::vector<Foglia>& out) {
  Foglia f;
  // GMime hands over a newly allocated string here, so it is freed once copied.
  char* mt = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(o));
  f.tipo = Minuscolo(mt ? mt : "");
  g_free(mt);
  if (GMIME_IS_MULTIPART(o)) {
    const int n = g_mime_multipart_get_count(GMIME_MULTIPART(o));
    if (n > 0) {
      for (int i = 0; i < n; ++i) GmimeFoglie(g_mime_multipart_get_part(GMIME_MULTIPART(o), i), out);
      return;
    }
  } else if (GMIME_IS_PART(o)) {
    // A message/rfc822 is not a GMimePart, so it skips this branch and keeps length -1, matching
    // our leaf.
    GMimePart* p = GMIME_PART(o);
    if (const char* n = g_mime_part_get_filename(p)) f.nome = n;
    std::string d;
    if (GMimeDataWrapper* w = g_mime_part_get_content(p)) {
      // Writing the wrapper to a memory stream undoes the transfer encoding, which gives bytes
      // comparable with CorpoDecodificatoIn.
      GMimeStream* mem = g_mime_stream_mem_new();
      g_mime_data_wrapper_write_to_stream(w, mem);
      GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
      // The array belongs to the stream, so it is copied before the unref.
      d.assign(reinterpret_cast<const char*>(a->data), a->len);
      g_object_unref(mem);
    }
    f.lunghezza = static_cast<int64_t>(d.size());
    f.impronta = Fnv(d);
    if (GMIME_IS_TEXT_PART(o) && (f.tipo == "text/plain" || f.tipo == "text/html")) {
      // GMime returns the text converted to UTF-8; its hash is set against that of our Testo(),
      // which tests the charset handling apart from the transfer decoding.
      char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(o));
      f.testo = Fnv(t ? t : "");
      g_free(t);
    }
  }
  out.push_back(std::move(f));
}

// Groups are flattened into their members, in place and at any depth, so the output is one ordered
// list of mailboxes. A null list adds nothing, and a mailbox with an empty address is left out.
void GmimeIndirizzi(InternetAddressList* l, const char* intestazione, std::vector<Indirizzo>& out) {
  if (!l) return;
  for (int i = 0; i < internet_address_list_length(l); ++i) {
    InternetAddress* a = internet_address_list_get_address(l, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      GmimeIndirizzi(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), intestazione, out);
      continue;
    }
    const char* ind = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    const char* nome = internet_address_get_name(a);
    if (ind && *ind) out.push_back({intestazione, ind, nome ? nome : ""});
  }
}

Lettura Gmime(const std::string& byte) {
  // A function-local static is initialised once, so g_mime_init runs on the first call and not
  // again.
  static const bool pronto = [] {
    g_mime_init();
    return true;
  }();
  (void)pronto;
  Lettura l;
  GMimeStream* st = g_mime_stream_mem_new_with_buffer(byte.data(), byte.size());
  GMimeParser* p = g_mime_parser_new_with_stream(st);
  GMimeMessage* m = g_mime_parser_construct_message(p, nullptr);
  // When GMime refuses the message, letto stays false; the test turns that into a "lettura"
  // difference instead of comparing an empty reading.
  if (m) {
    l.letto = true;
    // From before To, the order Nostra uses, because the lists are compared by position.
    GmimeIndirizzi(g_mime_message_get_from(m), "from", l.indirizzi);
    GmimeIndirizzi(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_TO), "to", l.indirizzi);
    if (GDateTime* d = g_mime_message_get_date(m))
      l.data = {{g_date_time_to_unix(d), static_cast<int>(g_date_time_get_utc_offset(d) / G_TIME_SPAN_MINUTE)}};
    if (const char* o = g_mime_message_get_subject(m)) {
      // GMime keeps the folding white space and the ends of the value; the model trims the ends.
      std::string_view t(o);
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
      l.oggetto = std::string(t);
    }
    if (GMimeObject* radice = g_mime_message_get_mime_part(m)) GmimeFoglie(radice, l.foglie);
    // Everything kept in l has been copied out by now; the parts and address lists walked above
    // belong to the message and go with it.
    g_object_unref(m);
  }
  g_object_unref(p);
  g_object_unref(st);
  return l;
}
#endif

// ---- comparison -----------------------------------------------------------------------------

struct Differenza {
  std::string oracolo;  // "gmime", "python"
  // The field also takes "testo", "oggetto" and "lettura". The rules select by these strings, so a
  // renamed one would stop its rules from matching.
  std::string campo;    // "foglie", "tipo", "corpo", "nome", "indirizzi", "data"
  std::string nostro, loro;
  // This and the pointers below refer to objects of the test loop's current message, so a
  // Differenza must not be kept beyond that iteration.
  const WMailMessage* messaggio;
  const std::string* byte;
  const Foglia* foglia;  // ours, for leaf fields
  const Lettura* lnoi;
  const Lettura* lloro;
};

struct Regola {
  const char* nome;
  const char* motivo;
  // True when the rule accounts for the difference. It should answer from the message and the two
  // readings it is given, and be narrow: a rule that is too wide hides real disagreements.
  std::function<bool(const Differenza&)> spiega;
};

std::string Descrivi(const std::vector<Foglia>& v) {
  std::string s;
  for (const auto& f : v) s += f.tipo + "[" + std::to_string(f.lunghezza) + "] ";
  return s;
}

std::string Descrivi(const std::vector<Indirizzo>& v) {
  std::string s;
  for (const auto& a : v) s += a.intestazione + ":" + a.indirizzo + "|" + a.nome + " ";
  return s;
}

std::string Descrivi(const std::optional<std::pair<int64_t, int>>& d) {
  return d ? std::to_string(d->first) + " " + std::to_string(d->second) : "-";
}

// Appends one Differenza per disagreement and judges none of them; whether one is acceptable is
// left to the rules.
void Confronta(const std::string& oracolo, const Lettura& noi, const Lettura& loro, const WMailMessage& m,
               const std::string& byte, std::vector<Differenza>& out) {
  auto aggiungi = [&](std::string campo, std::string a, std::string b, const Foglia* f = nullptr) {
    out.push_back({oracolo, std::move(campo), std::move(a), std::move(b), &m, &byte, f, &noi, &loro});
  };
  // With different counts a pairing by position would match unrelated leaves and report a string
  // of false differences, so only the count is reported.
  if (noi.foglie.size() != loro.foglie.size()) {
    aggiungi("foglie", Descrivi(noi.foglie), Descrivi(loro.foglie));
  } else {
    for (size_t i = 0; i < noi.foglie.size(); ++i) {
      const Foglia& a = noi.foglie[i];
      const Foglia& b = loro.foglie[i];
      if (a.tipo != b.tipo) aggiungi("tipo", a.tipo, b.tipo, &a);
      if (a.nome != b.nome) aggiungi("nome", a.nome, b.nome, &a);
      // A negative length on either side means the body is not compared. The text is looked at
      // only when the bytes agree: if they differ, the text would differ as a consequence, and one
      // cause would be reported twice.
      if (a.lunghezza >= 0 && b.lunghezza >= 0 && a.impronta != b.impronta)
        aggiungi("corpo", std::to_string(a.lunghezza), std::to_string(b.lunghezza), &a);
      else if (a.testo != "-" && b.testo != "-" && a.testo != b.testo)
        aggiungi("testo", a.nostra->Charset() ? std::string(*a.nostra->Charset()) : "(nessun charset)", "", &a);
    }
  }
  // Copies, because the names are edited below while the rules still receive the untouched
  // readings through lnoi and lloro.
  std::vector<Indirizzo> ni = noi.indirizzi, li = loro.indirizzi;
  // Python's parser keeps display names as written (encoded words included): only the addresses
  // are compared with it.
  if (oracolo == "python") {
    for (auto& a : ni) a.nome.clear();
    for (auto& a : li) a.nome.clear();
  }
  // A display name equal to the address is dropped by the model by design.
  for (auto& a : li)
    if (a.nome == a.indirizzo) a.nome.clear();
  auto uguali = [](const std::vector<Indirizzo>& x, const std::vector<Indirizzo>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i].intestazione != y[i].intestazione || x[i].indirizzo != y[i].indirizzo || x[i].nome != y[i].nome)
        return false;
    // Same length, same order, same header, address and name throughout.
    return true;
  };
  if (!uguali(ni, li)) aggiungi("indirizzi", Descrivi(ni), Descrivi(li));
  // Compared as optionals: a date only one side could read counts as a difference, and so does the
  // same instant with another offset.
  if (noi.data != loro.data) aggiungi("data", Descrivi(noi.data), Descrivi(loro.data));
  if (oracolo == "gmime" && noi.oggetto != loro.oggetto)
    aggiungi("oggetto", noi.oggetto.value_or("(nessuno)"), loro.oggetto.value_or("(nessuno)"));
}

std::vector<Regola> Regole();

// Each message goes through the model, GMime and Python, and every difference must be claimed by a
// rule. Unclaimed ones are collected over the whole corpus and reported together, so one failing
// message does not hide the rest.
TEST(WMimeDifferenziale, GMimeEPython) {
  VEL_RICHIEDI_PEER(std::filesystem::exists("/usr/bin/python3"), "/usr/bin/python3");
  VEL_RICHIEDI_PEER(std::filesystem::is_directory(corpusmime::CartellaPython()),
                    "libpython3.11-testsuite (Python email test messages)");
#ifndef VEL_CON_GMIME
  VEL_RICHIEDI_PEER(false, "libgmime-3.0-dev");
#else
  auto corpus = corpusmime::Python();
  for (auto& m : corpusmime::Generato()) corpus.push_back(std::move(m));
  veltest::CartellaTemporanea cartella;
  std::vector<std::filesystem::path> file;
  for (const auto& m : corpus) {
    // The name serves as file name here and as key into Python's readings later, so names must be
    // unique in the whole corpus: a second message with the same name would overwrite the first
    // one's file.
    file.push_back(cartella / m.nome);
    veltest::ScriviFile(file.back(), m.byte);
  }
  // One Python process reads the whole corpus, while GMime is called message by message inside the
  // loop.
  const auto letturePython = Python(file);

  const auto regole = Regole();
  std::map<std::string, int> applicate;
  std::vector<std::string> inspiegate;
  for (const auto& c : corpus) {
    const WMailMessage m = WMailMessage::Analizza(c.byte);
    // A message kept only as raw bytes ends the test here, before Nostra walks its tree.
    ASSERT_FALSE(m.SoloGrezzo) << c.nome;
    const Lettura noi = Nostra(m);
    std::vector<Differenza> diff;
    const Lettura g = Gmime(c.byte);
    if (g.letto) Confronta("gmime", noi, g, m, c.byte, diff);
    else diff.push_back({"gmime", "lettura", "letto", "non letto", &m, &c.byte, nullptr, &noi, &g});
    // A message Python did not list goes straight to the unexplained ones; no rule can excuse it.
    auto it = letturePython.find(c.nome);
    if (it != letturePython.end()) Confronta("python", noi, it->second, m, c.byte, diff);
    else inspiegate.push_back(c.nome + ": Python non legge il messaggio");
    for (const auto& d : diff) {
      // The first rule that accepts the difference wins. Order therefore decides which rule is
      // counted, not whether the test passes.
      const Regola* r = nullptr;
      for (const auto& x : regole)
        if (x.spiega(d)) {
          r = &x;
          break;
        }
      if (r) {
        ++applicate[r->nome];
        // With the variable set, every explained difference is listed with its rule, which shows
        // what a new or widened rule swallows.
        if (std::getenv("VEL_DIFF_DETTAGLI"))
          std::printf("%s [%s] %s -> %s\n", c.nome.c_str(), d.oracolo.c_str(), d.campo.c_str(), r->nome);
      } else {
        inspiegate.push_back(c.nome + " [" + d.oracolo + "] " + d.campo + ": noi «" + d.nostro + "» loro «" + d.loro + "»");
      }
    }
  }
  for (const auto& [nome, volte] : applicate) std::printf("regola %s: %d differenze\n", nome.c_str(), volte);
  std::string tutte;
  for (const auto& s : inspiegate) tutte += s + "\n";
  EXPECT_TRUE(inspiegate.empty()) << inspiegate.size() << " differenze senza regola:\n" << tutte;
#endif
}

// ---- the intended divergences ---------------------------------------------------------------

// True when some multipart below the root has its own closing delimiter line only beyond the end
// the model gave it: a delimiter line of an enclosing multipart (or the same boundary reused inside)
// cut it first.
bool TagliatoDaUnEsterno(const WMailMessage& m) {
  // Parts are views into the root's buffer, and the offsets below rely on it: subtracting pointers
  // is meaningful only within one buffer.
  const std::string_view byte = m.Radice->Intero.Byte();
  std::vector<const WMimePart*> pila;
  // The walk starts below the root, which has no enclosing multipart that could cut it. It keeps
  // its own stack, and the order of visits does not matter since one hit decides.
  for (const auto& f : m.Radice->Parti) pila.push_back(&f);
  while (!pila.empty()) {
    const WMimePart* p = pila.back();
    pila.pop_back();
    for (const auto& f : p->Parti) pila.push_back(&f);
    const std::string* b = p->ParametriTipo.Cerca("boundary");
    if (!p->Multipart() || !b || b->empty()) continue;
    // Offset of the end of the part in the whole message: a part starting at 40 with length 60
    // ends at 100, and its closing line is then sought from 100 on. Finding it there means the
    // part was ended early.
    const size_t fine = static_cast<size_t>(p->Intero.Dati() - byte.data()) + p->Intero.Lunghezza();
    const std::string chiusura = "\n--" + *b + "--";
    if (byte.find(chiusura, fine) != std::string_view::npos) return true;
  }
  return false;
}

// True when a header value holds an encoded word labelled UTF-8 whose bytes are not valid UTF-8.
bool ParolaUtf8NonValida(std::string_view v) {
  for (size_t i = v.find("=?"); i != std::string_view::npos; i = v.find("=?", i + 2)) {
    const size_t q1 = v.find('?', i + 2);
    // Exactly one character must stand between the two question marks, the encoding letter;
    // otherwise this is no encoded word and the search moves on.
    if (q1 == std::string_view::npos || q1 + 2 >= v.size() || v[q1 + 2] != '?') continue;
    const auto cs = WMimeCharset::Trova(v.substr(i + 2, q1 - i - 2));
    // The search starts past the second question mark, since a text that begins with an equals
    // sign would form "?=" with it. In "=?utf-8?Q?=E8?=" q1 is 7, the search starts at 10 and ends
    // at 13, and the text "=E8" decodes to a lone E8, which is not valid UTF-8.
    const size_t fine = v.find("?=", q1 + 3);
    if (!cs || cs->Genere != WCharset::Tipo::Utf8 || fine == std::string_view::npos) continue;
    const auto t = v.substr(q1 + 3, fine - q1 - 3);
    // Any letter other than b or B is treated as the Q form, with the underscore read as a space.
    const auto b = (v[q1 + 1] == 'b' || v[q1 + 1] == 'B') ? WMimeDecoder::Base64(t.data(), t.size())
                                                          : WMimeDecoder::QuotedPrintable(t.data(), t.size(), true);
    if (!WMimeCharset::Utf8Valido(b.data(), b.size())) return true;
  }
  return false;
}

// With senzaVuote, leaves of ours that span no bytes are left out. The oracles' leaves have no
// nostra and are always kept.
std::vector<std::string> Tipi(const std::vector<Foglia>& v, bool senzaVuote) {
  std::vector<std::string> t;
  for (const auto& f : v)
    if (!senzaVuote || !f.nostra || !f.nostra->Intero.Vuota()) t.push_back(f.tipo);
  return t;
}

std::vector<Regola> Regole() {
  return {
      {"rfc822-una-foglia",
       "a message/rfc822 part is one leaf of the model (an attachment \"messaggio.eml\"); its inner parts are "
       "never walked, so the oracles' walks stop there too and its body is not compared",
       [](const Differenza&) { return false; /* applied by the walks themselves */ }},
      {"digest-senza-tipo",
       "a part without Content-Type is text/plain in every context for the model; inside multipart/digest "
       "the oracles default it to message/rfc822",
       [](const Differenza& d) {
         // The difference is accepted only if the part really lacks the header and its direct
         // parent is a digest; a part that declares its type wrongly read would still fail.
         return d.campo == "tipo" && d.nostro == "text/plain" && d.loro == "message/rfc822" && d.foglia &&
                !d.foglia->nostra->Intestazioni.Valore("Content-Type") && d.foglia->genitore &&
                d.foglia->genitore->TipoMedia == "multipart/digest";
       }},
      {"tipo-senza-sottotipo",
       "a Content-Type without \"/\" (\"text\") is text/plain for the model, as for Python; GMime takes "
       "application/octet-stream",
       [](const Differenza& d) {
         // Limited to GMime, so the same disagreement with Python stays unexplained.
         if (d.oracolo != "gmime" || d.campo != "tipo" || !d.foglia) return false;
         const auto v = d.foglia->nostra->Intestazioni.Valore("Content-Type");
         return v && v->find('/') == std::string_view::npos && d.nostro == "text/plain";
       }},
      {"parti-vuote",
       "two delimiter lines in a row give the model an empty text/plain part; the oracles skip it",
       [](const Differenza& d) {
         // Two conditions: without our empty parts the types match in order, and at least one
         // empty part was there to remove. Ours text/plain, empty text/plain, text/html against
         // text/plain, text/html is explained; equal counts never are.
         return d.campo == "foglie" && Tipi(d.lnoi->foglie, true) == Tipi(d.lloro->foglie, false) &&
                Tipi(d.lnoi->foglie, true).size() < d.lnoi->foglie.size();
       }},
      {"delimitatori-esterni-prima",
       "the model cuts a multipart at its own delimiter lines before looking inside its parts, so a "
       "delimiter line of an enclosing multipart (or a boundary reused inside) always ends the stretch; "
       "the oracles let the innermost open multipart claim such lines",
       [](const Differenza& d) {
         // Only fields that depend on where parts are cut are covered; addresses, date and subject
         // of the same message still have to agree.
         return (d.campo == "foglie" || d.campo == "tipo" || d.campo == "corpo" || d.campo == "nome") &&
                TagliatoDaUnEsterno(*d.messaggio);
       }},
      {"riga-non-intestazione",
       "a line without colon in the header block is reported and dropped, and the header block still runs "
       "to the first blank line; Python starts the body at that line and GMime refuses a message that "
       "begins with it",
       [](const Differenza& d) {
         bool rifiutata = false;
         // rfind with position 0 matches at the start only, so this is a prefix test on the error
         // the model recorded. If the wording of that error changes, the rule stops matching.
         for (const auto& e : d.messaggio->Errori) rifiutata |= e.rfind("riga di intestazione senza ':'", 0) == 0;
         return rifiutata && ((d.oracolo == "python" && d.campo == "corpo") ||
                              (d.oracolo == "gmime" && d.campo == "lettura"));
       }},
      {"nome-di-parole-adiacenti",
       "a display name written as several adjacent encoded words is decoded whole, the white space between "
       "them dropped (RFC 2047 section 6.2); GMime's address parser keeps only the first word",
       [](const Differenza& d) {
         // Equal sizes are required first, since the loop indexes both lists with the same i.
         if (d.oracolo != "gmime" || d.campo != "indirizzi" || d.lnoi->indirizzi.size() != d.lloro->indirizzi.size())
           return false;
         bool spiegata = false;
         for (size_t i = 0; i < d.lnoi->indirizzi.size(); ++i) {
           const auto& a = d.lnoi->indirizzi[i];
           const auto& b = d.lloro->indirizzi[i];
           if (a.indirizzo != b.indirizzo) return false;
           // Equal names need no explanation. A GMime name that repeats the address, with ours
           // empty, was already evened out in Confronta, but only in its copies, so it is skipped
           // here again.
           if (a.nome == b.nome || (b.nome == b.indirizzo && a.nome.empty())) continue;
           // GMime's name must be the beginning of ours: for adjacent words "Anna" and "Rossi" we
           // have AnnaRossi and GMime has Anna. One entry that does not fit rejects the whole
           // difference.
           if (a.nome.rfind(b.nome, 0) != 0 || d.byte->find("?= =?") == std::string::npos) return false;
           spiegata = true;
         }
         // Stays false when no name differed in the expected way, so the rule does not claim a
         // difference it has not found.
         return spiegata;
       }},
      {"utf8-non-valido-come-1252",
       "a part or an encoded word labelled UTF-8 whose bytes are not valid UTF-8 is read as Windows-1252 "
       "(the usual mislabel); the oracles replace the invalid bytes",
       [](const Differenza& d) {
         if (d.campo == "oggetto")
           return ParolaUtf8NonValida(d.messaggio->Radice->Intestazioni.Valore("Subject").value_or(""));
         if (d.campo != "testo" || !d.foglia) return false;
         // An unlabelled part or an unknown label leaves c empty and the rule does not apply. The
         // label must resolve to UTF-8 and the decoded bytes, not the encoded ones, must fail
         // validation.
         const auto cs = d.foglia->nostra->Charset();
         const auto c = cs ? WMimeCharset::Trova(*cs) : std::nullopt;
         std::string b;
         d.foglia->nostra->CorpoDecodificatoIn(b);
         return c && c->Genere == WCharset::Tipo::Utf8 && !WMimeCharset::Utf8Valido(b.data(), b.size());
       }},
      {"boundary-ricavato-dal-corpo",
       "a multipart whose boundary is missing or never in its body is cut at the body's first "
       "delimiter-looking line when its closing line is there too (\"boundary ricavato dal corpo\"); the "
       "oracles keep it one leaf or one raw text",
       [](const Differenza& d) {
         // Relies on the error that Analizza records when it takes the boundary from the body, and
         // covers only fields that change with the cut.
         bool ricavato = false;
         for (const auto& e : d.messaggio->Errori) ricavato |= e.rfind("boundary ricavato dal corpo: ", 0) == 0;
         return ricavato && (d.campo == "foglie" || d.campo == "tipo" || d.campo == "corpo");
       }},
      {"profondita-40",
       "multiparts nested deeper than 40 levels stay one raw leaf (\"multipart annidati oltre 40 livelli\"); "
       "the oracles split them all",
       [](const Differenza& d) {
         // The model's own error proves that the depth limit was met in this message; without it,
         // a different split stays unexplained.
         bool oltre = false;
         for (const auto& e : d.messaggio->Errori) oltre |= e.rfind("multipart annidati oltre", 0) == 0;
         return oltre && (d.campo == "foglie" || d.campo == "tipo" || d.campo == "corpo");
       }},
  };
}

}  // namespace
