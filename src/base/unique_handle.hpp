// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <utility>

namespace base {

/// Owns one system handle (a descriptor, a socket) and closes it once with `close`; `kNone` is
/// the value that names no handle.
template <class Handle, Handle kNone, void (*close)(Handle)>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(Handle handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      closeHeld();
      handle_ = other.release();
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { closeHeld(); }

  /// The handle, or kNone.
  Handle get() const { return handle_; }
  /// Gives the handle up without closing it.
  Handle release() { return std::exchange(handle_, kNone); }

 private:
  void closeHeld() {
    if (handle_ != kNone)
      close(handle_);
  }

  Handle handle_ = kNone;
};

}  // namespace base
