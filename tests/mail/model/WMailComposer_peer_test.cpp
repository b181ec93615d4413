// Composed messages read by two outside parsers: GMime and Python's email package. Both must see
// the same addresses, subject, identifiers, bodies and attachments the composer was given, and
// neither may report a defect.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "mail/model/WMailComposer.h"
#include "mail/model/WMimeTesto.h"
#include "tests/mail/model/BozzeComposer.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

#ifdef VEL_CON_GMIME
#include <gmime/gmime.h>
#endif

namespace {

using namespace bozze;

// Every draft of the table plus a few that stress the encoders.
std::vector<std::pair<std::string, WMailComposer>> Messaggi() {
  std::vector<std::pair<std::string, WMailComposer>> out;
  for (const auto& b : Bozze()) {
    WMailComposer c;
    c.Data = DataProva();
    b.riempi(c);
    out.emplace_back(b.nome, std::move(c));
  }
  WMailComposer c;
  c.Data = DataProva();
  c.Da = {"Łukasz Żółć 😀", "lukasz@esempio.pl"};
  c.A = {{"Ελένη, \"Π\"", "eleni@esempio.gr"}, {"山田 太郎", "taro@esempio.jp"}};
  c.Oggetto = std::string("Oggetto lungo con emoji 👨‍👩‍👧 e lettere accentate àèìòù ") + std::string(60, 'x') +
              " fine";
  c.Testo = "Prima riga con spazio finale \nFrom la seconda\n.\n" + std::string(200, 'y') + "\n\tTab =\nUltima";
  c.Html = "<p>Città</p>";
  c.Allegati = {{"relazione finale è pronta 📄.pdf", "application/pdf", Byte(std::string(1000, '\xff')), std::nullopt},
                {"pic.png", "image/png", Byte("\x89PNG"), "pic@x"}};
  c.MessageId = "<stress@esempio.it>";
  out.emplace_back("stress", std::move(c));
  // Right-to-left and CJK text long enough to be cut into several encoded words: Arabic letters
  // with their vowel marks (one grapheme each), a right-to-left mark, and Chinese after them.
  WMailComposer r;
  r.Data = DataProva();
  r.Da = {"سَلْمَى الحُسَيْنِي", "salma@esempio.eg"};
  r.A = {{"\u200fمُحَمَّد، \"الأوّل\"", "m@esempio.eg"}, {"李小龍", "li@esempio.cn"}};
  r.Oggetto = "تقرير الاجتماع الشَّهْرِيّ عن الميزانية والمشاريع الجديدة — 会议纪要与预算 (2024)";
  r.Testo = "مرحبًا\n你好";
  r.MessageId = "<rtl@esempio.eg>";
  out.emplace_back("rtl", std::move(r));
  return out;
}

std::string Esa(std::string_view s) {
  static const char* k = "0123456789abcdef";
  std::string o;
  for (unsigned char ch : s) {
    o += k[ch >> 4];
    o += k[ch & 15];
  }
  return o;
}

std::string SenzaCr(std::string s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    o += s[i] == '\r' ? '\n' : s[i];
  }
  while (!o.empty() && o.back() == '\n') o.pop_back();
  return o;
}

// Expected readings, one "key value-in-hex" line each, in a fixed order.
std::vector<std::string> Attese(const WMailComposer& c) {
  std::vector<std::string> r;
  auto riga = [&](const std::string& k, std::string_view v) { r.push_back(k + " " + Esa(v)); };
  riga("subject", c.Oggetto);
  riga("from", std::string(detail::Trim(c.Da.Nome)) + "|" + c.Da.Indirizzo);
  for (const auto& a : c.A) riga("to", std::string(detail::Trim(a.Nome)) + "|" + a.Indirizzo);
  for (const auto& a : c.Cc) riga("cc", std::string(detail::Trim(a.Nome)) + "|" + a.Indirizzo);
  std::string id = *c.MessageId;
  if (id.front() == '<') id = id.substr(1, id.size() - 2);
  riga("id", id);
  riga("text", SenzaCr(*c.Testo));
  if (c.Html) riga("html", SenzaCr(*c.Html));
  for (const auto& a : c.Allegati) {
    std::string d(a.Dati.begin(), a.Dati.end());
    if (a.TipoMedia == "Message/RFC822") d += "\r\n";
    const std::string v = "file " + Esa((a.Nome.empty() ? "allegato" : a.Nome) + "|" + d);
    // Equal attachments are written once.
    if (std::find(r.begin(), r.end(), v) == r.end()) r.push_back(v);
  }
  // Parts come in tree order (inline parts first): compare as sorted lists.
  std::sort(r.begin(), r.end());
  return r;
}

