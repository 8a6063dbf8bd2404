#pragma once
// How the extension host core's framework speaks the wire protocol.

#include "wire_protocol.h"

inline constexpr wire::WireDialect kCoreWire{
    msgtext::Layout::Indented,
    /*chunkLineEnd=*/false,
    wire::kFrameLimit,
    wire::ChunkPlan::Averaged,
    /*chunkTarget=*/946176,
    /*eventType=*/13,
    /*callToPageType=*/15,
};
