/*
 * Builds raw mail messages in memory and, where a known test folder exists, loads more from disk.
 * Generated text and attachments draw on one pseudo-random state that starts from a fixed seed and
 * is passed by reference through the helpers. The order of the draws is therefore part of the
 * result: adding, removing or moving one changes the random content of the messages after it. Body
 * helpers produce plain text, HTML or bytes, the two encoders wrap them for transport, and the
 * generator joins them under hand-written headers and boundaries.
 */
#pragma once
// A corpus of realistic message shapes, generated in memory (deterministic), shared by the
// differential test against other MIME readers and by the parse benchmark. Each message is built
// the way common senders write it; the broken ones are broken the way real mail is.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace corpusmime {

// byte is the whole message, headers and body, exactly as a parser would receive it. It need not
// be valid UTF-8, and its line ends may be CRLF, bare LF or a mixture.
struct Messaggio {
  std::string nome;
  std::string byte;
};

namespace dettaglio {

// A 32-bit xorshift step that both stores and returns the new state; from 1 it gives 270369. Zero
// would map to zero for ever, so the seed must not be zero.
inline uint32_t Casuale(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// Lines break once they reach riga characters, checked after each group of four, so riga should be
// a multiple of four: 76 holds 57 input bytes. Any non-empty result ends with CRLF, and callers
// rely on that when they append a boundary line directly. Empty input gives an empty string.
inline std::string Base64(const std::string& b, size_t riga = 76) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, r;
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // The casts stop bytes from 0x80 up being sign-extended where char is signed. "Man" gives
    // 0x4D616E, whose four 6-bit pieces 19, 22, 5 and 46 become "TWFu".
    const uint32_t v = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8) | uint8_t(b[i + 2]);
    r += a[v >> 18], r += a[(v >> 12) & 63], r += a[(v >> 6) & 63], r += a[v & 63];
    if (r.size() >= riga) out += r + "\r\n", r.clear();
  }
  // One byte left over gives two characters and "==", two give three characters and "=". For
  // example, "M" alone becomes "TQ==".
  if (b.size() - i == 1) {
    const uint32_t v = uint8_t(b[i]) << 16;
    r += a[v >> 18], r += a[(v >> 12) & 63], r += "==";
  } else if (b.size() - i == 2) {
    const uint32_t v = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8);
    r += a[v >> 18], r += a[(v >> 12) & 63], r += a[(v >> 6) & 63], r += '=';
  }
  if (!r.empty()) out += r + "\r\n";
  return out;
}

// Each LF becomes a hard CRLF break, so the input should use bare LF: a CR in it would be written
// out as =0D.
inline std::string Qp(const std::string& t) {
  std::string out;
  size_t col = 0;
  static const char* h = "0123456789ABCDEF";
  for (size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '\n') {
      out += "\r\n";
      col = 0;
      continue;
    }
    std::string e;
    if (c == '=' || c >= 0x7F || (c < 0x20 && c != '\t')) e = std::string("=") + h[c >> 4] + h[c & 15];
    else e = std::string(1, static_cast<char>(c));
    // Stopping at 75 leaves room for the "=" of the soft break within the 76 allowed. The escape
    // is measured whole, so it is never split: at column 72 "=C3" still fits, at 73 it moves to
    // the next line. The bytes of one UTF-8 character can still land on different lines.
    if (col + e.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += e;
    col += e.size();
  }
  return out;
}

// Words are separated by a space or, about one time in twelve, by a full stop and LF, and the text
// always ends with LF. With accenti false the accent test is skipped without a draw, so the flag
// also changes how far the state advances. The divisors 20 and 7 are the table sizes and must
// change with them.
inline std::string Parole(uint32_t& s, size_t n, bool accenti) {
  static const char* parole[] = {"fattura", "riunione", "progetto", "consegna", "domani", "verifica", "ordine",
                                 "cliente", "allegato", "proposta", "settimana", "risposta", "grazie", "saluti",
                                 "report", "budget", "meeting", "invoice", "update", "schedule"};
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xAC100"
  // would be read as one oversized escape, and so would "\x9Fe".
  static const char* accentate[] = {"perch\xC3\xA8", "citt\xC3\xA0", "caff\xC3\xA8", "pi\xC3\xB9",
                                    "\xE2\x82\xAC" "100", "Stra\xC3\x9F" "e", "na\xC3\xAFve"};
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += (Casuale(s) % 12 == 0) ? ".\n" : " ";
    if (accenti && Casuale(s) % 9 == 0) out += accentate[Casuale(s) % 7];
    else out += parole[Casuale(s) % 20];
  }
  return out + "\n";
}

