/*
 * Holds a list of fixed-size items in one malloc'd block copied with memcpy, double and integer
 * lists built on it that each carry four extra values, a set of 32-bit keys hashed into buckets, a
 * byte array that grows in steps and fills from a stream, and a quicksort driven by index
 * callbacks. List and byte-array blocks come from AllocItems, which throws std::bad_alloc instead
 * of returning null for a positive size. In each hash bucket, the slot holds either the key itself
 * or a pointer to a chain of items, depending on the bucket's state.
 */
#include "ielists.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "iestreams.h"

namespace {

// Zero or negative sizes give nullptr, so an empty list or byte array may hold a null block.
uint8_t* AllocItems(int64_t bytes) {
  if (bytes <= 0) return nullptr;
  if (uint64_t(bytes) > SIZE_MAX) throw std::bad_alloc();
  void* p = std::malloc(static_cast<size_t>(bytes));
  if (!p) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

}  // namespace

// ---- TIEList ----

TIEList::TIEList() { TIEList::Clear(); }

TIEList::TIEList(int itemSize) : itemSize_(itemSize) { TIEList::Clear(); }

TIEList::~TIEList() { std::free(data_); }

void TIEList::SetCount(int n) {
  if (n < 0) n = 0;
  if (n > capacity_) {
    // Capacity doubles, or jumps straight to n if that is larger, and stops at INT32_MAX: capacity
    // 4 with n 5 gives 8, and capacity 0 with n 1 gives 1.
    int newCapacity = std::max(capacity_ > INT32_MAX / 2 ? INT32_MAX : 2 * capacity_, n);
    uint8_t* block = AllocItems(int64_t(newCapacity) * itemSize_);
    if (data_) {
      // n exceeds the old capacity here, so every item held so far is copied.
      if (block) std::memcpy(block, data_, size_t(int64_t(std::min(count_, n)) * itemSize_));
      std::free(data_);
    }
    data_ = block;
    capacity_ = newCapacity;
  }
  // Shrinking keeps the block and only lowers the count.
  count_ = n;
  MarkChanged();
}

void TIEList::Delete(int i) {
  if (i < 0 || i >= count_) return;
  // The new block holds exactly count - 1 items, so capacity equals count afterwards; deleting the
  // last item leaves a null block.
  uint8_t* block = AllocItems(int64_t(count_ - 1) * itemSize_);
  if (block) {
    std::memcpy(block, data_, size_t(int64_t(i) * itemSize_));
    std::memcpy(block + int64_t(i) * itemSize_, data_ + int64_t(i + 1) * itemSize_,
                size_t(int64_t(count_ - 1 - i) * itemSize_));
  }
  std::free(data_);
  data_ = block;
  --count_;
  capacity_ = count_;
  MarkChanged();
}

void TIEList::Clear() {
  std::free(data_);
  data_ = nullptr;
  capacity_ = count_ = 0;
  flags_ = 0;
}

void TIEList::Assign(const TIEList* source) {
  if (!source || source == this) return;
  uint8_t* block = AllocItems(int64_t(source->count_) * source->itemSize_);
  if (block) std::memcpy(block, source->data_, size_t(int64_t(source->count_) * source->itemSize_));
  std::free(data_);
  data_ = block;
  count_ = capacity_ = source->count_;
  itemSize_ = source->itemSize_;
  flags_ = source->flags_;
}

int TIEList::AppendItem(const void* item) {
  int index = count_;
  SetCount(count_ + 1);
  // item must point to at least itemSize_ readable bytes.
  std::memcpy(GetItemPtr(index), item, size_t(itemSize_));
  MarkChanged();
  return index;
}

// ---- Typed lists ----

TIEDoubleList::TIEDoubleList() : TIEList(8) {}

void TIEDoubleList::Clear() {
  TIEList::Clear();
  // The base Clear keeps itemSize_, which Assign may have changed; this restores 8.
  itemSize_ = 8;
  std::fill(Values, Values + 4, 0.0);
}

void TIEDoubleList::Assign(const TIEList* source) {
  TIEList::Assign(source);
  // The four Values are copied only when the source is also a double list.
  if (auto* d = dynamic_cast<const TIEDoubleList*>(source)) std::copy(d->Values, d->Values + 4, Values);
}

TIEIntegerList::TIEIntegerList() : TIEList(4) {}

void TIEIntegerList::Clear() {
  TIEList::Clear();
  std::fill(Values, Values + 4, 0);
  itemSize_ = 4;
}

void TIEIntegerList::Assign(const TIEList* source) {
  TIEList::Assign(source);
  if (auto* d = dynamic_cast<const TIEIntegerList*>(source)) std::copy(d->Values, d->Values + 4, Values);
}

// ---- THash1 ----

THash1::THash1(int bits) : bits_(std::clamp(bits, 0, 24)), bucketCount_(1 << bits_) {
  // bits is clamped to 0..24, so there are 1 to 16M buckets.
  keys_.assign(size_t(bucketCount_), 0);
  states_.assign(size_t(bucketCount_), kEmpty);
  data_.assign(size_t(bucketCount_), nullptr);
}

THash1::~THash1() {
  for (int b = 0; b < bucketCount_; ++b) {
    // Only chained buckets own heap items; a one-key bucket stores the key inline.
    if (states_[size_t(b)] != kChain) continue;
    THash1Item* it = reinterpret_cast<THash1Item*>(keys_[size_t(b)]);
    while (it) {
      THash1Item* next = it->next;
      delete it;
      it = next;
    }
  }
}

bool THash1::Add(uint32_t key) {
  // The bucket is the key's low bits_ bits: with 8 bits, key 0x1234 goes to bucket 0x34.
  size_t b = key & uint32_t(bucketCount_ - 1);
  switch (states_[b]) {
    case kEmpty:
      keys_[b] = key;
      states_[b] = kOneKey;
      break;
    case kOneKey: {
      uint32_t stored = uint32_t(keys_[b]);
      if (stored == key) return false;
      std::unique_ptr<THash1Item> added(new THash1Item{key, nullptr, nullptr});
      // The unique_ptr frees the second item if this allocation throws.
      THash1Item* first = new THash1Item{stored, added.get(), data_[b]};  // the older key stays first
      added.release();
      keys_[b] = reinterpret_cast<uintptr_t>(first);
      states_[b] = kChain;
      break;
    }
    default: {
      THash1Item* it = reinterpret_cast<THash1Item*>(keys_[b]);
      for (;;) {
        if (it->key == key) return false;
        if (!it->next) break;
        it = it->next;
      }
      // A key already in the chain returned false above and is not counted.
      it->next = new THash1Item{key, nullptr, nullptr};
      break;
    }
  }
  ++count_;
  return true;
}

// ---- TIEByteArray ----

TIEByteArray::TIEByteArray(int block) : capacity_(std::max(block, 1)), block_(std::max(block, 1)) {
  data_ = AllocItems(capacity_);
}

TIEByteArray::~TIEByteArray() { std::free(data_); }

void TIEByteArray::Reallocate(int capacity, int keep) {
  uint8_t* block = AllocItems(capacity);
  if (keep > 0) std::memcpy(block, data_, size_t(keep));
  std::free(data_);
  data_ = block;
  capacity_ = capacity;
}

void TIEByteArray::SetUsedSize(int n) {
  if (n < 0) n = 0;
  if (n > size_) {
    if (n > capacity_) {
      // Growing adds block_ spare bytes: block 256, size 0, n 1 gives capacity 257.
      if (n > INT32_MAX - block_) throw std::bad_alloc();
      Reallocate(n + block_, size_);
    }
  } else if (n < capacity_ - block_) {
    Reallocate(n + block_, n);
  }
  size_ = n;
}

void TIEByteArray::AddByte(uint8_t b) {
  SetUsedSize(size_ + 1);
  data_[size_ - 1] = b;
}

int TIEByteArray::AppendFromStream(TIEStream& stream, int n) {
  if (n <= 0) return 0;
  int old = size_;
  if (n > INT32_MAX - old) throw std::bad_alloc();
  SetUsedSize(old + n);
  int got = 0;
  try {
    // The stream's result is clamped to 0..n before it counts.
    got = std::max(0, std::min(n, stream.Read(data_ + old, n)));
  } catch (...) {
    size_ = old;  // nothing read counts (no reallocation, which could raise over the stream's failure)
    throw;
  }
  if (got < n) SetUsedSize(old + got);
  return got;
}

// ---- IEQuickSort ----

namespace {

void QuickSortRange(int L, int R, const TIECompareFunction& compare, const TIESwapFunction& swap) {
  // Recurse into the left part, loop on the right one.
  for (;;) {
    int I = L, J = R, P = L + (R - L) / 2;  // the pivot is a position, followed through the swaps
    do {
      while (compare(I, P) < 0) ++I;
      while (compare(J, P) > 0) --J;
      if (I <= J) {
        // The pivot is tracked by position, so when its element is swapped, P moves with it.
        if (I == P)
          P = J;
        else if (J == P)
          P = I;
        swap(I, J);
        ++I;
        --J;
      }
    } while (I <= J);
    if (L < J) QuickSortRange(L, J, compare, swap);
    // Looping on the right part instead of recursing keeps one level of recursion out for each
    // pass.
    if (I >= R) return;
    L = I;
  }
}

}  // namespace

void IEQuickSort(int count, const TIECompareFunction& compare, const TIESwapFunction& swap) {
  // A count of zero or less calls neither callback.
  if (count > 0) QuickSortRange(0, count - 1, compare, swap);
}
