// One fetch with plover's client, for tests that drive it against the peers:
//   plover-fetch-tool URL OUT [--post FILE] [--type CONTENT-TYPE] [--max-body BYTES] [--deadline-ms MS]
//                     [--log MARKER]
// Writes the body to OUT and one JSON line to standard output: {"status", "content_type",
// "length"}, or {"exception"} (exit status 2) when the client throws. With --log the host's
// debug log is opened on MARKER (an existing file of mode 0600) as plover opens it.
#include "http_client.h"

#include "msg_writer.h"
#include "util/diag_log.h"

#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string jsonText(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: plover-fetch-tool URL OUT [--post FILE] [--type T] [--max-body N] [--deadline-ms MS]\n";
        return 1;
    }
    // The message writer takes standard output over once it exists: the report keeps its own copy.
    std::FILE* report = stdout;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) != "--log")
            continue;
        const int copy = ::dup(1);
        {
            boost::asio::io_context owner;
            MsgWriter::create(owner);
        }
        MsgWriter::instance()->openLog(argv[i + 1]);
        plover::setDebugLogSink([](const std::string& line) { MsgWriter::instance()->log(line); });
        report = ::fdopen(copy, "w");
    }
    plover::CHttpClient client;
    unsigned method = plover::CHttpClient::GET;
    std::string type, body;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--post") {
            std::ifstream in(argv[i + 1], std::ios::binary);
            body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            method = plover::CHttpClient::POST;
        } else if (option == "--type") {
            type = argv[i + 1];
        } else if (option == "--max-body") {
            client.setMaxBody(std::strtoull(argv[i + 1], nullptr, 10));
        } else if (option == "--deadline-ms") {
            client.setDeadline(std::chrono::milliseconds(std::strtoll(argv[i + 1], nullptr, 10)));
        } else if (option == "--log") {
        } else {
            std::cerr << "unknown option " << option << "\n";
            return 1;
        }
    }
    try {
        client.fetch(argv[1], method, type, body);
    } catch (const std::exception& e) {
        std::fprintf(report, "{\"exception\": %s}\n", jsonText(e.what()).c_str());
        std::fflush(report);
        return 2;
    }
    std::string out, contentType;
    client.getBody(&out, 1);
    client.getContentType(&contentType);
    std::ofstream(argv[2], std::ios::binary) << out;
    std::fprintf(report, "{\"status\": %d, \"content_type\": %s, \"length\": %zu, \"text\": %s}\n", client.status,
                 jsonText(contentType).c_str(), out.size(), jsonText(out.substr(0, 200)).c_str());
    std::fflush(report);
    if (MsgWriter::instance())
        MsgWriter::instance()->shutdown_service();
    return 0;
}
