#pragma once

#include <memory>

#include "managers/module_info.h"
#include "objects/object_frame.h"

namespace plover {

// A provider's name, type and algorithm lists, as they were when the description was made.
class CryptoModuleInfo : public ObjectFrame<CryptoModuleInfo> {
public:
    CryptoModuleInfo();
    ~CryptoModuleInfo() override;

    void setModule(IStlCryptoModuleInfo* module);
    IStlCryptoModuleInfo* module() const { return m_module.get(); }

    static const std::vector<PropertyEntry>& properties();

private:
    std::unique_ptr<IStlCryptoModuleInfo> m_module;
};

Json::Value describeNewModuleInfo(IStlCryptoModuleInfo* module);

}  // namespace plover
