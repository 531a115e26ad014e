// libcurl SMTP transport of the mail service.
#include "platform/ksh_mail.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include "platform/ksh_trace.h"

// Delivers one mail message with an XML attachment over SMTP and turns libcurl's result into a
// KSH_MAIL_* status. A caller gets the transport from KSH_GetMailer and calls send, which checks
// the fields, builds the address, headers and MIME parts, and then blocks in curl_easy_perform
// until the delivery ends. Each call makes its own curl handle, so calls share nothing here but
// the one-time set-up of libcurl. The closer types tie curl's objects to unique_ptr, so the early
// returns free them too.
KSH_TRACE_UNIT("ksh_mail");

namespace {

struct CurlCloser {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct ListCloser {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
struct MimeCloser {
  void operator()(curl_mime *m) const { curl_mime_free(m); }
};

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns each 3 bytes into four 6-bit indexes into kBase64; "Man" gives "TWFu". The one or two
// bytes left over are shifted up as if zeros followed, and '=' fills the group: bytes C3 A9 give
// "w6k=". Empty input gives an empty string.
std::string base64(const std::string &in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A header value as it may stand in a message: plain ASCII as it is, anything else as an
// encoded word (UTF-8, base64).
std::string headerValue(const char *text) {
  // A null text becomes an empty value. One byte of 0x80 or more makes the whole text an encoded
  // word, so a lone "é" in UTF-8 becomes "=?UTF-8?B?w6k=?=".
  std::string s = text != nullptr ? text : "";
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return "=?UTF-8?B?" + base64(s) + "?=";
  return s;
}

// Groups curl's codes by what a caller can act on. A code without a case of its own, such as a
// failed login, counts as a refusal.
int mapCurl(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return KSH_MAIL_NOCONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return KSH_MAIL_TIMEOUT;
    case CURLE_OUT_OF_MEMORY:
      return KSH_MAIL_NOMEM;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return KSH_MAIL_BADARG;
    default:
      return KSH_MAIL_REFUSED;
  }
}

class CurlMailer : public KSH_Mailer {
 public:
  int send(const KSH_MailMessage &m) override {
    if (m.host == nullptr || *m.host == '\0' || m.sender == nullptr || m.receiver == nullptr || m.port <= 0 ||
        m.port > 65535)
      return KSH_MAIL_BADARG;
    static std::once_flag once;
    // Runs once per process, before the first handle is made, even when several threads send their
    // first mail together.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Declared before the lists and the MIME tree, so it is destroyed after them; curl keeps
    // pointers to those and must not outlive them in use.
    std::unique_ptr<CURL, CurlCloser> curl(curl_easy_init());
    if (!curl) return KSH_MAIL_NOMEM;
    CURL *c = curl.get();
    bool v6 = std::strchr(m.host, ':') != nullptr;
    std::string url = std::string("smtp://") + (v6 ? "[" : "") + m.host + (v6 ? "]" : "") + ":" +
                      std::to_string(m.port);
    std::string from = std::string("<") + m.sender + ">";
    std::unique_ptr<curl_slist, ListCloser> rcpt(curl_slist_append(nullptr, (std::string("<") + m.receiver + ">").c_str()));
    std::string fromHeader = std::string("From: ") + m.sender;
    std::string toHeader = std::string("To: ") + m.receiver;
    std::string subjectHeader = "Subject: " + headerValue(m.subject);
    curl_slist *h = curl_slist_append(nullptr, fromHeader.c_str());
    if (h != nullptr) h = curl_slist_append(h, toHeader.c_str());
    if (h != nullptr) h = curl_slist_append(h, subjectHeader.c_str());
    std::unique_ptr<curl_slist, ListCloser> headers(h);
    std::unique_ptr<curl_mime, MimeCloser> mime(curl_mime_init(c));
    if (!rcpt || !headers || !mime) return KSH_MAIL_NOMEM;
    // The text part goes in first, so it stands before the attachment. A null message adds no
    // part, while an empty one still adds an empty part.
    if (m.message != nullptr) {
      curl_mimepart *text = curl_mime_addpart(mime.get());
      if (text == nullptr) return KSH_MAIL_NOMEM;
      curl_mime_data(text, m.message, CURL_ZERO_TERMINATED);
      curl_mime_type(text, "text/plain; charset=utf-8");
      curl_mime_encoder(text, "quoted-printable");
    }
    curl_mimepart *att = curl_mime_addpart(mime.get());
    if (att == nullptr) return KSH_MAIL_NOMEM;
    // The length is passed explicitly, so the document needs no terminating null. A null document
    // gives an empty attachment.
    curl_mime_data(att, m.document != nullptr ? m.document : "", m.document != nullptr ? m.documentLength : 0);
    curl_mime_type(att, "text/xml; charset=utf-8");
    curl_mime_filename(att, m.attachmentName != nullptr ? m.attachmentName : "result.xml");
    curl_mime_encoder(att, "base64");

    // A time-out of zero or less means 30 seconds. Connecting gets at most 10 of them: 60 gives 10
    // to connect, 5 gives 5.
    long timeout = m.timeout > 0 ? m.timeout : 30;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    // For these three options curl keeps the pointer and makes no copy, so the owners above must
    // live until curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout < 10 ? timeout : 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout);
    // Keeps curl from using signals for its time-outs, which would disturb the other threads of
    // the process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    KSH_TRC(KSH_TRC_STEP, "Mailing %zu bytes through %s", m.documentLength, url.c_str());
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      int status = mapCurl(rc);
      KSH_TRC_ERR("Mail through %s failed: %s", url.c_str(), curl_easy_strerror(rc));
      return status;
    }
    return KSH_MAIL_OK;
  }
};

CurlMailer gCurlMailer;
// A plain pointer without a lock, which is why it may change only while no request runs. Null
// selects gCurlMailer.
KSH_Mailer *gMailer = nullptr;

}  // namespace

KSH_Mailer *KSH_GetMailer() { return gMailer != nullptr ? gMailer : &gCurlMailer; }

void KSH_SetMailer(KSH_Mailer *mailer) { gMailer = mailer; }
