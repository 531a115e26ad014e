// The alias table. A handle is the slot index (low 20 bits, 1-based) with the slot's generation
// above it; released slots go to the back of a first-in first-out free list, so handles are
// reused as late as possible and a reused slot gets a new generation anyway.
#include "platform/ksh_alias.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>

#include "platform/ksh_rc.h"

namespace {

constexpr uint32_t kIndexBits = 20;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kGenerationLimit = 1u << (32 - kIndexBits - 1);  // keeps handles below 2^31

struct Guard {
  explicit Guard(void *m) : m_(static_cast<pthread_mutex_t *>(m)) { pthread_mutex_lock(m_); }
  ~Guard() { pthread_mutex_unlock(m_); }
  pthread_mutex_t *m_;
};

}  // namespace

struct KSH_AliasTable::Slot {
  void *object;
  uint32_t generation;
  uint32_t nextFree;  // 1-based, 0 ends the free list
};

KSH_AliasTable *KSH_RequestAliases() {
  static KSH_AliasTable table;
  return &table;
}

KSH_AliasTable::KSH_AliasTable() {
  auto *m = new pthread_mutex_t;
  pthread_mutex_init(m, nullptr);
  mutex_ = m;
}

KSH_AliasTable::~KSH_AliasTable() {
  auto *m = static_cast<pthread_mutex_t *>(mutex_);
  pthread_mutex_destroy(m);
  delete m;
  free(slots_);
}

int KSH_AliasTable::reserve(void *object, uint32_t *handle) {
  if (!object || !handle) return KSH_FAILED;
  Guard g(mutex_);
  uint32_t index;
  // Fresh slots first, then the oldest released one: a handle comes back as late as possible.
  if (used_ < capacity_ || (freeHead_ == 0 && used_ < kIndexMask)) {
    if (used_ == capacity_) {
      uint32_t cap = capacity_ ? capacity_ * 2 : 64;
      if (cap > kIndexMask) cap = kIndexMask;
      void *grown = realloc(slots_, sizeof(Slot) * cap);
      if (!grown) return KSH_NOMEM;
      slots_ = static_cast<Slot *>(grown);
      capacity_ = cap;
    }
    index = ++used_;
    slots_[index - 1] = {nullptr, 1, 0};
  } else if (freeHead_ != 0) {
    index = freeHead_;
    freeHead_ = slots_[index - 1].nextFree;
    if (freeHead_ == 0) freeTail_ = 0;
  } else {
    return KSH_NOMEM;
  }
  Slot &s = slots_[index - 1];
  s.object = object;
  s.nextFree = 0;
  ++live_;
  *handle = (s.generation << kIndexBits) | index;
  return KSH_OK;
}

void *KSH_AliasTable::convert(uint32_t handle) {
  uint32_t index = handle & kIndexMask;
  Guard g(mutex_);
  if (index == 0 || index > used_) return nullptr;
  const Slot &s = slots_[index - 1];
  if (!s.object || s.generation != (handle >> kIndexBits)) return nullptr;
  return s.object;
}

int KSH_AliasTable::release(uint32_t handle) {
  uint32_t index = handle & kIndexMask;
  Guard g(mutex_);
  if (index == 0 || index > used_) return KSH_NOTFOUND;
  Slot &s = slots_[index - 1];
  if (!s.object || s.generation != (handle >> kIndexBits)) return KSH_NOTFOUND;
  s.object = nullptr;
  s.generation = s.generation + 1 >= kGenerationLimit ? 1 : s.generation + 1;
  s.nextFree = 0;
  if (freeTail_) slots_[freeTail_ - 1].nextFree = index;
  else freeHead_ = index;
  freeTail_ = index;
  --live_;
  return KSH_OK;
}

int KSH_AliasTable::count() {
  Guard g(mutex_);
  return static_cast<int>(live_);
}
