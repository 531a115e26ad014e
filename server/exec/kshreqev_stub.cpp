// Placeholder until the situation and template caches land: the events answer writes no
// situations, and hub-cache rows are not turned into cache objects.
#include "server/exec/kshreq.h"

#include "server/exec/kshdsr.h"

int WSQL_Request::buildEventsXML() {
  if (request_ && request_->CurrentState() == DS_SQLRequest::Opened) request_->close();
  return 0;
}

LinkedList *WSQL_Request::GetResults(ResultsType, char *, int) { return nullptr; }
