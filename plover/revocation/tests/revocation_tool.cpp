// The revocation evidence code driven the way the library uses it, for tests that hold its
// verdicts against openssl's on the same bytes. One JSON line on standard output per answer.
//
//   plover-revocation-tool ocsp --response F --cert C --issuer I [--time T] [--nonce HEX] [--trusted C]...
//   plover-revocation-tool crl --crl F --cert C --issuer I [--time T]
//   plover-revocation-tool request --cert C --issuer I [--url U]... [--time T] [--repeat N] [--advance S]
//   plover-revocation-tool download-crl --cert C --issuer I [--time T] [--repeat N]
//   plover-revocation-tool context --cert C --issuer I [--ocsp F]... [--crl F]... [--ca C]... [--time T]
//   plover-revocation-tool embedded (--signature F [--add-ocsp F]... | --signer-info F) --cert C --issuer I [--time T]
//   plover-revocation-tool refs --ocsp F --crl F --hash OID [--hash OID]... --out F
//
// T is seconds since 1970 (UTC). With PLOVER_DIAG_LOG set, the library's diagnostic lines go to
// standard error at every level. Every command takes --log MARKER: the host's debug log opened on
// MARKER (an existing file of mode 0600) as plover opens it. The provider is the stand-in named by SOFTCSP_LIBRARY, with its
// state under SOFTCSP_HOME. Exit status 0 after an answer, 1 for a usage or set-up error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cms/signed_data.h"
#include "util/diag_log.h"
#include "util/tests/log_sink_seam.h"
#include "cms/win_crl.h"
#include "managers/tools_manager.h"
#include "managers/validation_context.h"
#include "revocation/crl_revocation.h"
#include "revocation/downloads.h"
#include "revocation/ocsp_client.h"
#include "revocation/tests/ocsp_checker_seam.h"
#include "util/ossl_helpers.h"
#include "util/status.h"
#include "util/text.h"

// After the provider's declarations, whose CMSG_DATA the socket headers would meet.
#include <ext/stdio_filebuf.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "msg_writer.h"

using namespace plover;

