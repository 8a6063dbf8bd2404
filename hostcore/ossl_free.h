#pragma once

// The deleter behind the OpenSSL owning pointers (ossl_ptr.h), without OpenSSL's headers: it
// serves any C object that has a free function, also in sources whose other headers do not
// mix with OpenSSL's.

#include <memory>

namespace ossl {

// Releases through the C library's own free function.
template <auto FreeFn>
struct Free {
    template <typename T>
    void operator()(T* p) const
    {
        FreeFn(p);
    }
};

template <typename T, auto FreeFn>
using Owned = std::unique_ptr<T, Free<FreeFn>>;

}  // namespace ossl