// Takes one draw per byte, so a change to n also shifts everything drawn afterwards.
inline std::string Binario(uint32_t& s, size_t n) {
  std::string b(n, '\0');
  for (auto& c : b) c = static_cast<char>(Casuale(s) & 0xFF);
  return b;
}

// The closing image refers to cid:logo@corpus. Only the mixed-related messages carry a part with
// that id; in the alternative-qp ones the reference has no target.
inline std::string Html(uint32_t& s, size_t paragrafi) {
  std::string h = "<!DOCTYPE html><html><head><style>p{margin:0}</style></head><body>\n";
  for (size_t i = 0; i < paragrafi; ++i)
    h += "<p class=\"x\">" + Parole(s, 40, true) + "</p>\n<table><tr><td>a</td><td>b&nbsp;&amp;&nbsp;c</td></tr></table>\n";
  return h + "<img src=\"cid:logo@corpus\"></body></html>\n";
}

// The block ends without the blank line that separates headers from body, so callers add "\r\n"
// themselves. The subject goes in as given, already encoded if it needs to be, and extra must
// close its own last line with CRLF.
inline std::string Intestazioni(const std::string& soggetto, const std::string& extra = "") {
  return "Return-Path: <anna@example.org>\r\n"
         "Received: from mx.example.org (mx.example.org [192.0.2.1])\r\n"
         "\tby mail.example.net with ESMTPS id 4F2B1C0A; Mon, 05 Jan 2026 09:07:05 +0100\r\n"
         "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=s1;\r\n"
         "\th=from:to:subject:date; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
         "\tb=dzdVyOfAKCdLXdJOc9G2q8LoXSlEniSbav+yuU4zGeeruD00lszZVoG4ZHRNiYzR\r\n"
         "From: Anna Rossi <anna@example.org>\r\n"
         "To: \"Bianchi, Marco\" <marco@example.net>, luca@example.net (Luca Verdi)\r\n"
         "Cc: Team: uno@example.com, due@example.com;\r\n"
         "Subject: " + soggetto + "\r\n"
         "Date: Mon, 05 Jan 2026 09:07:03 +0100\r\n"
         "Message-ID: <20260105090703.4F2B1C0A@example.org>\r\n"
         "MIME-Version: 1.0\r\n" + extra;
}

}  // namespace dettaglio

