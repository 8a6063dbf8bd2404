#pragma once

#include <cstdint>

// The clock of the provider-library registry (tenths of a second, low 32 bits of the local date /
// 1000), which test programs move; the hosts always use the local date.
namespace plover {

using RegistryClock = uint32_t (*)();
// The clock used from now on (null: the local date again); returns the previous one.
RegistryClock setRegistryClock(RegistryClock clock);

}  // namespace plover
