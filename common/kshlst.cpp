// Linked list, lock and wait event.
#include "common/kshlst.h"

#include <cerrno>
#include <new>

#include "platform/ksh_trace.h"

// Keeps values in a circular doubly linked list guarded by an optional mutex, lets iterators walk
// it while entries are removed, and offers an event that threads post and wait for. While
// iterators exist, removal only flags an element and leaves it in the ring, so a position held by
// an iterator stays valid; when the last iterator ends, iteratorFinished unlinks the flagged ones.
// count_ drops at the moment of flagging, and mark_ counts what is still to be swept. WaitEvent
// stores a code and a posted flag, so a post made before the wait is not lost.
KSH_TRACE_UNIT("kshlst");

// ---- WSQL_Lock ------------------------------------------------------------------------------

WSQL_Lock::WSQL_Lock() { pthread_mutex_init(&mutex_, nullptr); }
WSQL_Lock::~WSQL_Lock() { pthread_mutex_destroy(&mutex_); }
void WSQL_Lock::get() { pthread_mutex_lock(&mutex_); }
void WSQL_Lock::release() { pthread_mutex_unlock(&mutex_); }

// ---- LinkedList -----------------------------------------------------------------------------

LinkedList::LinkedList(LinkedListDestroy destroy) : destroy_(destroy) {
  lock_ = new (std::nothrow) WSQL_Lock();
  ownsLock_ = lock_ ? 1 : 0;
}

LinkedList::LinkedList(WSQL_Lock *lock, LinkedListDestroy destroy) : lock_(lock), destroy_(destroy) {}

LinkedList::~LinkedList() {
  if (iterators_ != 0) {
    KSH_TRC(KSH_TRC_DETAIL | KSH_TRC_STEP, "Deleting linked list %p with %d iterators still using it.",
            static_cast<void *>(this), static_cast<int>(iterators_));
    // With the count at zero, Clear below really unlinks and frees the elements instead of
    // flagging them.
    iterators_ = 0;
  }
  Clear();
  if (ownsLock_) delete lock_;
}

void LinkedList::Lock() {
  if (lock_) lock_->get();
}
void LinkedList::Unlock() {
  if (lock_) lock_->release();
}

int LinkedList::insert(void *value, bool atFront) {
  LinkedListElem *e = new (std::nothrow) LinkedListElem{nullptr, nullptr, value, 0};
  if (e == nullptr) return 2;
  WSQL_LockGuard guard(lock_);
  if (head_ == nullptr) {
    e->next = e->prev = e;
    head_ = e;
  } else {
    // link in immediately before the head: the back of the ring
    e->next = head_;
    e->prev = head_->prev;
    head_->prev->next = e;
    head_->prev = e;
    // The ring has no separate front link: the slot before the head is the back, and moving head_
    // onto it makes it the front. From A B, a new C gives A B C, or C A B at the front.
    if (atFront) head_ = e;
  }
  ++count_;
  return 0;
}

int LinkedList::AddEntry(void *value) { return insert(value, true); }
int LinkedList::AppendEntry(void *value) { return insert(value, false); }

LinkedListElem *LinkedList::findEntry(void *value) {
  LinkedListElem *e = head_;
  if (e == nullptr) return nullptr;
  do {
    if (e->value == value && !e->removed) return e;
    e = e->next;
  } while (e != head_);
  return nullptr;
}

void LinkedList::unlink(LinkedListElem *e) {
  if (e->next == e) {
    head_ = nullptr;
  } else {
    if (e == head_) head_ = e->next;
    e->prev->next = e->next;
    e->next->prev = e->prev;
  }
  void *value = e->value;
  delete e;
  // destroy_ runs after the element is gone, and under the list's lock when an iterator's end
  // triggers it, so it must not call back into this list.
  if (destroy_) destroy_(value);
}

void LinkedList::removeEntry(LinkedListElem *e) {
  if (iterators_ > 0) {
    if (e->removed) return;
    --count_;
    e->removed = 1;
    ++mark_;
    return;
  }
  // An element flagged earlier has left count_ already; the destructor can meet such elements
  // after resetting iterators_.
  if (!e->removed) --count_;
  unlink(e);
}

int LinkedList::RemoveEntry(void *value) {
  WSQL_LockGuard guard(lock_);
  LinkedListElem *e = findEntry(value);
  if (e == nullptr) return 5;
  removeEntry(e);
  return 0;
}

int LinkedList::ChangeValue(void *oldValue, void *newValue) {
  WSQL_LockGuard guard(lock_);
  LinkedListElem *e = findEntry(oldValue);
  if (e == nullptr) return 5;
  // The old value is not passed to destroy_; releasing it is left to the caller.
  e->value = newValue;
  return 0;
}

void *LinkedList::RemoveFirst() {
  WSQL_LockGuard guard(lock_);
  // the first element not flagged removed
  LinkedListElem *e = head_;
  if (e == nullptr) return nullptr;
  while (e->removed) {
    e = e->next;
    if (e == head_) return nullptr;
  }
  void *value = e->value;
  removeEntry(e);
  return value;
}

bool LinkedList::OnList(void *value) {
  WSQL_LockGuard guard(lock_);
  return findEntry(value) != nullptr;
}

void LinkedList::Clear() {
  WSQL_LockGuard guard(lock_);
  if (iterators_ > 0) {
    LinkedListElem *e = head_;
    if (e == nullptr) return;
    do {
      // with iterators active removeEntry only flags the element; reading next first keeps
      // the optimiser from seeing a possible use after free
      LinkedListElem *next = e->next;
      removeEntry(e);
      e = next;
    } while (e != head_);
    return;
  }
  while (head_ != nullptr) removeEntry(head_);
  mark_ = 0;
}

