// E-mail requests: QV_EMail (also QV_Email) runs its sub-requests like any meta request and mails
// the result document as an XML attachment through the platform's mail service (SMTP). The
// "server" element is host or host:port (port 25 by default) and must be a host the setting
// KSH_MAIL_ALLOW allows (comma-separated hosts, default "localhost,127.0.0.1,::1"); From is the
// sender, To the receiver, Subject the subject (empty when absent); a text part holds the
// message when one is given; the attachment is named after "attachmenttitle" (default
// "kshresult.xml"). A delivery may take KSH_MAIL_TIMEOUT seconds (default 30).
#pragma once

#include "server/extended/kshmtrq.h"

class WSQL_EMailRequest : public WSQL_MetaRequest {
 public:
  WSQL_EMailRequest(WSQL_Hub *hub, WSQL_HttpServer *server, KSH_XML *document, WSQL_Request_t *record);
  ~WSQL_EMailRequest() override;

  // The server element as host and port: false when it is malformed.
  static bool splitServer(const char *server, std::string *host, int *port);
  // True when host is one of the comma-separated hosts of allow (without regard to case).
  static bool serverAllowed(const std::string &host, const char *allow);

 protected:
  // Reads the six elements. 6 with the client error "Email server name/address missing.",
  // "Email sender name missing." or "Email receiver name missing." (the first missing one), or
  // "Unable to email data." for a field holding a line break or control character or a server
  // that is not allowed (nothing runs, nothing is sent).
  int parseXML() override;
  // Writes "<MESSAGE>...</MESSAGE>" (escaped) once, before the first query's rows.
  int insertRequestData() override;
  // Mails the result document. 6 with the client error "Unable to email data." when the mail
  // service fails.
  int processResults() override;

 private:
  const char *serverName_ = nullptr;
  const char *sender_ = nullptr;
  const char *receiver_ = nullptr;
  const char *subject_ = nullptr;
  const char *message_ = nullptr;
  const char *attachmentTitle_ = nullptr;
  std::string host_;
  int port_ = 25;
  bool messageWritten_ = false;
};
