// Sizes of working buffers computed from image sides. Every product is formed in 64 bits and narrowed
// to size_t once, checked, so that a 32-bit build never wraps a size and then writes past what it got.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

// a x b x c as a size_t; false when the product does not fit 64 bits or this process's size_t.
inline bool IESizeProduct(size_t& out, uint64_t a, uint64_t b, uint64_t c = 1) {
  if (b != 0 && a > UINT64_MAX / b) return false;
  uint64_t p = a * b;
  if (c != 0 && p > UINT64_MAX / c) return false;
  p *= c;
  if (p > uint64_t(SIZE_MAX)) return false;
  out = size_t(p);
  return true;
}

// Sizes `buffer` to a x b x c elements (zero-filled); false, buffer untouched, when that many elements do
// not fit this process's address space or memory.
template <typename T>
bool IEAllocWorkBuffer(std::vector<T>& buffer, uint64_t a, uint64_t b = 1, uint64_t c = 1) {
  size_t count;
  if (!IESizeProduct(count, a, b, c) || count > SIZE_MAX / sizeof(T) || count > buffer.max_size()) return false;
  try {
    buffer.assign(count, T());
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}
