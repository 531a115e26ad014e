// The alias table: small integer handles for live objects. A handle is reserved for an address,
// converted back while the object lives, and released when it dies. A released handle is not
// handed out again until every other free slot has been used once more, and each handle carries
// a generation, so a stale handle kept by a client never finds a newer object. No handle is ever
// given to two live objects at the same time.
//
// Threads: every operation takes the table's own mutex; callers may add their own serialisation.
#pragma once

#include <cstdint>

class KSH_AliasTable;

// The process-wide table used for request handles.
KSH_AliasTable *KSH_RequestAliases();

// Handles are never 0, so 0 can mean "no handle".
class KSH_AliasTable {
 public:
  KSH_AliasTable();
  ~KSH_AliasTable();
  KSH_AliasTable(const KSH_AliasTable &) = delete;
  KSH_AliasTable &operator=(const KSH_AliasTable &) = delete;

  // Reserves a handle for object (not null). Returns 0 and *handle, or 7 when memory is short.
  [[nodiscard]] int reserve(void *object, uint32_t *handle);
  // The object of a live handle, or null for an unknown, released or stale one.
  void *convert(uint32_t handle);
  // Releases a handle: 0, or 5 when it was not live.
  int release(uint32_t handle);
  // Number of live handles.
  int count();

 private:
  struct Slot;
  void *mutex_;
  Slot *slots_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t used_ = 0;   // slots ever used (the rest of the array is untouched)
  uint32_t live_ = 0;
  uint32_t freeHead_ = 0;  // 1-based index of the oldest released slot, 0 when none
  uint32_t freeTail_ = 0;
};
