/*
 * Key-pair, digest, signature, certificate-request and certificate operations on a PKCS#11 token,
 * each opening its own SlotSession on the given address, logging in with the PIN where it needs
 * to, finding objects by attribute templates and calling the module's function table. A key pair
 * is tied together by CKA_ID, the caller's label, and by the labels "<label>:private key" and
 * "<label>:public key", which the key, hash, sign, verify and request functions all search for.
 * Digests and signatures go through twoStep, which insists on the fixed length outputBytes gives
 * for the key type. The helpers above the token operations only transform text and are used by
 * those operations.
 */
#include "pkcs11/token_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <utf8.h>

#include "pkcs11/pkcs11_layer.h"
#include "pkcs11/slot_session.h"
#include "pkcs11/token.h"
#include "pkcs11/token_cms.h"
#include "player/encoding.h"
#include "player/temp_folder.h"
#include "served_user.h"

using namespace detail::pkcs11_wrapper;
using namespace token_detail;

namespace {

// Generation mechanisms create_key_pair accepts; the one asked for must also be in the slot's
// mechanism list.
constexpr CK_MECHANISM_TYPE kGen256 = 0x1200, kGen512 = 0xD4321005;
// Key types mechanismFor accepts; kKey512 selects the 64-byte digest sizes, and any type other
// than these two is refused.
constexpr CK_KEY_TYPE kKey256 = 0x30, kKey512 = 0xD4321003;

// Attribute templates point at these values, so they live at namespace scope and outlive every
// template built from them.
CK_CERTIFICATE_TYPE kX509 = CKC_X_509;
CK_ULONG kTokenUser = 1;

// Search template for one half of a key pair: the class chosen by isPublic, CKA_LABEL the full
// label and CKA_ID the bare one. For label "k1" and a public key: LABEL "k1:public key", ID "k1".
std::vector<CK_ATTRIBUTE> keyTemplate(bool isPublic, const std::string& label, const std::string& full) {
    return {attr(CKA_CLASS, isPublic ? &kPublicClass : &kPrivateClass, sizeof(CK_OBJECT_CLASS)),
            textAttr(CKA_LABEL, full), textAttr(CKA_ID, label)};
}

// digest feeds digestOn; raw signs or verifies a digest the caller already has (sign,
// verify_sign); hashAndSign hashes and signs in one mechanism (sign_with_hash).
enum class Use { digest, raw, hashAndSign };

// The choice depends only on the key type and the use. An unknown type throws
// CKR_KEY_TYPE_INCONSISTENT before any init call reaches the module.
CK_MECHANISM_TYPE mechanismFor(CK_KEY_TYPE type, Use use) {
    const bool big = type == kKey512;
    if (type != kKey256 && !big) throw addon_exception::PKCS11Exception(CKR_KEY_TYPE_INCONSISTENT);
    switch (use) {
    case Use::digest: return big ? 0xD4321013 : 0xD4321012;
    case Use::raw: return big ? 0xD4321006 : 0x1201;
    default: return big ? 0xD4321009 : 0xD4321008;
    }
}

// What a mechanism of mechanismFor hands back: a GOST R 34.11-2012 digest, or a GOST R 34.10-2012
// signature (twice the key's digest size). Both have exactly this length.
CK_ULONG outputBytes(CK_KEY_TYPE type, Use use) {
    // For example, a 512-bit key gives a 64-byte digest and a 128-byte signature, and a 256-bit
    // key gives 32 and 64.
    const CK_ULONG digest = type == kKey512 ? 64 : 32;
    return use == Use::digest ? digest : 2 * digest;
}

// C_Digest or C_Sign in two steps: the length, then the bytes. The mechanism's output has one
// length: a module that reports any other, before the bytes or after writing them, is refused
// (10702) before anything is allocated for it or taken from it, so neither an absurd length nor
// an empty or cut-short answer passes for a digest or a signature.
template <typename Call>
std::string twoStep(SlotSession& o, CK_ULONG exact, const char* what, const char* function, Call call) {
    // Builds the length message with the session's address as a prefix when there is one, and
    // reports the source line of the check that failed.
    const auto require = [&](CK_ULONG size, int line) {
        if (size == exact) return;
        const std::string where = o.address().empty() ? std::string() : o.address() + ": ";
        module_length_error(where + std::to_string(size) + " " + what + ", exactly " + std::to_string(exact), function,
                           line);
    };
    CK_ULONG size = 0;
    // A null buffer asks the module for the length only.
    check(call(nullptr, &size));
    require(size, __LINE__);
    // Sized from exact, not from the reported length; the first check already made them equal.
    std::string out(exact, '\0');
    check(call(reinterpret_cast<CK_BYTE_PTR>(&out[0]), &size));
    // Checked again because the module rewrites size with the count it actually wrote.
    require(size, __LINE__);
    return out;
}

// The key only chooses the digest mechanism by its type; digest_init takes no key, so the digest
// itself does not depend on the key.
std::string digestOn(SlotSession& o, CK_OBJECT_HANDLE key, const std::string& data) {
    const CK_KEY_TYPE type = o.keyType(key);
    CK_MECHANISM m{mechanismFor(type, Use::digest), nullptr, 0};
    check(o.table()->digest_init(o.handle(), &m));
    return twoStep(o, outputBytes(type, Use::digest), "bytes of a digest", "digest",
                   [&](CK_BYTE_PTR out, CK_ULONG* size) {
        return o.table()->digest(o.handle(), bytes(data), data.size(), out, size);
    });
}

// sign_init binds the key to the session's next sign call; input is a digest for Use::raw and the
// plain data for Use::hashAndSign.
std::string signOn(SlotSession& o, CK_OBJECT_HANDLE key, Use use, const std::string& input) {
    const CK_KEY_TYPE type = o.keyType(key);
    CK_MECHANISM m{mechanismFor(type, use), nullptr, 0};
    check(o.table()->sign_init(o.handle(), &m, key));
    return twoStep(o, outputBytes(type, use), "bytes of a signature", "sign",
                   [&](CK_BYTE_PTR out, CK_ULONG* size) {
        return o.table()->sign(o.handle(), bytes(input), input.size(), out, size);
    });
}

// Any failure of the strict decoder is turned into token error 10001, reported for the caller's
// function and line.
std::string decodeStrict(const std::string& text, const std::string& address, const char* function,
                         int line) {
    try {
        return player::Base64DecodeStrict(text);
    } catch (...) {
        tokenError(10001, address, function, line);
    }
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Meaningful only for characters that pass isHex; letters are accepted in either case.
int hexValue(char c) {
    return c <= '9' ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Token texts are PEM with the body on one line, every line ending in LF.
constexpr player::PemLayout kTokenPem{"\n", 0, true};

}  // namespace

// ---- pieces --------------------------------------------------------------

void wipe(std::string& secret) {
    // OPENSSL_cleanse overwrites the bytes in a way the optimiser may not remove; an empty string
    // has nothing to overwrite and is only cleared.
    if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}

// The PKCS#11 token label is a 32-byte field padded with spaces. A 40-byte label whose two-byte
// character starts at byte 31 is cut back to 31 bytes and then padded with one space.
std::string token_label_field(const std::string& label) {
    size_t end = std::min<size_t>(label.size(), 32);
    // Back up over continuation bytes so no character is cut in two.
    if (end < label.size())
        while (end > 0 && (static_cast<unsigned char>(label[end]) & 0xC0) == 0x80) --end;
    std::string field = label.substr(0, end);
    field.resize(32, ' ');
    return field;
}

// Valid UTF-8 without NUL is returned as it is, the empty string included. Anything else becomes
// lowercase hex after "0x": bytes 01 FF give "0x01ff".
std::string attribute_text(const std::string& value) {
    if (utf8::is_valid(value.begin(), value.end()) && value.find('\0') == std::string::npos) return value;
    static const char* const kDigits = "0123456789abcdef";
    std::string text = "0x";
    for (unsigned char c : value) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

// Reads the first whitespace-free run after "Serial Number:" in a module description and keeps
// only adjacent hex pairs. "0a:1B:c" gives bytes 0x0a and 0x1b: the colons are skipped and the
// lone "c" is dropped. The result is empty when the marker is absent.
std::string parse_serial_number(const std::string& d) {
    std::string out;
    size_t at = d.find("Serial Number:");
    if (at == std::string::npos) return out;
    // 14 is the length of "Serial Number:".
    at += 14;
    while (at < d.size() && isSpace(d[at])) ++at;
    size_t end = at;
    while (end < d.size() && !isSpace(d[end])) ++end;
    for (size_t i = at; i < end;) {
        if (isHex(d[i]) && i + 1 < end && isHex(d[i + 1])) {
            out += static_cast<char>(hexValue(d[i]) << 4 | hexValue(d[i + 1]));
            i += 2;
        } else {
            ++i;
        }
    }
    return out;
}

// Collects the lines after the "Subject:" line that have the first such line's indentation, with
// the indentation removed and the line ends kept. Each backslash followed by two hex digits
// becomes one byte. Lines "  CN=x\41", "  O=B", "Next" give "CN=xA\nO=B\n", because "Next" has a
// different indentation. The result is empty when there is no marker or nothing follows its line.
std::string parse_subject(const std::string& d) {
    std::string out;
    size_t at = d.find("Subject:");
    if (at == std::string::npos) return out;
    at = d.find('\n', at);
    if (at == std::string::npos || ++at >= d.size()) return out;
    size_t indent = 0;
    while (at + indent < d.size() && d[at + indent] == ' ') ++indent;
    while (at < d.size()) {
        size_t blanks = 0;
        while (at + blanks < d.size() && d[at + blanks] == ' ') ++blanks;
        if (blanks != indent) break;
        at += blanks;
        bool ended = false;
        while (at < d.size()) {
            const char c = d[at];
            if (c == '\\') {
                // A backslash with fewer than two characters after it ends the scan, keeping what
                // was gathered so far.
                if (at + 2 >= d.size()) return out;
                if (isHex(d[at + 1]) && isHex(d[at + 2])) {
                    out += static_cast<char>(hexValue(d[at + 1]) << 4 | hexValue(d[at + 2]));
                    at += 3;
                    continue;
                }
                out += c;
                ++at;
                continue;
            }
            out += c;
            ++at;
            // On an indented line a CR ends the whole scan, with the CR kept; with no indentation
            // it is an ordinary character.
            if (c == '\r') {
                if (indent != 0) return out;
            } else if (c == '\n') {
                ended = true;
                break;
            }
        }
        // A last line without LF ends the scan after its characters have been kept.
        if (!ended) break;
    }
    return out;
}

bool description_list(const std::string& text, bool jacartaSubject, std::vector<std::string>* out) {
    // Parsed without exceptions and without comments, so invalid JSON only yields false.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false, false);
    if (value.is_discarded()) return false;
    // Appends name and value as two consecutive entries. A non-string value rejects the whole
    // text, and out may already hold the pairs added before it.
    auto add = [&](const std::string& name, const nlohmann::json& v) {
        if (!v.is_string()) return false;
        std::string s = v.get<std::string>();
        // Drops everything up to the first ':'. "CN:Ivan:x" becomes "Ivan:x"; a value without a
        // colon is kept whole.
        if (jacartaSubject) {
            std::vector<std::string> pieces = split(s, ':');
            if (pieces.size() >= 2) {
                std::string joined;
                for (size_t i = 1; i < pieces.size(); ++i) joined += (i > 1 ? ":" : "") + pieces[i];
                s = joined;
            }
        }
        // A NUL inside would cut the value short at the module.
        if (s.find('\0') != std::string::npos || name.find('\0') != std::string::npos) return false;
        out->push_back(name);
        out->push_back(s);
        return true;
    };
    // null is an empty list that is accepted. Object members come in the order nlohmann::json
    // keeps them (sorted names); array items are named by index "0", "1", …; a lone string gets an
    // empty name.
    if (value.is_null()) return true;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            if (!add(it.key(), it.value())) return false;
    } else if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i)
            if (!add(std::to_string(i), value[i])) return false;
    } else if (!add(std::string(), value)) {
        return false;
    }
    return true;
}

