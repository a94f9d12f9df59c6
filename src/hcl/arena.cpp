// SPDX-License-Identifier: Apache-2.0
#include "hcl/arena.hpp"

#include <algorithm>
#include <cstdlib>

namespace hcl {

namespace {

// Chunk headers are padded so that the usable bytes after them stay maximally aligned.
constexpr size_t kHeader =
    (sizeof(void*) * 2 + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

}  // namespace

Arena::~Arena() {
  while (chunks_ != nullptr) {
    Chunk* next = chunks_->next;
    ::operator delete(chunks_);
    chunks_ = next;
  }
}

void* Arena::allocateSlow(size_t bytes) {
  // Chunks double up to a limit, so a small tree costs one small chunk and a large one few.
  size_t size = chunks_ == nullptr ? kFirstChunk : std::min(chunks_->size * 2, kLargestChunk);
  size = std::max(size, bytes);
  void* raw = ::operator new(kHeader + size);
  Chunk* chunk = static_cast<Chunk*>(raw);
  chunk->next = chunks_;
  chunk->size = size;
  chunks_ = chunk;
  data_ = static_cast<char*>(raw) + kHeader;
  capacity_ = size;
  used_ = bytes;
  return data_;
}

}  // namespace hcl
