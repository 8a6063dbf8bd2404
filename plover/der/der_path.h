#pragma once

#include <cstddef>

namespace plover {

// Finds the element that a path such as "30/30/A3/30/30[06=551D10]/04/30/80" addresses among
// the elements of data[offset, end). Each "/"-separated segment is a packed tag in hexadecimal
// (or "*") with an optional selector: [n] the n-th element with that tag, [T] has a child tagged
// T, [*] has a child, [T=H] has a child tagged T whose content is the bytes H, [.=H] its own
// content is H. Without an index every matching element is tried in document order until the
// rest of the path matches below one (backtracking); an index pins exactly one element.
// On success the addressed TLV's start, content start and content length, as offsets into data.
bool findDerPath(const char* data, size_t offset, size_t end, const char* path, size_t* tlvOffset,
                 size_t* contentOffset, size_t* contentLength);

}  // namespace plover
