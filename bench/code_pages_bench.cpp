// Encodes a generated 10 MB text (its UTF-8 size) with the code-page converters and the
// same text with iconv through one descriptor opened once and reused, measured in the same
// run. The Vietnamese table converters are compared with iconv's own Vietnamese pages
// (VISCII, TCVN5712-1); the iconv pages with iconv itself on a Cyrillic text. MB/s counts
// the text's UTF-8 megabytes per second; the ratio is converter speed / iconv speed.
//
//   code_pages_bench [--size BYTES] [--repeat N]

#include "player/code_pages.h"

#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

size_t utf8Size(const std::wstring& text)
{
    size_t n = 0;
    for (wchar_t c : text)
        n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    return n;
}

std::wstring makeText(const wchar_t* sentence, size_t bytes)
{
    std::wstring one(sentence);
    const size_t perCopy = utf8Size(one);
    std::wstring text;
    text.reserve(one.size() * (bytes / perCopy + 1));
    while (utf8Size(text) + perCopy <= bytes)
        text += one;
    return text;
}

double timed(const std::function<void()>& run)
{
    const auto t0 = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Best times of two runs measured in turns, so that load from elsewhere on the machine
// falls on both alike.
std::pair<double, double> bestOfPair(int repeat, const std::function<void()>& ours, const std::function<void()>& theirs)
{
    double a = 1e30, b = 1e30;
    for (int i = 0; i < repeat; ++i) {
        a = std::min(a, timed(ours));
        b = std::min(b, timed(theirs));
    }
    return {a, b};
}

// iconv with a descriptor opened once: each run resets it and converts the whole text.
class CachedIconv {
public:
    explicit CachedIconv(const char* to) : cd_(iconv_open(to, "WCHAR_T")) {}
    ~CachedIconv()
    {
        if (ok())
            iconv_close(cd_);
    }
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    size_t run(const std::wstring& text, std::string& out)
    {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        out.resize(text.size() * 4 + 16);
        char* src = reinterpret_cast<char*>(const_cast<wchar_t*>(text.data()));
        size_t srcLeft = text.size() * sizeof(wchar_t);
        char* dst = &out[0];
        size_t dstLeft = out.size();
        if (iconv(cd_, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1))
            return 0;
        iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
        out.resize(out.size() - dstLeft);
        return out.size();
    }

private:
    iconv_t cd_;
};

void row(const char* name, double mb, double ours, double reference, const char* against)
{
    std::printf("%-12s %9.1f MB/s   iconv %-11s %9.1f MB/s   ratio %5.2f\n", name, mb / ours, against, mb / reference,
                reference / ours);
}

} // namespace

int main(int argc, char** argv)
{
    size_t size = 10u << 20;
    int repeat = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--size"))
            size = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--repeat"))
            repeat = std::max(1, std::atoi(argv[i + 1]));
    }

    const std::wstring vietnamese = makeText(
        L"Tiếng Việt là ngôn ngữ của người Việt và là ngôn ngữ chính thức tại Việt Nam. "
        L"ĐẠI HỌC QUỐC GIA HÀ NỘI, Trường Đại học Khoa học Tự nhiên; số 334 đường Nguyễn Trãi.\n",
        size);
    const std::wstring cyrillic = makeText(
        L"Съешь же ещё этих мягких французских булок, да выпей чаю. Номер 12345, счёт оплачен.\n", size);
    const double mbV = utf8Size(vietnamese) / 1048576.0;
    const double mbC = utf8Size(cyrillic) / 1048576.0;
    std::printf("Vietnamese text %.1f MB (%zu characters), Cyrillic text %.1f MB (%zu characters), best of %d\n",
                mbV, vietnamese.size(), mbC, cyrillic.size(), repeat);

    std::string sink;
    CachedIconv viscii("VISCII"), tcvn("TCVN5712-1");
    if (!viscii.ok() || !tcvn.ok()) {
        std::fprintf(stderr, "iconv lacks VISCII or TCVN5712-1\n");
        return 1;
    }
    player::EncodingFactory factory;
    const struct {
        const char* name;
        int32_t id;
        bool againstTcvn;
    } tables[] = {{"TCVN3", player::CodePageTCVN3, true},          {"TCVN3_SHORT", player::CodePageTCVN3Short, true},
                  {"TCVN3_LOW", player::CodePageTCVN3Low, true},   {"VNI", player::CodePageVNI, false},
                  {"VNI_SHORT", player::CodePageVNIShort, false},  {"VPS", player::CodePageVPS, false},
                  {"VISCII", player::CodePageVISCII, false},       {"VILAT", player::CodePageVILAT, false}};
    double worst = 1e30;
    for (const auto& t : tables) {
        std::unique_ptr<player::Encoding> e(factory.createEncoding(t.id));
        CachedIconv& against = t.againstTcvn ? tcvn : viscii;
        const auto times = bestOfPair(repeat, [&] { sink = e->encode(vietnamese); },
                                      [&] { against.run(vietnamese, sink); });
        const double ours = times.first, reference = times.second;
        row(t.name, mbV, ours, reference, t.againstTcvn ? "TCVN5712-1" : "VISCII");
        worst = std::min(worst, reference / ours);
    }

    for (int32_t id : {1251, 20866, 866}) {
        std::unique_ptr<player::Encoding> e(factory.createEncoding(id));
        const std::string charset = factory.registry().at(id).iconvName;
        CachedIconv reference(charset.c_str());
        const auto times = bestOfPair(repeat, [&] { sink = e->encode(cyrillic); },
                                      [&] { reference.run(cyrillic, sink); });
        row(charset.c_str(), mbC, times.first, times.second, charset.c_str());
    }
    std::printf("slowest table converter against iconv: ratio %.2f (goal: at least 1)\n", worst);
    return 0;
}