namespace {

std::multimap<std::string, std::string> g_options;

std::string option(const std::string& name, const std::string& fallback = "") {
    auto it = g_options.find(name);
    return it == g_options.end() ? fallback : it->second;
}

std::vector<std::string> options(const std::string& name) {
    std::vector<std::string> out;
    auto range = g_options.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

StlCryptoCert loadCert(const std::string& path) {
    StlCryptoCert cert;
    cert.initFromString(readFile(path), kInternalCertVersion);
    return cert;
}

DatePoint timeOption() {
    std::string t = option("time");
    return t.empty() ? 0 : kUnixEpochDate + std::stoll(t) * kTicksPerSecond;
}

std::string hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string fromHex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

std::string commonName(const StlCryptoCert& cert) {
    if (!cert.getX509()) return "";
    char buf[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.getX509()), NID_commonName, buf, sizeof buf);
    return buf;
}

int run(const std::string& command, StlCryptoManager& manager) {
    if (command == "refs") {
        OcspResponseHolder holder;
        if (!holder.loadResponse(readFile(option("ocsp")))) return 1;
        OCSPRevocationData ocsp(std::move(holder));
        std::string crlBytes = readFile(option("crl"));
        WinCRL crl(manager.proxy());
        if (!crl.load(crlBytes.data(), static_cast<unsigned>(crlBytes.size()))) return 1;
        CRLRevocationData crlData(std::move(crl), crlBytes.data(), crlBytes.size());
        std::unique_ptr<CRL_OCSP_REF, Asn1Free<CRL_OCSP_REF_free>> ref(CRL_OCSP_REF_new());
        bool ok = true;
        for (const auto& hash : options("hash"))
            ok = ocsp.addReference(manager, hash, ref.get()) && crlData.addReference(manager, hash, ref.get()) && ok;
        std::vector<uint8_t> encoded;
        auto write = [](const std::string& path, const std::vector<uint8_t>& bytes) {
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<std::streamsize>(bytes.size()));
        };
        if (encodeItem(ref.get(), i2d_CRL_OCSP_REF, &encoded)) write(option("out") + ".ref", encoded);
        for (const IRevocationData* data : {static_cast<const IRevocationData*>(&ocsp),
                                            static_cast<const IRevocationData*>(&crlData)}) {
            std::unique_ptr<CMS_REVOCATION_INFO_CHOICE_Velmora, Asn1Free<CMS_REVOCATION_INFO_CHOICE_Velmora_free>> choice(
                data->toRevocationInfoChoice());
            if (choice && encodeItem(choice.get(), i2d_CMS_REVOCATION_INFO_CHOICE_Velmora, &encoded))
                write(option("out") + (data->getKind() == 0 ? ".ocsp_choice" : ".crl_choice"), encoded);
        }
        std::vector<uint8_t> bare;
        ocsp.getBasicResponseWithoutCertificates(&bare);
        std::ofstream(option("out") + ".bare", std::ios::binary).write(reinterpret_cast<const char*>(bare.data()),
                                                                        static_cast<std::streamsize>(bare.size()));
        std::cout << "{\"ok\": " << (ok ? "true" : "false") << ", \"kinds\": [" << ocsp.getKind() << ", "
                  << crlData.getKind() << "]}" << std::endl;
        return 0;
    }
    StlCryptoCert cert = loadCert(option("cert"));
    StlCryptoCert issuer = loadCert(option("issuer"));
    DatePoint time = timeOption();
    if (command == "ocsp") {
        OcspStatusChecker checker(manager);
        std::vector<StlCryptoCert> trusted;
        for (const auto& path : options("trusted")) trusted.push_back(loadCert(path));
        std::vector<const StlCryptoCert*> trustedPointers;
        for (const auto& t : trusted) trustedPointers.push_back(&t);
        OcspCheckerSeam::setTrustedResponders(checker, trustedPointers);
        // The CertID as the request that the answer is for built it (openssl's digest).
        std::string response = readFile(option("response")), certId;
        OcspResponseHolder holder;
        int s = status::kOcspBadAnswer;
        if (holder.loadResponse(response) && OCSP_resp_count(holder.getBasic()) > 0) {
            ASN1_OBJECT* algorithm = nullptr;
            OCSP_id_get0_info(nullptr, &algorithm, nullptr, nullptr,
                              const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(OCSP_resp_get0(holder.getBasic(), 0))));
            std::string digest;
            asn1ObjectToOid(algorithm, &digest);
            OcspCertIdPtr id = makeOcspCertIdObject(manager, cert, issuer, digest);
            if (id && encodeOcspCertId(id.get(), &certId)) s = 0;
        }
        StlCryptoCert responder;
        if (s == 0)
            s = checker.checkResponseEnvelope(response, certId, fromHex(option("nonce")), issuer, time, &responder);
        std::cout << "{\"status\": \"" << hex(static_cast<unsigned>(s)) << "\", \"responder\": \"" << commonName(responder)
                  << "\"}" << std::endl;
        return 0;
    }
    if (command == "crl") {
        std::string bytes = readFile(option("crl"));
        WinCRL crl(manager.proxy());
        if (!crl.load(bytes.data(), static_cast<unsigned>(bytes.size()))) {
            std::cout << "{\"evidence\": \"unreadable\"}" << std::endl;
            return 0;
        }
        // The check the hosts make of a CRL found in a signature or a store, on the DER it holds.
        std::vector<uint8_t> der;
        int evidence = crl.getEncoded(&der) ? checkCrlEvidence(manager, std::string(der.begin(), der.end()), issuer, time)
                                            : status::kNotCertificate;
        int s = evidence == 0 ? crl.checkCertificate(cert, time ? time : currentUtcDate()) : evidence;
        std::cout << "{\"evidence\": \"" << hex(static_cast<unsigned>(evidence)) << "\", \"status\": \""
                  << hex(static_cast<unsigned>(s)) << "\"}" << std::endl;
        return 0;
    }
    if (command == "request") {
        OcspStatusChecker checker(manager);
        OcspCheckerSeam::setResponderUrls(checker, options("url"));
        // Each repeat asks again that many seconds later by the checker's clock.
        const DatePoint step = std::stoll(option("advance", "0")) * kTicksPerSecond;
        DatePoint shift = 0;
        OcspCheckerSeam::setClock(checker, [&shift] { return currentUtcDate() + shift; });
        int repeat = std::stoi(option("repeat", "1"));
        for (int i = 0; i < repeat; ++i, shift += step) {
            OcspStatusChecker::Result result;
            int s = checker.requestOcsp(cert, &issuer, time, &result);
            std::cout << "{\"status\": \"" << hex(static_cast<unsigned>(s)) << "\", \"cache\": "
                      << (result.fromCache ? "true" : "false") << ", \"received\": " << (result.received ? "true" : "false")
                      << ", \"confirmed\": " << (result.confirmed ? "true" : "false") << ", \"url\": \"" << result.url
                      << "\", \"responder\": \"" << (result.responder ? commonName(*result.responder) : std::string()) << "\"}" << std::endl;
            if (!option("out").empty() && !result.response.empty())
                std::ofstream(option("out"), std::ios::binary) << result.response;
        }
        return 0;
    }
    if (command == "download-crl") {
        int repeat = std::stoi(option("repeat", "1"));
        for (int i = 0; i < repeat; ++i) {
            std::unique_ptr<CRLRevocationData> crl;
            int s = downloadCrlForCertificate(manager, cert, issuer, time, &crl);
            int verdict = crl ? crl->crl().checkCertificate(cert, time ? time : currentUtcDate()) : s;
            std::cout << "{\"status\": \"" << hex(static_cast<unsigned>(s)) << "\", \"verdict\": \""
                      << hex(static_cast<unsigned>(verdict)) << "\", \"size\": " << (crl ? crl->bytes().size() : 0) << "}"
                      << std::endl;
        }
        return 0;
    }
    if (command == "context") {
        CertValidationContext context(&manager, manager.proxy());
        if (!context.open()) return 1;
        context.addCertificate(&issuer);
        int ocsp = 0, crls = 0;
        for (const auto& path : options("ocsp")) {
            OcspResponseHolder holder;
            if (holder.loadResponse(readFile(path)) && context.addOcspResponse(holder)) ++ocsp;
        }
        for (const auto& path : options("crl")) {
            std::string bytes = readFile(path);
            WinCRL crl(manager.proxy());
            if (crl.load(bytes.data(), static_cast<unsigned>(bytes.size())) && context.addCrl(crl)) ++crls;
        }
        for (const auto& path : options("ca")) {
            StlCryptoCert ca = loadCert(path);
            context.addCertificate(&ca);
        }
        int s = context.checkRevocation(cert, issuer, time ? time : currentUtcDate());
        // The whole path, as signature checking asks it (the provider building the chain).
        bool valid = context.validate(&cert, &time, false);
        std::cout << "{\"status\": \"" << hex(static_cast<unsigned>(s)) << "\", \"ocsp\": " << ocsp << ", \"crls\": " << crls
                  << ", \"valid\": " << (valid ? "true" : "false") << "}" << std::endl;
        return 0;
    }
    if (command == "embedded") {
        OcspStatusChecker checker(manager);
        std::string basic;
        bool found;
        if (!option("signer-info").empty()) {
            found = checker.findOcspInRevocationValues(cert, &issuer, readFile(option("signer-info")), time, &basic);
        } else {
            std::string signature = readFile(option("signature"));
            for (const auto& path : options("add-ocsp")) signature = addOcspResponse(signature, readFile(path));
            found = checker.findOcspInSignature(cert, &issuer, signature, time, &basic);
        }
        if (found && !option("out").empty()) std::ofstream(option("out"), std::ios::binary) << basic;
        std::cout << "{\"found\": " << (found ? "true" : "false") << ", \"length\": " << basic.size() << "}" << std::endl;
        return 0;
    }
    std::cerr << "unknown command " << command << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: plover-revocation-tool COMMAND [--option value]...\n";
        return 1;
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0) return 1;
        g_options.emplace(name.substr(2), argv[i + 1]);
    }
    if (!option("log").empty()) {
        // The message writer takes the standard streams over: the answers and the diagnostic
        // lines keep copies of them.
        static __gnu_cxx::stdio_filebuf<char> out(::dup(1), std::ios::out);
        static __gnu_cxx::stdio_filebuf<char> err(::dup(2), std::ios::out);
        {
            boost::asio::io_context owner;
            MsgWriter::create(owner);
        }
        MsgWriter::instance()->openLog(option("log"));
        setDebugLogSink([](const std::string& line) { MsgWriter::instance()->log(line); });
        std::cout.rdbuf(&out);
        std::cerr.rdbuf(&err);
    }
    if (std::getenv("PLOVER_DIAG_LOG")) {
        g_logLevel = 119;
        setLogSink([](int, const char* line) { std::cerr << line << "\n"; });
    }
    const char* library = std::getenv("SOFTCSP_LIBRARY");
    IStlCryptoManager* m = nullptr;
    if (!library || toolsManager()->ctorCryptoManager(u"", utf8ToU16(library), 80, 0, 80320, &m) != 0) {
        std::cerr << "no crypto manager over " << (library ? library : "(SOFTCSP_LIBRARY unset)") << "\n";
        return 1;
    }
    std::unique_ptr<StlCryptoManager> manager(static_cast<StlCryptoManager*>(m));
    try {
        return run(argv[1], *manager);
    } catch (const StlCryptoException& e) {
        std::cout << "{\"exception\": \"" << hex(static_cast<unsigned>(e.code())) << "\"}" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
