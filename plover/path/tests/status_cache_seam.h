#pragma once

#include <cstdint>

// The validation result cache's clock, which test programs and tools move; the hosts always use
// the local date.
namespace plover {
namespace statuscache {

using Clock = uint32_t (*)();
// The clock used from now on (null: the local date again); returns the previous one.
Clock setClock(Clock clock);

}  // namespace statuscache
}  // namespace plover