// Removes the first BEGIN and END markers wherever they are and all whitespace, decodes the rest
// as strict base64, and requires the bytes to be exactly one X.509 certificate. Each failure
// throws std::invalid_argument with its reason; success returns the DER.
std::string certificate_der(const std::string& text) {
    std::string body = text;
    for (const char* marker : {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"}) {
        const size_t at = body.find(marker);
        if (at != std::string::npos) body.erase(at, std::strlen(marker));
    }
    std::string compact;
    for (char c : body)
        if (!isSpace(c)) compact += c;
    if (compact.empty()) throw std::invalid_argument("certificate is empty");
    std::string der;
    try {
        der = player::Base64DecodeStrict(compact);
    } catch (...) {
        throw std::invalid_argument("certificate is not base64");
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 advances p past what it parsed, so comparing p with the end refuses trailing bytes
    // after the certificate.
    const bool whole = cert && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    X509_free(cert);
    if (!whole) throw std::invalid_argument("certificate is not an X.509 certificate");
    return der;
}

// Returns the DER-encoded subject name, or an empty string when the certificate does not parse or
// the name cannot be encoded.
std::string certificate_subject_der(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    std::string out;
    unsigned char* name = nullptr;
    const int n = cert ? i2d_X509_NAME(X509_get_subject_name(cert), &name) : -1;
    if (n > 0) out.assign(reinterpret_cast<char*>(name), n);
    OPENSSL_free(name);
    X509_free(cert);
    return out;
}

// The trimmed label becomes the file name "<name>.csr" in create_csr. Empty, ".", "..", any '/'
// and any NUL are refused so the path stays inside the folder. An empty return means the name is
// accepted.
std::string csr_file_refusal(const std::string& name) {
    if (name.empty()) return "key pair label is empty";
    if (name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return "key pair label cannot name a file: " + name;
    return std::string();
}

// ---- initialisation and key pairs ------------------------------------------

bool init_token(const std::string& address, const std::string& pin, const std::string& label,
                const std::string& so_pin, const debug::LogCallback& log) {
    logLine(log, "init_token");
    SlotSession o(address, log, "try initialize session");
    logLine(log, "try init tiken");
    std::string field = token_label_field(label);
    // C_InitToken runs on the slot before any session exists, taking the SO PIN and the
    // space-padded label.
    check(o.table()->init_token(o.slot(), bytes(so_pin), so_pin.size(), bytes(field)));
    logLine(log, "try open session");
    o.open();
    // C_InitPIN needs a session logged in as SO, which is why the session opens only after the
    // token is initialised.
    o.login(CKU_SO, so_pin);
    check(o.table()->init_pin(o.handle(), bytes(pin), pin.size()));
    return true;
}

bool create_key_pair(const std::string& address, const std::string& pin, uint32_t mechanism,
                     const std::string& label, const debug::LogCallback& log) {
    logLine(log, "create_key_pair");
    SlotSession o(address, log, "try open session");
    CK_ULONG count = 0;
    // The first call only counts mechanisms; a slot with none is token error 10301.
    check(o.table()->get_mechanism_list(o.slot(), nullptr, &count));
    if (count == 0) tokenError(10301, address, "create_key_pair", __LINE__);
    logLine(log, "try list mechanisms");
    std::vector<CK_MECHANISM_TYPE> types(
        within_limit(count, kMaxModuleMechanisms, "mechanisms", address, "create_key_pair", __LINE__));
    check(o.table()->get_mechanism_list(o.slot(), types.data(), &count));
    // The second call can report fewer mechanisms than the first; only the ones it wrote are kept.
    types.resize(std::min<size_t>(count, types.size()));
    const CK_MECHANISM_TYPE wanted = mechanism;
    if (std::find(types.begin(), types.end(), wanted) == types.end()) {
        logLine(log, "proper mechanism not supported");
        tokenError(10302, address, "create_key_pair", __LINE__);
    }
    o.openAndLogin(pin);
    // A mechanism the slot supports but this code cannot build templates for is refused with the
    // same 10302, after login.
    if (wanted != kGen256 && wanted != kGen512) tokenError(10302, address, "create_key_pair", __LINE__);

    const std::string privateLabel = label + ":private key", publicLabel = label + ":public key";
    std::vector<CK_ATTRIBUTE> pub = {
        attr(CKA_CLASS, &kPublicClass, sizeof kPublicClass), textAttr(CKA_LABEL, publicLabel),
        textAttr(CKA_ID, label), attr(CKA_PRIVATE, &kFalse, 1), attr(CKA_TOKEN, &kTrue, 1),
        attr(CKA_DERIVE, &kTrue, 1)};
    std::vector<CK_ATTRIBUTE> priv = {
        attr(CKA_CLASS, &kPrivateClass, sizeof kPrivateClass), textAttr(CKA_LABEL, privateLabel),
        textAttr(CKA_ID, label), attr(CKA_PRIVATE, &kTrue, 1), attr(CKA_TOKEN, &kTrue, 1),
        attr(CKA_DERIVE, &kTrue, 1)};
    logLine(log, "preparing template for operation");
    static const unsigned char kParams256[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
    static const unsigned char kHash256[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
    static const unsigned char kParams512[] = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07,
                                               0x01, 0x02, 0x01, 0x02, 0x01};
    static const unsigned char kHash512[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
    // Static, like the byte arrays above, because the templates hold pointers to them.
    static CK_KEY_TYPE key256 = kKey256, key512 = kKey512;
    const bool small = wanted == kGen256;
    for (auto* t : {&pub, &priv}) {
        t->push_back(attr(CKA_KEY_TYPE, small ? &key256 : &key512, sizeof(CK_KEY_TYPE)));
        t->push_back(small ? attr(CKA_GOSTR3410_PARAMS, kParams256, sizeof kParams256)
                           : attr(CKA_GOSTR3410_PARAMS, kParams512, sizeof kParams512));
        t->push_back(small ? attr(CKA_GOSTR3411_PARAMS, kHash256, sizeof kHash256)
                           : attr(CKA_GOSTR3411_PARAMS, kHash512, sizeof kHash512));
    }
    // CKA_SIGN is set on the private key only for o.jacarta() slots.
    if (o.jacarta()) priv.push_back(attr(CKA_SIGN, &kTrue, 1));
    // The private key never leaves the token.
    priv.push_back(attr(CKA_SENSITIVE, &kTrue, 1));
    priv.push_back(attr(CKA_EXTRACTABLE, &kFalse, 1));
    logLine(log, "try create pair");
    CK_MECHANISM m{wanted, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    // The new handles are not used further; success is signalled by check not throwing.
    check(o.table()->generate_key_pair(o.handle(), &m, pub.data(), pub.size(), priv.data(), priv.size(),
                                       &hPub, &hPriv));
    return true;
}

bool delete_key_pair(const std::string& address, const std::string& pin, const std::string& id,
                     const debug::LogCallback& log) {
    logLine(log, "delete_key_pair");
    SlotSession o(address, log, "try open session");
    o.openAndLogin(pin);
    logLine(log, "try find object");
    // One key of each class: a certificate carrying the same id stays.
    std::vector<CK_OBJECT_HANDLE> found;
    // Both classes must each match exactly one object with this id, or 10401 is raised before
    // anything is destroyed. The search is by CKA_ID only, not by label.
    for (CK_OBJECT_CLASS* cls : {&kPrivateClass, &kPublicClass}) {
        const auto keys = o.find({attr(CKA_CLASS, cls, sizeof(CK_OBJECT_CLASS)), textAttr(CKA_ID, id)});
        if (keys.size() != 1) tokenError(10401, address, "delete_key_pair", __LINE__);
        found.push_back(keys[0]);
    }
    logLine(log, std::to_string(found.size()) + " objects found -> try delete ");
    for (CK_OBJECT_HANDLE h : found) check(o.table()->destroy_object(o.handle(), h));
    logLine(log, "objects deleted");
    return true;
}

// ---- public keys -----------------------------------------------------------

std::string enum_public_keys(const std::string& address, const std::string& pin,
                             const debug::LogCallback& log) {
    logLine(log, "enum_public_keys");
    SlotSession o(address, log, "try open session");
    o.openAndLogin(pin);
    logLine(log, "try find keys");
    // Token public objects only. When none are found, result never gets a public_keys member.
    const auto keys = o.find({attr(CKA_CLASS, &kPublicClass, sizeof kPublicClass),
                              attr(CKA_TOKEN, &kTrue, 1), attr(CKA_PRIVATE, &kFalse, 1)});
    logLine(log, std::to_string(keys.size()) + " keys detected");
    nlohmann::ordered_json result;
    for (CK_OBJECT_HANDLE key : keys) {
        nlohmann::ordered_json entry;
        entry["public_key_label"] = attribute_text(o.attribute(key, CKA_LABEL));
        entry["key_pair_id"] = attribute_text(o.attribute(key, CKA_ID));
        const std::string type = o.attribute(key, CKA_KEY_TYPE);
        // All bits set is a sentinel that matches neither known type, so a missing or oddly sized
        // attribute gives an empty key_type.
        CK_KEY_TYPE value = ~CK_KEY_TYPE(0);
        if (type.size() == sizeof value) std::memcpy(&value, type.data(), sizeof value);
        entry["key_type"] = value == kKey256   ? "GOST R 34.10-2012-256"
                            : value == kKey512 ? "GOST R 34.10-2012-512"
                                               : "";
        result["public_keys"].push_back(entry);
    }
    return write_json(result);
}

std::string get_public_key(const std::string& address, const std::string& pin, const std::string& label,
                           const debug::LogCallback& log) {
    logLine(log, "get_public_key");
    SlotSession o(address, log, "try initialize session...");
    o.openAndLogin(pin);
    logLine(log, "prepare key lookup template...");
    const std::string full = label + ":public key";
    std::vector<CK_ATTRIBUTE> tmpl = keyTemplate(true, label, full);
    tmpl.push_back(attr(CKA_TOKEN, &kTrue, 1));
    tmpl.push_back(attr(CKA_PRIVATE, &kFalse, 1));
    const auto keys = o.find(tmpl);
    logLine(log, "objects found " + std::to_string(keys.size()));
    // Exactly one match is required; the raw CKA_VALUE bytes of that key are returned unencoded.
    if (keys.size() != 1) tokenError(10401, address, "get_public_key", __LINE__);
    logLine(log, "try extract attribute value step 1... ");
    logLine(log, "try extract attribute value step 2... ");
    std::string value = o.attribute(keys[0], CKA_VALUE);
    logLine(log, "done ");
    return value;
}

// ---- digests and signatures ------------------------------------------------

std::string compute_hash(const std::string& address, const std::string& pin, const std::string& label,
                         const std::string& data) {
    SlotSession o(address);
    o.openAndLogin(pin);
    // The public key only selects the digest size through its type. Not finding exactly one key
    // throws TokenException(7, 0) here rather than a tokenError.
    const auto keys = o.find(keyTemplate(true, label, label + ":public key"));
    if (keys.size() != 1) throw addon_exception::TokenException(7, 0);
    return player::Base64Encode(digestOn(o, keys[0], data));
}

std::string sign(const std::string& address, const std::string& pin, const std::string& label,
                 const std::string& digest_base64) {
    getWraperFor(address, nullptr, nullptr);
    // The digest is decoded before any session opens; its length is left for the module to judge.
    const std::string digest = decodeStrict(digest_base64, address, "sign", __LINE__);
    SlotSession o(address);
    o.openAndLogin(pin);
    const auto keys = o.find(keyTemplate(false, label, label + ":private key"));
    if (keys.size() != 1) tokenError(10401, address, "sign", __LINE__);
    return player::Base64Encode(signOn(o, keys[0], Use::raw, digest));
}

std::string sign_with_hash(const std::string& address, const std::string& pin, const std::string& label,
                           const std::string& data) {
    SlotSession o(address);
    o.openAndLogin(pin);
    const auto keys = o.find(keyTemplate(false, label, label + ":private key"));
    if (keys.size() != 1) tokenError(10401, address, "sign_with_hash", __LINE__);
    return player::Base64Encode(signOn(o, keys[0], Use::hashAndSign, data));
}

bool verify_sign(const std::string& address, const std::string& pin, const std::string& label,
                 const std::string& signature_base64, const std::string& data) {
    getWraperFor(address, nullptr, nullptr);
    const std::string signature = decodeStrict(signature_base64, address, "verify_sign", __LINE__);
    SlotSession o(address);
    o.open();
    // Public keys are public objects: the PIN is used only when the key is
    // not visible without it.
    const std::string publicLabel = label + ":public key";
    const auto tmpl = keyTemplate(true, label, publicLabel);
    std::vector<CK_OBJECT_HANDLE> keys;
    std::string digest;
    // Any failure while finding the key or computing the digest, a wrong PIN included, becomes
    // token error 10002. Login is tried only when the first search did not give exactly one key.
    try {
        keys = o.find(tmpl);
        if (keys.size() != 1) {
            o.login(CKU_USER, pin);
            keys = o.find(tmpl);
        }
        if (keys.size() != 1) throw addon_exception::TokenException(7, 0);
        digest = digestOn(o, keys[0], data);
    } catch (...) {
        tokenError(10002, address, "verify_sign", __LINE__);
    }
    // Runs outside the try, so a signature that does not match comes out of check as the module's
    // error, and the function never returns false.
    CK_MECHANISM m{mechanismFor(o.keyType(keys[0]), Use::raw), nullptr, 0};
    check(o.table()->verify_init(o.handle(), &m, keys[0]));
    check(o.table()->verify(o.handle(), bytes(digest), digest.size(), bytes(signature), signature.size()));
    return true;
}

// ---- certificate requests ----------------------------------------------------

namespace {
// Call shape used for the table's create_csr slot, which is reached through reinterpret_cast in
// create_csr.
typedef CK_RV (*CreateCsrFn)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG, CK_BYTE_PTR*,
                             CK_ULONG_PTR, CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG, CK_CHAR_PTR*, CK_ULONG);
typedef CK_RV (*FreeBufferFn)(CK_BYTE_PTR);
typedef CK_RV (*CertificateInfoFn)(CK_BYTE_PTR, CK_ULONG, CK_CHAR_PTR*, CK_ULONG_PTR);

// The pointers point into the strings' own buffers, so they stay valid only while that vector is
// alive and unchanged.
std::vector<CK_CHAR_PTR> pointers(std::vector<std::string>& strings) {
    std::vector<CK_CHAR_PTR> out;
    for (std::string& s : strings) out.push_back(reinterpret_cast<CK_CHAR_PTR>(&s[0]));
    return out;
}

std::string toUtf8(const std::u16string& text) {
    std::string out;
    utf8::utf16to8(text.begin(), text.end(), std::back_inserter(out));
    return out;
}

// Removes any existing entry first, then creates the file with O_EXCL and O_NOFOLLOW at mode 0600,
// so neither a link nor a file placed at the path is written through. Writes retry on EINTR, and a
// zero-byte write counts as ENOSPC. On a short write or a failed close the file is removed and
// std::runtime_error is thrown.
void writeExclusive(const std::string& path, const std::string& content) {
    // The folder is ours (0700); an old request of the same name is replaced.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw std::runtime_error("cannot replace " + path + ": " + std::strerror(errno));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // errno is read before close, which could change it; a close failure is reported only when
    // writing succeeded.
    int error = done != content.size() ? errno : 0;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(path.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
}
}  // namespace

std::string create_csr(const std::string& address, const std::string& pin, const std::string& label,
                       const std::u16string& subject, const std::u16string& extensions) {
    // The name is checked before the token is touched, while the object searches below use the
    // label as given.
    const std::string name = player::shared::trimSpaces(label);
    const std::string refusal = csr_file_refusal(name);
    if (!refusal.empty()) throw std::invalid_argument(refusal);
    SlotSession o(address);
    o.openAndLogin(pin);
    const auto pub = o.find({attr(CKA_CLASS, &kPublicClass, sizeof kPublicClass),
                             textAttr(CKA_LABEL, label + ":public key"), textAttr(CKA_ID, label),
                             attr(CKA_TOKEN, &kTrue, 1), attr(CKA_PRIVATE, &kFalse, 1)});
    if (pub.size() != 1) tokenError(10401, address, "create_csr", __LINE__);
    const std::string privateLabel = label + ":private key";
    // The private key must also be sensitive, as create_key_pair makes it.
    const auto priv = o.find({attr(CKA_CLASS, &kPrivateClass, sizeof kPrivateClass),
                              textAttr(CKA_LABEL, privateLabel), textAttr(CKA_ID, label),
                              attr(CKA_TOKEN, &kTrue, 1), attr(CKA_PRIVATE, &kTrue, 1),
                              attr(CKA_SENSITIVE, &kTrue, 1)});
    if (priv.size() != 1) tokenError(10401, address, "create_csr", __LINE__);
    std::vector<std::string> subjectList, extensionList;
    // Only the subject gets the o.jacarta() prefix removal; extensions are passed as written.
    if (!description_list(toUtf8(subject), o.jacarta(), &subjectList))
        tokenError(10501, address, "create_csr", __LINE__);
    if (!description_list(toUtf8(extensions), false, &extensionList))
        tokenError(10502, address, "create_csr", __LINE__);
    auto subjects = pointers(subjectList), exts = pointers(extensionList);
    CK_BYTE_PTR request = nullptr;
    CK_ULONG size = 0;
    const auto createCsr = reinterpret_cast<CreateCsrFn>(o.table()->create_csr);
    // An empty list is passed as a null pointer with count zero.
    check(createCsr(o.handle(), pub[0], subjects.empty() ? nullptr : subjects.data(), subjects.size(),
                    &request, &size, priv[0], nullptr, 0, exts.empty() ? nullptr : exts.data(), exts.size()));
    // The module's buffer is copied first and then released with the module's own free function.
    const std::string der(reinterpret_cast<const char*>(request), request ? size : 0);
    if (request) reinterpret_cast<FreeBufferFn>(o.table()->free_buffer)(request);
    const std::string pem = player::PemEncode("NEW CERTIFICATE REQUEST", der.data(), der.size(), kTokenPem);
    std::string why;
    // The folder and the request in it are the page's: under sudo written as the user the host
    // serves, in the user's folder, so no name there is followed as root and the page can read it.
    const loader::ServedIdentity asServed;
    if (asServed.failed()) throw std::runtime_error(loader::ServedIdentity::failureText());
    const std::string folder =
        player::MakeProcessTempFolderIn(loader::hostTempFolder().path, loader::actingUserId(), &why).toUtf8();
    if (folder.empty()) throw std::runtime_error("no private temporary folder: " + why);
    // A '/' is added only when the folder does not already end with one. For label "k1" the file
    // is "k1.csr".
    const std::string path = folder + (folder.back() == '/' ? "" : "/") + name + ".csr";
    writeExclusive(path, pem);
    return path;
}

// ---- certificates ------------------------------------------------------------

bool import_certificate(const std::string& address, const std::string& pin, const std::string& label,
                        const std::string& certificate, const debug::LogCallback& log) {
    logLine(log, "import_certificate");
    // The text is checked before the token is touched.
    getWraperFor(address, nullptr, nullptr);
    // A text that is not one X.509 certificate throws std::invalid_argument before any session
    // opens.
    const std::string der = certificate_der(certificate);
    SlotSession o(address, log, "try open session");
    o.openAndLogin(pin);
    std::vector<CK_ATTRIBUTE> search = {attr(CKA_CLASS, &kCertificateClass, sizeof kCertificateClass),
                                        attr(CKA_TOKEN, &kTrue, 1), attr(CKA_PRIVATE, &kFalse, 1),
                                        textAttr(CKA_VALUE, der)};
    // A public certificate with the same DER value already on the token is token error 10402.
    if (!o.find(search).empty()) tokenError(10402, address, "import_certificate", __LINE__);
    logLine(log, "prepare certificate template");
    std::vector<CK_ATTRIBUTE> tmpl = {
        textAttr(CKA_VALUE, der), attr(CKA_CLASS, &kCertificateClass, sizeof kCertificateClass),
        textAttr(CKA_ID, label), attr(CKA_TOKEN, &kTrue, 1), attr(CKA_PRIVATE, &kFalse, 1),
        attr(CKA_CERTIFICATE_TYPE, &kX509, sizeof kX509),
        attr(CKA_CERTIFICATE_CATEGORY, &kTokenUser, sizeof kTokenUser)};
    std::string serial, subjectBytes;
    // On o.jacarta() slots the serial number and subject come from the module's own description of
    // the certificate, parsed by parse_serial_number and parse_subject. A backend whose library is
    // not loaded is token error 10103.
    if (o.jacarta()) {
        auto backend = find_backend(backend_registry(), o.backend());
        SharedLibrary* library = backend ? backend->resolve(pkcs11_library) : nullptr;
        if (!library || !library->is_loaded()) tokenError(10103, address, "import_certificate", __LINE__);
        auto info = s_resolve_as<CertificateInfoFn>(*library, "getCertificateInfoEx");
        auto release = s_resolve_as<FreeBufferFn>(*library, "freeBuffer");
        CK_CHAR_PTR text = nullptr;
        CK_ULONG length = 0;
        check(info(bytes(der), der.size(), &text, &length));
        // A null or empty description is released if needed and then reported as
        // CKR_ARGUMENTS_BAD.
        if (!text || length == 0) {
            if (text) release(text);
            check(CKR_ARGUMENTS_BAD);
        }
        const std::string description(reinterpret_cast<const char*>(text), length);
        release(text);
        serial = parse_serial_number(description);
        subjectBytes = parse_subject(description);
        tmpl.push_back(textAttr(CKA_SERIAL_NUMBER, serial));
        tmpl.push_back(textAttr(CKA_SUBJECT, subjectBytes));
    } else {
        // A standard module needs the subject to create an X.509 certificate object.
        subjectBytes = certificate_subject_der(der);
        tmpl.push_back(textAttr(CKA_SUBJECT, subjectBytes));
    }
    logLine(log, "certificate prepare -> try import");
    CK_OBJECT_HANDLE handle = 0;
    check(o.table()->create_object(o.handle(), tmpl.data(), tmpl.size(), &handle));
    // True when the module hands back a non-zero handle for the new object.
    return handle != 0;
}

// The PIN is not used: the session is never logged in, so only public token certificates are
// returned, each as PEM with its base64 body on one line.
std::vector<std::string> list_certificates(const std::string& address, const std::string&,
                                           const debug::LogCallback& log) {
    logLine(log, "list_certificates");
    SlotSession o(address, log, "try open session ");
    o.open();
    const auto found = o.find({attr(CKA_CLASS, &kCertificateClass, sizeof kCertificateClass),
                               attr(CKA_TOKEN, &kTrue, 1), attr(CKA_PRIVATE, &kFalse, 1)});
    logLine(log, std::to_string(found.size()) + " certificates found ");
    std::vector<std::string> texts;
    for (CK_OBJECT_HANDLE h : found)
        texts.push_back(certificate_pem_begin(player::Base64Encode(o.attribute(h, CKA_VALUE))) +
                        kCertificatePemEnd);
    return texts;
}
