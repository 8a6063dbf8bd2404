// The crypto manager's encryption, decryption, certificate-check, store and provider methods.
#include <cctype>
#include <memory>

#include "objects/crypto_cert.h"
#include "objects/crypto_cert_store.h"
#include "objects/crypto_manager.h"
#include "objects/crypto_module_info.h"
#include "objects/date_argument.h"

namespace plover {
namespace manager_methods {

using namespace objargs;

namespace {

// The recipients array as the library's list; the certificates stay with their objects.
CertHolderList recipientList(const ArgValue& array) {
    // Each element must resolve to a CryptoCert object that has a certificate. A null certificate
    // refuses the whole call with invalid_args, so the library never sees a partial list. An empty
    // array gives an empty list, which is passed on unchanged.
    CertHolderList list;
    for (const Json::Value& element : array.get()) {
        IStlCryptoCert* cert = toObject<CryptoCert>(element)->certificate();
        if (!cert) throw invalid_args();
        list.emplace_back(cert, false);
    }
    return list;
}

// The decrypt methods' recipient: the given certificate (or none) going in, and a new object for
// the one the library chose when no certificate with data was given.
struct Recipient {
    // The pointer resolved from the argument, which stays with the caller's object.
    IStlCryptoCert* given = nullptr;
    // Handed to the library by address; the library may replace it with a certificate it picked.
    IStlCryptoCert* current = nullptr;
    // Fixed at construction: when a certificate with data was given, chosen() is false whatever
    // the library writes to current.
    bool hadData = false;