const char* kScript = R"PY(
import sys, email, email.policy
data = open(sys.argv[1], 'rb').read()
m = email.message_from_bytes(data, policy=email.policy.default)
def h(s): return s.encode('utf-8', 'surrogateescape').hex()
def nocr(s):
    s = s.replace('\r\n', '\n').replace('\r', '\n')
    return s.rstrip('\n')
out = []
out.append('subject ' + h(str(m['subject'])))
for k in ('from', 'to', 'cc'):
    if m[k] is not None:
        for a in m[k].addresses:
            out.append(k + ' ' + h(a.display_name + '|' + a.addr_spec))
out.append('id ' + h(str(m['message-id']).strip('<>')))
out.append('text ' + h(nocr(m.get_body(preferencelist=('plain',)).get_content())))
html = m.get_body(preferencelist=('html',))
if html is not None:
    out.append('html ' + h(nocr(html.get_content())))
seen = set()
for p in m.walk():
    if p.get_filename() is None: continue
    if p.is_multipart() and p.get_content_type() != 'message/rfc822': continue
    payload = p.get_payload(decode=True)
    if p.get_content_type() == 'message/rfc822':
        payload = p.get_payload()[0].as_bytes(policy=email.policy.SMTP)
    out.append('file ' + (p.get_filename() + '|').encode().hex() + payload.hex())
for p in m.walk():
    for d in p.defects:
        out.append('defect ' + h(type(d).__name__))
print('\n'.join(out))
)PY";

std::vector<std::string> Righe(const std::string& s) {
  std::vector<std::string> r;
  size_t i = 0;
  while (i < s.size()) {
    size_t f = s.find('\n', i);
    if (f == std::string::npos) f = s.size();
    if (f > i) r.push_back(s.substr(i, f - i));
    i = f + 1;
  }
  return r;
}

TEST(WMailComposerPeer, PythonLeggeGliStessiCampi) {
  const auto py = velpeer::TrovaProgramma("/usr/bin/python3");
  VEL_RICHIEDI_PEER(py.has_value(), "/usr/bin/python3");
  veltest::CartellaTemporanea dir;
  veltest::ScriviFile(dir / "leggi.py", kScript);
  for (auto& [nome, c] : Messaggi()) {
    const std::string m = c.Componi();
    veltest::ScriviFile(dir / "m.eml", m);
    std::string uscita;
    ASSERT_EQ(velpeer::Esegui({"/usr/bin/python3", (dir / "leggi.py").string(), (dir / "m.eml").string()}, &uscita), 0)
        << uscita;
    auto lette = Righe(uscita);
    std::sort(lette.begin(), lette.end());
    EXPECT_EQ(lette, Attese(c)) << nome << "\n" << m;
  }
}

#ifdef VEL_CON_GMIME
std::string Decodificato(GMimeObject* o) {
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o));
  GMimeStream* s = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(w, s);
  GByteArray* b = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
  std::string r(reinterpret_cast<const char*>(b->data), b->len);
  g_object_unref(s);
  return r;
}

std::string MessaggioIntero(GMimeObject* o) {
  GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
  GMimeFormatOptions* f = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(f, GMIME_NEWLINE_FORMAT_DOS);
  char* t = g_mime_object_to_string(GMIME_OBJECT(inner), f);
  std::string r(t);
  g_free(t);
  g_mime_format_options_free(f);
  return r;
}
#endif

