#pragma once

#include <memory>

#include "managers/signature_descriptions.h"
#include "objects/object_frame.h"

namespace plover {

// The analysed signed message: its signatures.
class CryptoSignaturesContainerChr : public ObjectFrame<CryptoSignaturesContainerChr> {
public:
    CryptoSignaturesContainerChr();
    ~CryptoSignaturesContainerChr() override;

    void setContainer(ICryptoSignaturesContainer* container);
    ICryptoSignaturesContainer* container() const { return m_container.get(); }

    static const std::vector<PropertyEntry>& properties();

private:
    std::unique_ptr<ICryptoSignaturesContainer> m_container;
};

// One signer: level, algorithms, certificates, claimed time, timestamps and data.
class CryptoSignatureChr : public ObjectFrame<CryptoSignatureChr> {
public:
    CryptoSignatureChr();
    ~CryptoSignatureChr() override;

    void setSignature(std::shared_ptr<ICryptoSignature> signature) { m_signature = std::move(signature); }
    ICryptoSignature* signature() const { return m_signature.get(); }

    static const std::vector<PropertyEntry>& properties();

private:
    std::shared_ptr<ICryptoSignature> m_signature;
};

// One timestamp token: its time and its own signatures.
class CryptoTimestampChr : public ObjectFrame<CryptoTimestampChr> {
public:
    CryptoTimestampChr();
    ~CryptoTimestampChr() override;

    void setTimestamp(std::shared_ptr<ICryptoTimestamp> timestamp) { m_timestamp = std::move(timestamp); }
    ICryptoTimestamp* timestamp() const { return m_timestamp.get(); }

    static const std::vector<PropertyEntry>& properties();

private:
    std::shared_ptr<ICryptoTimestamp> m_timestamp;
};

// Descriptions of new registered objects over the library's descriptions.
Json::Value describeNewContainer(ICryptoSignaturesContainer* container);
Json::Value describeNewSignature(std::shared_ptr<ICryptoSignature> signature);
Json::Value describeNewTimestamp(std::shared_ptr<ICryptoTimestamp> timestamp);

}  // namespace plover