    explicit Recipient(const ObjectRef<CryptoCert>& ref) {
        given = certificateArg(ref, false);
        current = given;
        hadData = given && given->hasData();
    }
    ~Recipient() {
        // Deletes a library-chosen certificate that nobody took, for instance when libraryCall
        // throws after setting it. After take(), current equals given again, so nothing is deleted
        // twice.
        if (chosen()) delete current;
    }
    // Example: with no certificate given (given null, hadData false), the library sets current to
    // a new pointer, so chosen() is true. If the given certificate had data, the answer is false.
    bool chosen() const { return !hadData && current && current != given; }
    // The description of the object that takes over the chosen certificate, or null.
    Json::Value take() {
        if (!chosen()) return Json::Value();
        IStlCryptoCert* cert = current;
        // Reset before describeNewCert so the destructor no longer sees a chosen certificate and
        // leaves alone the one the new object takes over.
        current = given;
        return describeNewCert(cert);
    }
};

// The data, then the recipient's certificate object when the library chose the recipient.
Json::Value dataAndRecipient(const U16Buffer& data, Recipient& recipient) {
    // The answer is a one- or two-element array: the output data first, and the chosen recipient's
    // description second only when take() returns a non-null value.
    Json::Value answer(Json::arrayValue);
    answer.append(data.toJson());
    Json::Value chosen = recipient.take();
    if (!chosen.isNull()) answer.append(chosen);
    return answer;
}

// Same shape as the U16Buffer form, but the bytes come back base64-encoded by base64Result.
Json::Value dataAndRecipient(std::string&& data, Recipient& recipient) {
    Json::Value answer(Json::arrayValue);
    answer.append(base64Result(std::move(data)));
    Json::Value chosen = recipient.take();
    if (!chosen.isNull()) answer.append(chosen);
    return answer;
}

class Password {
public:
    explicit Password(const ArgString& arg) : m_text(arg.get()) {}
    // Overwrites every character with zero before the string is released, so the password text
    // does not linger in freed memory once the call ends.
    ~Password() { std::fill(m_text.begin(), m_text.end(), u'\0'); }
    const std::u16string& text() const { return m_text; }

private:
    std::u16string m_text;
};

}  // namespace

void encryptBB(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    // All arguments are read before any library work, so a malformed call is refused with nothing
    // done.
    ArgBytes data = objargs::bytes(params, 0);
    ArgValue recipients = objargs::array(params, 1);
    CertHolderList list = recipientList(recipients);
    // take() moves the decoded bytes out of the argument, and they are moved again into
    // encryptBytes; data is not used afterwards.
    DecodedBase64 d = data.take();
    std::string out;
    libraryCall(o, [&] { return o.manager().encryptBytes(std::move(d), list, &out); });
    result = base64Result(std::move(out));
}

void encryptBF(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgString path = text(params, 0);
    ArgValue recipients = objargs::array(params, 1);
    // If the user declines, the method returns with result untouched, and the recipients are only
    // checked once file access is confirmed.
    if (!confirmFiles(o, kPromptEncryptBF, path)) return;
    CertHolderList list = recipientList(recipients);
    U16Buffer out;
    // The library fills out.data and out.count, which toJson turns into the result.
    libraryCall(o, [&] { return o.manager().encryptBF(path.get(), list, &out.data, &out.count); });
    result = out.toJson();
}

void encryptFB(CryptoManager& o, const Json::Value& params, Json::Value&) {
    ArgData data = objargs::data(params, 0);
    ArgString output = text(params, 1);
    ArgValue recipients = objargs::array(params, 2);
    // Only the output path is named in this prompt. Declining writes nothing.
    if (!confirmOutput(o, kPromptEncryptFB, output)) return;
    CertHolderList list = recipientList(recipients);
    const std::u16string& d = data.get();
    // The data goes in as a pointer to UTF-16 code units plus their count; d refers into the
    // argument, which outlives the call.
    libraryCall(o, [&] { return o.manager().encryptFB(d.data(), d.size(), output.get(), list); });
}

void encryptFF(CryptoManager& o, const Json::Value& params, Json::Value&) {
    ArgString path = text(params, 0);
    ArgString output = text(params, 1);
    ArgValue recipients = objargs::array(params, 2);
    // Both the input path and the output path go into a single confirmation.
    if (!confirmOutput(o, kPromptEncryptFF, path, output)) return;
    CertHolderList list = recipientList(recipients);
    libraryCall(o, [&] { return o.manager().encryptFF(path.get(), output.get(), list); });
}

void decryptBB(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgBytes message = objargs::bytes(params, 0);
    auto recipientArg = object<CryptoCert>(params, 1);
    ArgString passwordArg = text(params, 2);
    // Recipient and Password are locals, so an untaken chosen certificate is deleted and the
    // password zeroed on every exit, including a throw from libraryCall.
    Recipient recipient(recipientArg);
    Password password(passwordArg);
    DecodedBase64 m = message.take();
    std::string out;
    libraryCall(o, [&] {
        // The library gets the address of recipient.current and may store the certificate it
        // picked there.
        return o.manager().decryptBytes(std::move(m), &out, &recipient.current, password.text());
    });
    // The result is either [base64 data] or [base64 data, chosen certificate].
    result = dataAndRecipient(std::move(out), recipient);
}

void decryptBF(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgString path = text(params, 0);
    auto recipientArg = object<CryptoCert>(params, 1);
    ArgString passwordArg = text(params, 2);
    // Declining returns before the recipient argument is resolved or the password copied.
    if (!confirmFiles(o, kPromptDecryptBF, path)) return;
    Recipient recipient(recipientArg);
    Password password(passwordArg);
    U16Buffer out;
    libraryCall(o, [&] {
        return o.manager().decryptBF(path.get(), &out.data, &out.count, &recipient.current, password.text());
    });
    // Here the data comes back as a U16Buffer, so the first element is out.toJson() rather than
    // base64.
    result = dataAndRecipient(out, recipient);
}

void decryptFB(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgData message = objargs::data(params, 0);
    ArgString output = text(params, 1);
    auto recipientArg = object<CryptoCert>(params, 2);
    ArgString passwordArg = text(params, 3);
    if (!confirmOutput(o, kPromptDecryptFB, output)) return;
    Recipient recipient(recipientArg);
    Password password(passwordArg);
    const std::u16string& m = message.get();
    libraryCall(o, [&] {
        return o.manager().decryptFB(m.data(), m.size(), output.get(), &recipient.current, password.text());
    });
    // The plain data goes to the output file, so the result is only the chosen recipient's
    // description. It is null when the library picked none or when a certificate with data was
    // given.
    result = recipient.take();
}

void decryptFF(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgString path = text(params, 0);
    ArgString output = text(params, 1);
    auto recipientArg = object<CryptoCert>(params, 2);
    ArgString passwordArg = text(params, 3);
    if (!confirmOutput(o, kPromptDecryptFF, path, output)) return;
    Recipient recipient(recipientArg);
    Password password(passwordArg);
    libraryCall(o, [&] {
        return o.manager().decryptFF(path.get(), output.get(), &recipient.current, password.text());
    });
    // Same result rule as decryptFB: null unless the library chose the recipient.
    result = recipient.take();
}

void checkCertificate(CryptoManager& o, const Json::Value& params, Json::Value&) {
    auto certificate = object<CryptoCert>(params, 0);
    ArgValue relaxations = objargs::array(params, 1);
    ArgValue when = objargs::value(params, 2);
    std::vector<int> options;
    for (const Json::Value& element : relaxations.get()) {
        // Booleans are refused explicitly as well as non-numbers.
        if (!element.isNumeric() || element.isBool()) throw invalid_args();
        // Negative and large indexes stand for no relaxation; keep them out of range.
        double d = element.asDouble();
        // Example: 2.7 becomes 2 by truncation, -1 and 5000 both become 1000, and 1000 itself
        // stays 1000.
        options.push_back(d < 0 || d > 1000 ? 1000 : static_cast<int>(d));
    }
    DateFields fields;
    // Without the third argument, fields keep DateFields' defaults; with it, checkTimeArgument
    // supplies them.
    if (when.present) fields = checkTimeArgument(when.value);
    IStlCryptoCert* cert = certificateArg(certificate, true);
    // The date goes to the library as six ints, in year, month, day, hour, minute, second order.
    const int date[6] = {fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second};
    libraryCall(o, [&] { return o.manager().checkCertificate(cert, options, date); });
}

void getCertStore(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgInt store = integer(params, 0);
    ArgInt location = integer(params, 1);
    int s = store.get(), l = location.get();
    IStlCryptoCertStore* opened = nullptr;
    libraryCall(o, [&] { return o.manager().getCertStore(s, l, &opened); });
    // The store is owned right after the call, so it is released if constructing the wrapper
    // throws. A null store becomes "Runtime error" even when the library reported success.
    std::unique_ptr<IStlCryptoCertStore> owned(opened);
    if (!owned) throw lib_exception("Runtime error", 0);
    auto* object = new CryptoCertStore();
    // The wrapper takes the store over from owned, leaving a single owner.
    object->setStore(owned.release());
    result = object->describe();
}

void getCryptoModuleInfo(CryptoManager& o, const Json::Value&, Json::Value& result) {
    IStlCryptoModuleInfo* module = nullptr;
    libraryCall(o, [&] { return o.manager().getCryptoModuleInfo(&module); });
    // A null module gives a JSON null result instead of an object description.
    result = module ? describeNewModuleInfo(module) : Json::Value();
}

void getCertificatesB(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgData message = objargs::data(params, 0);
    auto store = object<CryptoCertStore>(params, 1);
    // An absent store argument passes null to the library. A present one lends the store its
    // wrapper keeps, without handing it over.
    IStlCryptoCertStore* lookup = store.present ? store.object->store() : nullptr;
    const std::u16string& m = message.get();
    CertHolderList list;
    libraryCall(o, [&] { return o.manager().getCertificatesB(m.data(), m.size(), lookup, &list); });
    // describeNewCerts turns the certificates the library filled into new object descriptions.
    result = describeNewCerts(list);
}

void getCertificatesF(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgString path = text(params, 0);
    auto store = object<CryptoCertStore>(params, 1);
    // The store argument is read before the prompt, so an invalid one is refused without asking.
    if (!confirmFiles(o, kPromptGetCertificatesF, path)) return;
    IStlCryptoCertStore* lookup = store.present ? store.object->store() : nullptr;
    CertHolderList list;
    libraryCall(o, [&] { return o.manager().getCertificatesF(path.get(), lookup, &list); });
    result = describeNewCerts(list);
}

void findKeyContainer(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    auto certificate = object<CryptoCert>(params, 0);
    ArgBool searchAll = flag(params, 1);
    IStlCryptoCert* cert = certificateArg(certificate, true);
    bool all = require(searchAll);
    std::u16string name;
    libraryCall(o, [&] { return o.manager().findKeyContainer(cert, all, &name); });
    Json::Value answer(Json::arrayValue);
    // The container name comes back wrapped in a one-element array rather than as a bare string.
    answer.append(stringValue(name));
    result = std::move(answer);
}

}  // namespace manager_methods
}  // namespace plover
