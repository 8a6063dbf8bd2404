#pragma once

// Test programs and tools catch plover's diagnostic lines here; the hosts always send them to
// syslog, so the product's headers carry no way to redirect them.
namespace plover {

using LogSink = void (*)(int priority, const char* line);
// The sink logMessage writes to from now on (null: syslog again); returns the previous one.
LogSink setLogSink(LogSink sink);

}  // namespace plover
