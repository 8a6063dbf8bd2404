#pragma once

#include <functional>

namespace plover {

class ScriptableClassBase;

// Makes the root object for a create message naming "CryptoToolsManager"; null while no root
// class is built in.
using RootFactory = std::function<ScriptableClassBase*()>;

// The whole life of the host: writer and log, GTK, the download cache, the message loop.
// Returns the process exit status.
int runHost(int argc, char** argv, const RootFactory& createRoot);

}  // namespace plover