void LinkedList::iteratorFinished() {
  if (iterators_ > 0) --iterators_;
  if (iterators_ > 0 || mark_ == 0 || head_ == nullptr) return;
  LinkedListElem *e = head_;
  // Unlinking can move head_, so the end of the sweep is fixed beforehand.
  LinkedListElem *stop = head_->prev;  // the last element of the ring as it is now
  for (;;) {
    // next and last are taken now because unlink deletes e.
    LinkedListElem *next = e->next;
    bool last = (e == stop);
    if (e->removed) {
      --mark_;
      unlink(e);
    }
    if (last || mark_ == 0 || head_ == nullptr) break;
    e = next;
  }
  mark_ = 0;
}

// ---- LinkedListIter -------------------------------------------------------------------------

LinkedListIter::LinkedListIter(LinkedList *list) : list_(list) {
  list_->Lock();
  list_->newIterator();
  list_->Unlock();
}

LinkedListIter::~LinkedListIter() {
  list_->Lock();
  list_->iteratorFinished();
  list_->Unlock();
}

void *LinkedListIter::Next() {
  list_->Lock();
  LinkedListElem *head = list_->getHead();
  // current_ null with start_ set means the end was reached, so further calls give null until
  // Reset. An entry put in front during the walk lies just before start_ in the ring and is
  // therefore visited at the end.
  if (current_ == nullptr) {
    if (start_ != nullptr || head == nullptr) {
      // already at the end (start set), or an empty list
      list_->Unlock();
      return nullptr;
    }
    start_ = current_ = head;
  } else {
    current_ = current_->next;
    if (current_ == start_) current_ = nullptr;
  }
  while (current_ != nullptr && current_->removed) {
    current_ = current_->next;
    if (current_ == start_) current_ = nullptr;
  }
  void *value = current_ ? current_->value : nullptr;
  list_->Unlock();
  return value;
}

int LinkedListIter::Remove() {
  if (current_ == nullptr) return 5;
  list_->Lock();
  // This iterator is itself counted, so the element is only flagged and Next can still step on
  // from it.
  list_->removeEntry(current_);
  list_->Unlock();
  return 0;
}

void LinkedListIter::Reset() {
  list_->Lock();
  current_ = nullptr;
  start_ = nullptr;
  list_->Unlock();
}

// ---- WaitEvent ------------------------------------------------------------------------------

WaitEvent::WaitEvent() { init(); }

WaitEvent::~WaitEvent() { destroy(); }

int WaitEvent::init() {
  if (live_) destroy();
  code_ = 0;
  posted_ = 0;
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  // Must be the clock WSQL_DeadlineAfterMillis reads, as deadlines are absolute times.
  pthread_condattr_setclock(&ca, CLOCK_REALTIME);
  int rc = pthread_cond_init(&cond_, &ca);
  pthread_condattr_destroy(&ca);
  if (rc != 0) return rc;
  rc = pthread_mutex_init(&mutex_, nullptr);
  if (rc != 0) {
    pthread_cond_destroy(&cond_);
    return rc;
  }
  live_ = true;
  return 0;
}

void WaitEvent::destroy() {
  if (!live_) return;
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
  live_ = false;
}

void WaitEvent::lockMutex() { pthread_mutex_lock(&mutex_); }
void WaitEvent::unlockMutex() { pthread_mutex_unlock(&mutex_); }

// The caller holds the mutex. All waiters wake, but the first to run clears posted_ and the others
// go back to waiting.
void WaitEvent::heldPost(int code) {
  code_ = code;
  posted_ = 1;
  pthread_cond_broadcast(&cond_);
}

void WaitEvent::post(int code) {
  lockMutex();
  heldPost(code);
  unlockMutex();
}

int WaitEvent::heldWait(int *code) {
  int rc = 0;
  while (!posted_) {
    rc = pthread_cond_wait(&cond_, &mutex_);
    if (rc == EINTR) continue;
    if (rc != 0) break;
  }
  if (code) *code = code_;
  code_ = 0;
  posted_ = 0;
  return rc;
}

int WaitEvent::heldTimedWait(int *code, const struct timespec *deadline) {
  int rc = 0;
  while (!posted_) {
    rc = pthread_cond_timedwait(&cond_, &mutex_, deadline);
    if (rc == EINTR) continue;
    if (rc == -1) rc = errno ? errno : EINVAL;
    if (rc == EAGAIN || rc == ETIMEDOUT || rc == ETIME) {
      // A post that came in as the deadline passed still counts as success; otherwise a timeout is
      // reported as 110.
      rc = posted_ ? 0 : 110;
      break;
    }
    if (rc != 0) break;
  }
  if (posted_) rc = 0;
  if (code) *code = code_;
  code_ = 0;
  posted_ = 0;
  return rc;
}

int WaitEvent::wait(int *code) {
  lockMutex();
  int rc = heldWait(code);
  unlockMutex();
  return rc;
}

int WaitEvent::timedWait(int *code, const struct timespec *deadline) {
  lockMutex();
  int rc = heldTimedWait(code, deadline);
  unlockMutex();
  return rc;
}

struct timespec WSQL_DeadlineAfterMillis(long ms) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (ms % 1000) * 1000000L;
  // Carries a full second over, since tv_nsec must stay below 1000000000: 1500 ms added to a
  // fraction of 700000000 ns gives 1200000000, hence one more second and 200000000.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}
