#pragma once
// Connection security of a mail server, kept as its number in "accounts.json" for the incoming and
// the outgoing server and produced by the account autoconfiguration. Used by the IMAP, POP3 and
// SMTP clients.

enum class WImapSicurezza : int {
  Tls = 0,       // TLS from the first byte (implicit TLS)
  StartTls = 1,  // plain connection upgraded with STARTTLS (IMAP, SMTP) or STLS (POP3) before sign-in
  Nessuna = 2,   // no TLS at all
};
