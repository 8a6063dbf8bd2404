#pragma once

#include "objects/object_frame.h"

namespace plover {

// The root object: makes crypto managers, certificates and provider descriptions through the
// process-wide tools manager, and sets the language of the questions.
class CryptoToolsManager : public ObjectFrame<CryptoToolsManager> {
public:
    CryptoToolsManager();

    static const std::vector<MethodEntry>& methods();
};

}  // namespace plover
