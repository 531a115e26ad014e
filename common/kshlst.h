// Linked list, lock and wait event: the containers and synchronisation shared by every part of
// the server. A LinkedList holds untyped pointers in a circular doubly linked ring; it takes its
// lock in every operation, and elements removed while iterators walk the list stay in the ring,
// invisible, until the last iterator ends.
#pragma once

#include <cstdint>
#include <ctime>
#include <pthread.h>

// One platform mutex.
class WSQL_Lock {
 public:
  WSQL_Lock();
  ~WSQL_Lock();
  WSQL_Lock(const WSQL_Lock &) = delete;
  WSQL_Lock &operator=(const WSQL_Lock &) = delete;

  void get();
  void release();

 private:
  pthread_mutex_t mutex_;
};

// Scoped holder of a WSQL_Lock; a null lock is a no-op.
class WSQL_LockGuard {
 public:
  explicit WSQL_LockGuard(WSQL_Lock *lock) : lock_(lock) {
    if (lock_) lock_->get();
  }
  ~WSQL_LockGuard() {
    if (lock_) lock_->release();
  }
  WSQL_LockGuard(const WSQL_LockGuard &) = delete;
  WSQL_LockGuard &operator=(const WSQL_LockGuard &) = delete;

 private:
  WSQL_Lock *lock_;
};

struct LinkedListElem {
  LinkedListElem *next;
  LinkedListElem *prev;
  void *value;
  uint32_t removed;
};

class LinkedListIter;

typedef void (*LinkedListDestroy)(void *value);

// Result codes: 0 success, 2 no memory for the element, 5 entry not found.
class LinkedList {
 public:
  // Creates its own lock (if that fails the list works unlocked). destroy, when not null, is
  // called on each value when its element is finally unlinked: the list then owns its values.
  explicit LinkedList(LinkedListDestroy destroy = nullptr);
  // Uses lock (may be null: no locking, one thread only) without owning it.
  LinkedList(WSQL_Lock *lock, LinkedListDestroy destroy);
  virtual ~LinkedList();
  LinkedList(const LinkedList &) = delete;
  LinkedList &operator=(const LinkedList &) = delete;

  [[nodiscard]] int AddEntry(void *value);     // at the front
  [[nodiscard]] int AppendEntry(void *value);  // at the back
  int RemoveEntry(void *value);                // first occurrence; 0 or 5
  int ChangeValue(void *oldValue, void *newValue);  // 0 or 5
  // Removes the head and returns its value (null when empty). The destroy callback runs during
  // the removal, so use it only on lists without one.
  void *RemoveFirst();
  bool OnList(void *value);
  void Clear();
  int NumEntries() const { return static_cast<int>(count_); }
  void Lock();
  void Unlock();

  // Internal steps, used by LinkedListIter. The caller holds the list's lock.
  LinkedListElem *findEntry(void *value);
  LinkedListElem *getHead() const { return head_; }
  void removeEntry(LinkedListElem *elem);
  void newIterator() { ++iterators_; }
  void iteratorFinished();
  uint32_t mark() const { return mark_; }
  void incrMark() { ++mark_; }
  void decrMark() { --mark_; }

 private:
  int insert(void *value, bool atFront);
  void unlink(LinkedListElem *elem);

  uint32_t mark_ = 0;  // 32-bit: lists such as node caches grow past 65535 entries
  uint32_t iterators_ = 0;
  uint16_t ownsLock_ = 0;
  uint32_t count_ = 0;
  LinkedListElem *head_ = nullptr;
  WSQL_Lock *lock_ = nullptr;
  LinkedListDestroy destroy_ = nullptr;
};

// Walks a list; removals through Remove (or from other threads) are deferred until the last
// iterator on the list is destroyed.
class LinkedListIter {
 public:
  explicit LinkedListIter(LinkedList *list);
  virtual ~LinkedListIter();
  LinkedListIter(const LinkedListIter &) = delete;
  LinkedListIter &operator=(const LinkedListIter &) = delete;

  // The next value not flagged removed, or null at the end.
  void *Next();
  // Removes the element last returned by Next: 0, or 5 when there is none.
  int Remove();
  void Reset();

 private:
  LinkedListElem *current_ = nullptr;
  LinkedListElem *start_ = nullptr;
  LinkedList *list_;
};

// A condition-variable event with a posted flag and a code: one post satisfies exactly one wait.
class WaitEvent {
 public:
  WaitEvent();
  ~WaitEvent();
  WaitEvent(const WaitEvent &) = delete;
  WaitEvent &operator=(const WaitEvent &) = delete;

  // (Re)initialises the condition variable and then the mutex; clears code and posted. For
  // owners that must bring an event into a known state (the anchor's event). 0 or an errno.
  int init();
  // Destroys condition variable and mutex; init must run again before further use.
  void destroy();

  void post(int code);
  // Waits until posted; hands out the code and clears code and posted. 0 or an error number.
  int wait(int *code);
  // As wait with an absolute deadline (CLOCK_REALTIME): 0 when posted, 110 when timed out.
  int timedWait(int *code, const struct timespec *deadline);
  // The same for a caller that already holds the event's mutex (see lockMutex).
  int heldWait(int *code);
  int heldTimedWait(int *code, const struct timespec *deadline);

  void lockMutex();
  void unlockMutex();
  // Marks the event posted with code while the caller holds the mutex, and signals.
  void heldPost(int code);
  bool posted() const { return posted_ != 0; }

 private:
  pthread_cond_t cond_;
  pthread_mutex_t mutex_;
  int32_t code_ = 0;
  int32_t posted_ = 0;
  bool live_ = false;
};

// An absolute CLOCK_REALTIME deadline ms milliseconds from now.
struct timespec WSQL_DeadlineAfterMillis(long ms);