// The generated corpus: about forty messages of the shapes real mailboxes hold.
inline std::vector<Messaggio> Generato() {
  using namespace dettaglio;
  std::vector<Messaggio> v;
  // Kept outside the loop so that each round carries on the sequence and gets different random
  // content.
  uint32_t s = 2463534242u;
  // The round number keeps the names unique and enlarges some messages: the plain text has 300,
  // 500 and 700 words. Shapes that draw nothing, such as annidato, repeat the same bytes each
  // round. Twelve shapes in three rounds and the deep one at the end make 37 messages.
  for (int giro = 0; giro < 3; ++giro) {
    const std::string g = std::to_string(giro);
    // Plain UTF-8 text, 8bit, encoded subject.
    v.push_back({"testo-8bit-" + g,
                 Intestazioni("=?UTF-8?Q?Riunione_di_luned=C3=AC?=",
                              "Content-Type: text/plain; charset=UTF-8; format=flowed\r\n"
                              "Content-Transfer-Encoding: 8bit\r\n") +
                     "\r\n" + Parole(s, 300 + 200 * giro, true)});
    // multipart/alternative, quoted-printable both ways.
    {
      // Drawn in its own statement because the operands of + have no fixed evaluation order. This
      // way the plain text always takes its draws before the Html call below.
      const std::string testo = Parole(s, 400, true);
      v.push_back({"alternative-qp-" + g,
                   Intestazioni("Re: proposta", "Content-Type: multipart/alternative;\r\n boundary=\"alt-" + g + "\"\r\n") +
                       "\r\nThis is a multi-part message in MIME format.\r\n"
                       "--alt-" + g + "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + Qp(testo) +
                       "\r\n--alt-" + g + "\r\nContent-Type: text/html; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + Qp(Html(s, 6)) +
                       "\r\n--alt-" + g + "--\r\n"});
    }
    // Newsletter: related HTML with an inline logo, inside alternative, inside mixed with a PDF.
    {
      // The PDF and then the logo are drawn before the long expression, which leaves the HTML as
      // its only draw.
      const std::string pdf = "%PDF-1.4\n" + Binario(s, 20000 + 30000 * giro);
      const std::string logo = "\x89PNG\r\n\x1A\n" + Binario(s, 3000);
      v.push_back(
          {"mixed-related-" + g,
           Intestazioni("=?utf-8?B?8J+TsCBOZXdzbGV0dGVyIGRpIGdlbm5haW8=?=",
                        "Content-Type: multipart/mixed; boundary=\"=_mix_" + g + "\"\r\n") +
               "\r\n--=_mix_" + g + "\r\nContent-Type: multipart/alternative; boundary=\"=_alt_" + g + "\"\r\n\r\n"
               "--=_alt_" + g + "\r\nContent-Type: text/plain; charset=\"iso-8859-1\"\r\n"
               "Content-Transfer-Encoding: quoted-printable\r\n\r\nCaff=E8 e citt=E0, =80 100.\r\n"
               "--=_alt_" + g + "\r\nContent-Type: multipart/related; boundary=\"=_rel_" + g + "\"; type=\"text/html\"\r\n\r\n"
               "--=_rel_" + g + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
               Base64(Html(s, 10)) +
               "--=_rel_" + g + "\r\nContent-Type: image/png\r\nContent-ID: <logo@corpus>\r\n"
               "Content-Disposition: inline\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(logo) +
               "--=_rel_" + g + "--\r\n\r\n--=_alt_" + g + "--\r\n\r\n"
               "--=_mix_" + g + "\r\nContent-Type: application/pdf; name=\"fattura.pdf\"\r\n"
               "Content-Disposition: attachment;\r\n filename*=utf-8''fattura%20n%C2%B0%2012%20%E2%82%AC.pdf\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" + Base64(pdf) + "--=_mix_" + g + "--\r\n"});
    }
    // Forwarded message kept whole.
    v.push_back({"inoltro-rfc822-" + g,
                 Intestazioni("Fwd: consegna", "Content-Type: multipart/mixed; boundary=\"fwd" + g + "\"\r\n") +
                     "\r\n--fwd" + g + "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nVedi sotto.\r\n"
                     "--fwd" + g + "\r\nContent-Type: message/rfc822\r\nContent-Disposition: inline\r\n\r\n"
                     "From: x@example.com\r\nSubject: interno\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n"
                     "--in\r\nContent-Type: text/plain\r\n\r\n" + Parole(s, 100, false) + "--in--\r\n"
                     "\r\n--fwd" + g + "--\r\n"});
    // Encoded words split in the middle of a character, an 8-bit header, RFC 2231 continuations.
    v.push_back({"parole-divise-" + g,
                 "From: =?UTF-8?B?Sm9zw6k=?= =?UTF-8?B?IEdhcmPDrQ==?= =?UTF-8?B?YQ==?= <jose@example.es>\r\n"
                 "To: =?iso-8859-1?Q?Fran=E7ois?= <fr@example.fr>, \"M\xC3\xBCller, J\xC3\xBCrgen\" <jm@example.de>\r\n"
                 "Subject: =?UTF-8?B?4oKsIDEw?= =?UTF-8?B?MCDw?= =?UTF-8?B?n5iA?=\r\n"
                 "Date: 5 Jan 26 09:07 EST\r\n"
                 "MIME-Version: 1.0\r\n"
                 "Content-Type: multipart/mixed; boundary=b2231\r\n\r\n"
                 "--b2231\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nciao\r\n"
                 "--b2231\r\nContent-Type: application/octet-stream\r\n"
                 "Content-Disposition: attachment;\r\n filename*0*=UTF-8'it'rapporto%20tecnico%20;\r\n"
                 " filename*1*=%C3%A8%20finale;\r\n filename*2=\".bin\"\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\n" + Base64(Binario(s, 5000)) + "--b2231--\r\n"});
    // The header bytes are raw Latin-1 with no charset declared for them. In the body, 0x96, 0x80,
    // 0x93 and 0x94 are a dash, the euro sign and curly quotes in windows-1252 but control codes
    // in ISO-8859-1, so a reader that confuses the two gives different text.
    v.push_back({"intestazioni-8bit-" + g,
                 "From: Fran\xE7ois P\xE9rez <fp@example.fr>\r\n"
                 "To: undisclosed-recipients:;\r\n"
                 "Subject: R\xE9union \xE0 la caf\xE9t\xE9ria\r\n"
                 "Date: Tue, 6 Jan 2026 17:00:00 -0500 (EST)\r\n"
                 "Content-Type: text/plain; charset=\"windows-1252\"\r\n"
                 "Content-Transfer-Encoding: 8bit\r\n\r\n"
                 "R\xE9union \x96 \x80 5 \x93quoted\x94\r\n"});
    // Broken structures.
    v.push_back({"boundary-sbagliato-" + g,
                 Intestazioni("boundary", "Content-Type: multipart/mixed; boundary=\"giusto\"\r\n") +
                     "\r\n--sbagliato\r\nContent-Type: text/plain\r\n\r\n" + Parole(s, 50, false) + "--sbagliato--\r\n"});
    // There is no "--aperto--" line, so the attachment ends only where the message does.
    v.push_back({"senza-chiusura-" + g,
                 Intestazioni("aperto", "Content-Type: multipart/mixed; boundary=\"aperto\"\r\n") +
                     "\r\n--aperto\r\nContent-Type: text/plain\r\n\r\n" + Parole(s, 50, false) +
                     "\r\n--aperto\r\nContent-Type: application/zip\r\nContent-Disposition: attachment; filename=a.zip\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n" + Base64(Binario(s, 2000))});
    v.push_back({"base64-sporco-" + g,
                 Intestazioni("sporco", "Content-Type: application/octet-stream; name=\"dati.bin\"\r\n"
                                        "Content-Transfer-Encoding: base64\r\n") +
                     "\r\n" + [&] {
                       const std::string b = Base64(Binario(s, 3000), 60);
                       std::string sporco;
                       for (size_t i = 0; i < b.size(); ++i) {
                         // Puts a stray character before positions 7, 104, 201 and so on. As 97 is
                         // odd, their parity alternates and so do space and asterisk. No original
                         // character is dropped, so a decoder that skips what is outside the
                         // alphabet recovers all 3000 bytes.
                         if (i % 97 == 7) sporco += i % 2 ? ' ' : '*';
                         sporco += b[i];
                       }
                       return sporco;
                     }()});
    // Every line ends in bare LF, with text before the first boundary and after the last. The
    // first part has no headers at all, so it takes the default type, text/plain.
    v.push_back({"solo-lf-preambolo-" + g,
                 "From: a@example.org\nTo: b@example.org\nSubject: lf\nDate: Wed, 7 Jan 2026 08:00:00 +0000\n"
                 "Content-Type: multipart/mixed; boundary=lf\n\npreambolo\n--lf\n\nuno\n--lf\n"
                 "Content-Type: text/html\n\n<b>due</b>\n--lf--\nepilogo\n"});
    v.push_back({"annidato-" + g, [&] {
                   std::string m = Intestazioni("annidato", "Content-Type: multipart/mixed; boundary=l0\r\n") + "\r\n";
                   std::string chiusure;
                   for (int i = 1; i < 6; ++i) {
                     m += "--l" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=l" +
                          std::to_string(i) + "\r\n\r\n";
                     // Closing lines are put in front so that the innermost comes first: after i =
                     // 2 the string holds "--l1--" and then "--l0--". The last level, l5, is
                     // closed by hand below.
                     chiusure = "--l" + std::to_string(i - 1) + "--\r\n" + chiusure;
                   }
                   m += "--l5\r\nContent-Type: text/plain\r\n\r\nfondo\r\n--l5--\r\n" + chiusure;
                   return m;
                 }()});
    // Both the subject and the body claim UTF-8 but hold a lone 0xE8, which is è in Latin-1 and an
    // incomplete sequence in UTF-8.
    v.push_back({"latin1-dichiarato-utf8-" + g,
                 Intestazioni("=?utf-8?q?caff=E8?=", "Content-Type: text/plain; charset=utf-8\r\n"
                                                     "Content-Transfer-Encoding: 8bit\r\n") +
                     "\r\ncaff\xE8 latte\r\n"});
  }
  // Nesting beyond what the model splits.
  {
    // Built like annidato but with boundaries p0 to p44, which makes 45 multiparts one inside the
    // other around a single text part.
    std::string m = "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=p0\r\n\r\n";
    std::string chiusure;
    for (int i = 1; i < 45; ++i) {
      m += "--p" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=p" + std::to_string(i) + "\r\n\r\n";
      chiusure = "--p" + std::to_string(i - 1) + "--\r\n" + chiusure;
    }
    m += "--p44\r\nContent-Type: text/plain\r\n\r\nfondo\r\n--p44--\r\n" + chiusure;
    v.push_back({"annidato-oltre-40", m});
  }
  return v;
}

// The Python email package's test messages when the Debian test suite is installed.
inline std::filesystem::path CartellaPython() { return "/usr/lib/python3.11/test/test_email/data"; }

// Returns an empty list when the folder is missing, so callers must accept having no messages. The
// error code keeps that check from throwing.
inline std::vector<Messaggio> Python() {
  std::vector<Messaggio> v;
  std::error_code e;
  if (!std::filesystem::is_directory(CartellaPython(), e)) return v;
  for (const auto& f : std::filesystem::directory_iterator(CartellaPython())) {
    const auto nome = f.path().filename().string();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (nome.rfind("msg_", 0) != 0) continue;
    std::ifstream in(f.path(), std::ios::binary);
    v.push_back({nome, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
  }
  // Directory iteration has no specified order, so sorting by name keeps the list the same from
  // run to run.
  std::sort(v.begin(), v.end(), [](const Messaggio& a, const Messaggio& b) { return a.nome < b.nome; });
  return v;
}

}  // namespace corpusmime
