#pragma once

#include <memory>

namespace varlow {

// Owning pointers over C handles: CPtr<SSL_CTX, SSL_CTX_free>. Wrap what you own (new, get1);
// never wrap a get0 pointer.
template <auto Free>
struct CFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using CPtr = std::unique_ptr<T, CFree<Free>>;

}  // namespace varlow
