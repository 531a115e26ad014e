// The mail service of e-mail requests: one message over SMTP (libcurl's SMTP client) with an
// optional text part and the result document attached as XML. The caller has checked the
// fields (no CR or LF anywhere, an allowed server); this layer sends exactly what it is given.
//
// Tests and the fuzz targets replace the transport with KSH_SetMailer. Any thread.
#pragma once

#include <cstddef>

enum : int {
  KSH_MAIL_OK = 0,
  KSH_MAIL_BADARG = 6,     // a required field is missing or the server cannot be used
  KSH_MAIL_NOMEM = 7,
  KSH_MAIL_REFUSED = 30,   // the SMTP server refused the message or a recipient
  KSH_MAIL_NOCONNECT = 31, // the server could not be reached
  KSH_MAIL_TIMEOUT = 32,   // no answer within the time-out
};

struct KSH_MailMessage {
  const char *host;             // host name or address (IPv6 without brackets)
  int port;                     // SMTP port
  const char *sender;           // envelope sender and From
  const char *receiver;         // envelope recipient and To
  const char *subject;          // may be null (empty Subject)
  const char *message;          // text part, or null for none
  const char *attachmentName;   // file name of the attachment
  const char *document;         // attachment content (XML)
  size_t documentLength;
  long timeout;                 // seconds for the whole delivery
};

class KSH_Mailer {
 public:
  virtual ~KSH_Mailer() = default;
  // Delivers m. Returns a KSH_MAIL_* status; nothing is retried.
  [[nodiscard]] virtual int send(const KSH_MailMessage &m) = 0;
};

// The transport in use: libcurl unless another was installed.
KSH_Mailer *KSH_GetMailer();
// Installs mailer (borrowed; null restores libcurl). Not while requests run.
void KSH_SetMailer(KSH_Mailer *mailer);
