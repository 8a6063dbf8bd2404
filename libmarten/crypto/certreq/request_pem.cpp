// PEM request files and the public key of a request.

#include "crypto/certreq/request_pem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/certreq/key_container.h"
#include "crypto/certreq/library.h"
#include "crypto/certreq/provider_kinds.h"
#include "crypto/page_files.h"
#include "player/encoding.h"

namespace certreq {

namespace {

// Where the body starts and ends: after the first header, before the first
// footer; either may be missing.
void FindBody(const std::string& text, size_t& begin, size_t& end) {
    // The body start defaults to 0 so that bare base64 with no header decodes whole. The NEW
    // header is tried first. The footer is searched for only from the body start, so a footer
    // standing before the header is not used, and end can never precede begin.
    begin = 0;
    for (const char* header : {"-----BEGIN NEW CERTIFICATE REQUEST-----",
                               "-----BEGIN CERTIFICATE REQUEST-----"}) {
        size_t at = text.find(header);
        if (at != std::string::npos) {
            begin = at + strlen(header);
            break;
        }
    }
    end = text.size();
    for (const char* footer : {"-----END NEW CERTIFICATE REQUEST-----",
                               "-----END CERTIFICATE REQUEST-----"}) {
        size_t at = text.find(footer, begin);
        if (at != std::string::npos) {
            end = at;
            break;
        }
    }
}

// The conversion fails with code 1 when it gives nothing or when the result holds a zero byte. The
// size != strlen test catches the zero byte, which would otherwise make the file opened a shorter
// name than the one given.
std::string NarrowPath(const std::wstring& path) {
    std::string out = WideToCodePage(path);
    if (out.empty() || out.size() != strlen(out.c_str())) Fail(1);
    return out;
}

}  // namespace

std::string RequestPemText(const Bytes& der) {
    static constexpr player::PemLayout kRequestLayout{"\r\n", 76, true};
    // The label gives both the header and the footer line. The framing adds 82 bytes to the
    // base64: 41 for the header line with its CRLF, 2 for the CRLF ending the body, and 39 for the
    // footer line with its CRLF.
    return player::PemEncode("NEW CERTIFICATE REQUEST", der.data(), der.size(), kRequestLayout);
}

// The header must be the first thing after blank space, but the footer may stand anywhere. The
// decoded bytes must then start with a SEQUENCE tag (0x30) whose length covers exactly the rest.
bool IsRequestPemText(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    bool headed = false;
    for (const char* header : {"-----BEGIN NEW CERTIFICATE REQUEST-----",
                               "-----BEGIN CERTIFICATE REQUEST-----"})
        headed = headed || text.compare(first, strlen(header), header) == 0;
    if (!headed || (text.find("-----END NEW CERTIFICATE REQUEST-----") == std::string::npos &&
                    text.find("-----END CERTIFICATE REQUEST-----") == std::string::npos))
        return false;
    Bytes der;
    // Decoding skips anything outside the base64 alphabet, so text that merely mentions the header
    // still has to decode to a well-formed outer SEQUENCE to count.
    if (DecodeRequestPem(text, der) != 0 || der.size() < 2 || der[0] != 0x30) return false;
    // The outer length must cover exactly what was decoded.
    size_t length = der[1], header = 2;
    // In the long form the low seven bits count the length bytes that follow. For example, 30 82
    // 01 2C gives n = 2, length 0x012C = 300 and header 4, so exactly 304 bytes must have been
    // decoded. An n of 0 (indefinite length) or more than 4 is refused.
    if (length & 0x80) {
        const size_t n = length & 0x7F;
        if (n == 0 || n > 4 || der.size() < 2 + n) return false;
        length = 0;
        for (size_t i = 0; i < n; ++i) length = (length << 8) | der[2 + i];
        header += n;
    }
    return header + length == der.size();
}

// RunStep turns a Fail code into the return value. der is assigned only as the last step, so on
// any failure the caller's buffer is left as it was.
int DecodeRequestPem(const std::string& input, Bytes& der) {
    return RunStep([&] {
        // Everything from the first zero character on is dropped. A text without one is kept
        // whole, because find gives npos and substr then takes all of it.
        const std::string text = input.substr(0, input.find('\0'));
        size_t begin = 0, end = 0;
        FindBody(text, begin, end);
        // '=' is skipped wherever it stands, like any other character outside the alphabet.
        const std::string body = text.substr(begin, end - begin);
        // Padding alone does not count as content: a body of only '=' and blanks fails with code
        // 2, the same as an empty one.
        const bool anySymbol = std::any_of(body.begin(), body.end(), [](char c) {
            return c != '=' && player::isBase64Symbol(c);
        });
        if (!anySymbol) Fail(2);
        const std::string bytes =
            player::Base64DecodeBytes(body.data(), body.size(), player::Base64Equals::skipped);
        der.assign(bytes.begin(), bytes.end());
    });
}

// content is replaced only after a non-empty read. On a refused open, the reader's refusal text is
// stored in RequestFailureReason before the code is chosen from errno: 5 for ENOENT, 6 for EACCES,
// 4 otherwise.
int ReadWholeFile(const std::wstring& path, std::string& content) {
    return RunStep([&] {
        if (path.empty()) Fail(1);
        detail::crypto::PageFile file;
        std::string data;
        switch (file.read(NarrowPath(path), data)) {
        case detail::crypto::PageFileOutcome::Opened: break;
        case detail::crypto::PageFileOutcome::CannotOpen:
            RequestFailureReason() = file.refusal();
            Fail(file.error() == ENOENT ? 5 : file.error() == EACCES ? 6 : 4);
        case detail::crypto::PageFileOutcome::NotRegular:
        // A non-regular file and one too large both give 74, a code the header's list leaves out.
        case detail::crypto::PageFileOutcome::TooLarge: Fail(74);
        case detail::crypto::PageFileOutcome::ReadFailed: Fail(8);
        case detail::crypto::PageFileOutcome::Protected: Fail(6);
        }
        if (data.empty()) Fail(15);
        content = std::move(data);
    });
}

// Reading comes first and decoding second; the first failing step's code is returned unchanged.
int ReadRequestPemFile(const std::wstring& path, Bytes& der) {
    return RunStep([&] {
        std::string text;
        if (int code = ReadWholeFile(path, text)) Fail(code);
        if (int code = DecodeRequestPem(text, der)) Fail(code);
    });
}

// Two calls are made to the provider. The first asks only for the size and the second decodes. The
// decoded structure's pointers lead into the same buffer, so any pointer taken from the record is
// valid only while the record lives.
int DecodeObject(const Bytes& encoded, const char* structType, std::vector<uint64_t>& record) {
    return RunStep([&] {
        if (encoded.empty()) Fail(1);
        const auto decode = State().fn.CryptDecodeObject;
        DWORD size = 0;
        if (!decode(kCertEncoding, structType, encoded.data(), DWORD(encoded.size()), 0,
                    nullptr, &size) ||
            size == 0)
            Fail(120);
        // The buffer is sized in 8-byte words so that the structure at its start is aligned for
        // its pointer fields. For example, a size of 13 bytes gets 2 words.
        std::vector<uint64_t> buffer((size + 7) / 8);
        if (!decode(kCertEncoding, structType, encoded.data(), DWORD(encoded.size()), 0,
                    buffer.data(), &size))
            Fail(120);
        record = std::move(buffer);
    });
}

namespace {
// The subject public key bits of a request's DER.
Bytes RequestKeyBitsOfDer(const Bytes& der) {
    // There are two decodes. The outer signed structure is decoded first; its to-be-signed bytes
    // are then decoded as request info. A failing decode's code is passed on through Fail, so this
    // must run inside a RunStep.
    std::vector<uint64_t> signedRecord, requestRecord;
    if (int code = DecodeObject(der, X509_CERT, signedRecord)) Fail(code);
    const auto* signedInfo = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(signedRecord.data());
    const Bytes toBeSigned(signedInfo->ToBeSigned.pbData,
                           signedInfo->ToBeSigned.pbData + signedInfo->ToBeSigned.cbData);
    if (int code = DecodeObject(toBeSigned, X509_CERT_REQUEST_TO_BE_SIGNED, requestRecord))
        Fail(code);
    const auto* request = reinterpret_cast<const CERT_REQUEST_INFO*>(requestRecord.data());
    const CRYPT_BIT_BLOB& key = request->SubjectPublicKeyInfo.PublicKey;
    // The key bits point into requestRecord, which is destroyed on return, so they are copied out
    // here.
    return Bytes(key.pbData, key.pbData + key.cbData);
}

// The subject public key bits of the request in a PEM file.
Bytes RequestKeyBits(const std::wstring& path) {
    Bytes der;
    if (int code = ReadRequestPemFile(path, der)) Fail(code);
    return RequestKeyBitsOfDer(der);
}

// A hash object, destroyed when the provider offers CryptDestroyHash.
struct HashObject {
    HCRYPTHASH handle = 0;
    ~HashObject() {
        const auto destroy = State().fn.CryptDestroyHash;
        if (handle && destroy) destroy(handle);
    }
};
}  // namespace

int RequestPublicKeyHex(const std::wstring& text, std::wstring& hex) {
    return RunStep([&] {
        // Only ASCII counts in a PEM text: any other character is one outside the base64
        // alphabet, skipped as such.
        std::string bytes(text.size(), '?');
        for (size_t i = 0; i < text.size(); ++i)
            if (static_cast<uint32_t>(text[i]) < 0x80) bytes[i] = static_cast<char>(text[i]);
        Bytes der;
        if (int code = DecodeRequestPem(bytes, der)) Fail(code);
        const Bytes key = RequestKeyBitsOfDer(der);
        // The hexadecimal text is in byte order, not reversed, with upper-case digits.
        hex = CodePageToWide(BytesToHex(key.data(), key.size(), false));
    });
}

int RequestKeyIdHex(const std::wstring& path, std::wstring& hex) {
    return RunStep([&] {
        const CspFunctionTable& fn = State().fn;
        HCRYPTPROV opened = 0;
        // The SHA-1 provider is opened before the file is read, so a provider failure is reported
        // even when the path is bad.
        if (int code = OpenProviderForAlgorithm(opened, CALG_SHA1)) Fail(code);
        ProviderContext context;
        *context.out() = opened;
        const Bytes key = RequestKeyBits(path);
        // hash is declared after context, so it is destroyed first. The hash object never outlives
        // the provider context it was created in.
        HashObject hash;
        if (!fn.CryptCreateHash(context.get(), CALG_SHA1, 0, 0, &hash.handle))
            Fail(80);
        if (!fn.CryptHashData(hash.handle, key.data(), DWORD(key.size()), 0))
            Fail(81);
        const auto getParam = fn.CryptGetHashParam;
        DWORD size = 0;
        // The same two-call pattern: the size of the hash value first, then the value. A zero size
        // counts as failure (84), like a refused call.
        if (!getParam(hash.handle, HP_HASHVAL, nullptr, &size, 0) || size == 0) Fail(84);
        Bytes value(size);
        if (!getParam(hash.handle, HP_HASHVAL, value.data(), &size, 0)) Fail(84);
        hex = CodePageToWide(BytesToHex(value.data(), size, false));
    });
}

// When reversed is set, the bytes are read from the last to the first. For example, {0x00, 0x0F,
// 0xA5, 0xFF} gives "000FA5FF" forward and "FFA50F00" reversed. The high nibble is always written
// first.
std::string BytesToHex(const uint8_t* bytes, size_t length, bool reversed) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = bytes[reversed ? length - 1 - i : i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace certreq
