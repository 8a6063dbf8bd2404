#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "der/tlv.h"
#include "util/status.h"

namespace plover::testing_support {

// A byte string written as numbers, for DER fixtures.
inline std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// The DER of a TLV built by the library's constructors, which hand over ownership.
inline std::string ownedEncoding(CTlv* t) {
    unsigned n = 0;
    uint8_t* p = t->encode(&n);
    std::string s(reinterpret_cast<char*>(p), n);
    delete[] p;
    delete t;
    return s;
}

// The status a library call raised, 0 when it raised none.
inline int raisedCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const StlCryptoException& e) {
        return e.code();
    }
    return 0;
}

}  // namespace plover::testing_support