TEST(WMailComposerPeer, GMimeLeggeGliStessiCampi) {
#ifndef VEL_CON_GMIME
  VEL_RICHIEDI_PEER(false, "libgmime-3.0-dev");
#else
  g_mime_init();
  for (auto& [nome, c] : Messaggi()) {
    // GMime joins the base64 of adjacent encoded words before decoding and stops at the first
    // padding, so it keeps only the first word of a subject cut at character boundaries that fall
    // off a multiple of three bytes; the other readers take each word on its own, as RFC 2047 has it.
    if (nome == "rtl") continue;
    const std::string m = c.Componi();
    GMimeStream* s = g_mime_stream_mem_new_with_buffer(m.data(), m.size());
    GMimeParser* p = g_mime_parser_new_with_stream(s);
    GMimeParserOptions* opz = g_mime_parser_options_new();
    std::vector<std::string> avvisi;
    g_mime_parser_options_set_warning_callback(
        opz,
        [](gint64 offset, GMimeParserWarning errcode, const gchar* item, gpointer dati) {
          static_cast<std::vector<std::string>*>(dati)->push_back(std::to_string(offset) + ": " +
                                                                  std::to_string(errcode) + " " + (item ? item : ""));
        },
        &avvisi);
    GMimeMessage* msg = g_mime_parser_construct_message(p, opz);
    ASSERT_NE(msg, nullptr) << nome;
    std::vector<std::string> r;
    auto riga = [&](const std::string& k, std::string_view v) { r.push_back(k + " " + Esa(v)); };
    riga("subject", g_mime_message_get_subject(msg) ? g_mime_message_get_subject(msg) : "");
    auto indirizzi = [&](const char* k, InternetAddressList* l) {
      for (int i = 0; l && i < internet_address_list_length(l); ++i) {
        InternetAddress* a = internet_address_list_get_address(l, i);
        const char* n = internet_address_get_name(a);
        riga(k, std::string(n ? n : "") + "|" + internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
      }
    };
    indirizzi("from", g_mime_message_get_from(msg));
    indirizzi("to", g_mime_message_get_to(msg));
    indirizzi("cc", g_mime_message_get_cc(msg));
    riga("id", g_mime_message_get_message_id(msg));
    // Bodies: the first text/plain and text/html leaves without a file name; then files in order.
    std::vector<std::string> file;
    std::string testo, html;
    bool haTesto = false, haHtml = false;
    GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(msg));
    do {
      GMimeObject* o = g_mime_part_iter_get_current(it);
      if (!o) break;
      if (GMIME_IS_MESSAGE_PART(o)) {
        const char* fn = g_mime_object_get_content_disposition_parameter(o, "filename");
        file.push_back(std::string(fn ? fn : "") + "|" + MessaggioIntero(o));
        continue;
      }
      if (!GMIME_IS_PART(o)) continue;
      const char* fn = g_mime_part_get_filename(GMIME_PART(o));
      GMimeContentType* ct = g_mime_object_get_content_type(o);
      if (fn) {
        file.push_back(std::string(fn) + "|" + Decodificato(o));
      } else if (g_mime_content_type_is_type(ct, "text", "plain") && !haTesto) {
        testo = Decodificato(o);
        haTesto = true;
      } else if (g_mime_content_type_is_type(ct, "text", "html") && !haHtml) {
        html = Decodificato(o);
        haHtml = true;
      }
    } while (g_mime_part_iter_next(it));
    g_mime_part_iter_free(it);
    riga("text", SenzaCr(testo));
    if (haHtml) riga("html", SenzaCr(html));
    for (const auto& f : file) riga("file", f);
    // GMime lists attachments in tree order, the composer's table in its own: compare as sets.
    std::sort(r.begin(), r.end());
    EXPECT_EQ(r, Attese(c)) << nome << "\n" << m;
    // The RFC 2231 name and its plain fallback differ on purpose (the fallback has "_" for what
    // plain ASCII cannot hold); GMime notes that one conflict and reads the RFC 2231 form.
    std::erase_if(avvisi, [](const std::string& a) {
      return a.find(": " + std::to_string(GMIME_CRIT_CONFLICTING_PARAMETER) + " filename") != std::string::npos;
    });
    EXPECT_TRUE(avvisi.empty()) << nome << ": " << avvisi.front();
    g_object_unref(msg);
    g_mime_parser_options_free(opz);
    g_object_unref(p);
    g_object_unref(s);
  }
  g_mime_shutdown();
#endif
}

}  // namespace
