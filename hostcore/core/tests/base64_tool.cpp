// Runs one of the library's base64 codecs over standard input, for comparison with other encoders.
//   encode | decode            simple codec
//   wencode <L>               streaming encoder (line length L)
//   wdecode                   the byte-array decoder a file stream writes with ("MALFORMED" when refused)
#include "core/base64.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (mode == "encode") {
        std::cout << core::base64EncodeString(in);
    } else if (mode == "decode") {
        std::cout << core::base64Decode(in);
    } else if (mode == "wencode") {
        std::wstring out = core::base64EncodeWide(in.data(), in.size(), argc > 2 ? std::atoi(argv[2]) : 0);
        std::cout << std::string(out.begin(), out.end());
    } else if (mode == "wdecode") {
        auto array = core::base64DecodeToByteArray(in);
        if (!array) {
            std::cout << "MALFORMED";
        } else {
            std::cout.write(reinterpret_cast<const char*>(array->data), array->size);
        }
    } else {
        return 2;
    }
    return 0;
}
