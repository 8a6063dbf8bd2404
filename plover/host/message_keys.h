#pragma once

#include "wire_protocol.h"

namespace plover {

// How plover speaks the wire protocol: compact messages, each chunk message on a line of its own.
inline constexpr wire::WireDialect kPloverWire{
    msgtext::Layout::Compact,
    /*chunkLineEnd=*/true,
    wire::kFrameLimit,
    wire::ChunkPlan::Measured,
    /*chunkTarget=*/0x80000,
    /*eventType=*/-1,
    /*callToPageType=*/-1,
};

}  // namespace plover
