#pragma once

#include "core_wire.h"

// The framework's two messages from an object to the page.
inline constexpr int kMsgEvent = kCoreWire.eventType;
inline constexpr int kMsgCallToPage = kCoreWire.callToPageType;
