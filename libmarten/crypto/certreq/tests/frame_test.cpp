// The request library's parts that need no provider: messages, text forms,
// time values, the kind checks and file writing.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>
#include <new>
#include <vector>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <utf8.h>

#include "addin/request_messages.h"
#include "crypto/certreq/import_patch.h"
#include "crypto/cert_request.h"
#include "crypto/certreq/library.h"
#include "tests/library_setting.h"
#include "judges/tests/file_size_limit.h"
#include "judges/tests/served_fixture.h"
#include "crypto/certreq/provider_kinds.h"
#include "crypto/certreq/request_description.h"
#include "crypto/certreq/request_encoding.h"
#include "crypto/certreq/request_pem.h"
#include "crypto/certreq/request_time.h"

using namespace certreq;

namespace {

// A file that cannot be opened reads as an empty text, which the tests compare like any other
// content.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each test gets a fresh folder under /tmp, which TearDown removes again.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/certreq-frame-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Files that a test creates after SetUp are not handed over yet, so those tests call
        // served() again before writing.
        served();
    }
    // What a test made in its folder is handed to the writers as a page's files: the served
    // user's, as a user's own files are.
    void served() const { test_support::giveToServedUser(dir_); }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    // This widens byte by byte, so it is used only on ASCII paths. The Cyrillic file name further
    // down is appended as a wide literal instead.
    static std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }
    std::string dir_;
};

}  // namespace

// Codes without a table entry fall back to "Ошибка N" (Error N), with N printed unsigned.
TEST(RequestMessages, TableAndFallback) {
    EXPECT_EQ(RequestLibraryMessageCount(), 145u);
    struct Case {
        int code;
        const wchar_t* text;
    } cases[] = {
        {0, L"Операция выполнена успешно"},
        {1, L"Неправильное использование параметров"},
        {62, L"Неизвестная ошибка"},
        {110, L"Контейнер уже существует"},
        {124, L"Контейнер не найден"},
        {125, L"Ошибка 125"},
        {126, L"Ошибка создания контекста списка отзыва"},
        {133, L"ГОСТ не поддерживается"},
        {135, L"Ошибка 135"},
        {150, L"Некорректный дескриптор криптобиблиотеки"},
        {151, L"Ошибка получения адресов криптографических функций"},
        {206, L"Ошибка инициализации криптокомпоненты"},
        {404, L"Пользователь отказался от создания контейнера"},
        {1992, L"Ошибка дополнительного криптографического функционала"},
        {-5, L"Ошибка 4294967291"},  // the code is taken unsigned
        {2147483647, L"Ошибка 2147483647"},
    };
    // The message object and the plain lookup must give the same text for every case.
    for (const Case& c : cases) {
        EXPECT_EQ(CTCLError(c.code).GetText(), c.text) << c.code;
        EXPECT_EQ(ErrorTextOfCode(static_cast<unsigned>(c.code)), c.text) << c.code;
    }
    // Codes 0-134 except 125, then 150, 151, 201-206, 404, 1991, 1992.
    int present = 0;
    // The expected set counts 134 codes in 0-134 (without 125), then 2 + 6 + 1 + 2 more, which is
    // 145 and matches the table count.
    for (int code = -1; code < 2100; ++code) {
        bool expected = (code >= 0 && code <= 134 && code != 125) || code == 150 || code == 151 ||
                        (code >= 201 && code <= 206) || code == 404 || code == 1991 || code == 1992;
        EXPECT_EQ(RequestLibraryMessage(code) != nullptr, expected) << code;
        present += expected;
    }
    EXPECT_EQ(present, 145);
}

TEST(RequestTexts, Utf16AndWideKeepCharactersAboveTheBasicPlane) {
    struct Case {
        std::u16string u16;
        std::wstring wide;
    } cases[] = {
        {u"", L""},
        {u"Контейнер", L"Контейнер"},
        {u"a\U0001F600b", std::wstring{L'a', wchar_t(0x1F600), L'b'}},
        {u"\U00010000\U0010FFFF", std::wstring{wchar_t(0x10000), wchar_t(0x10FFFF)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WidenUtf16(c.u16), c.wide);
        EXPECT_EQ(WideToU16(c.wide), c.u16);
    }
    // A lone surrogate stays one unit; a zero unit anywhere refuses the text.
    EXPECT_EQ(WidenUtf16(std::u16string{u'x', char16_t(0xD800), u'y'}),
              (std::wstring{L'x', wchar_t(0xD800), L'y'}));
    // A zero unit fails the conversion with code 1 both inside the text and as its last unit.
    EXPECT_EQ(RunStep([] { WidenUtf16(std::u16string(u"ab\0cd", 5)); }), 1);
    EXPECT_EQ(RunStep([] { WidenUtf16(std::u16string(u"ab\0", 3)); }), 1);
    // Narrow method arguments are UTF-8 whatever the process locale says.
    EXPECT_EQ(LocaleToU16String("Контейнер \xF0\x9F\x98\x80"), u"Контейнер \U0001F600");
    // A byte that cannot be read as UTF-8, such as 0xFF, becomes U+FFFD and the rest is still
    // read.
    EXPECT_EQ(LocaleToU16String("a\xFFz"), u"a\uFFFDz");
}

TEST(RequestTexts, WideSubstring) {
    const std::wstring text = L"abcdef";
    struct Case {
        size_t start, count;
        const wchar_t* expected;
    } cases[] = {{0, 0, L"abcdef"}, {2, 0, L"cdef"}, {2, 3, L"cde"},  {2, 4, L"cdef"},
                 {2, 9, L"cdef"},   {6, 1, L"abcdef"}, {99, 0, L"abcdef"}, {5, 1, L"f"}};
    // A count of 0 means "to the end". A start at or past the end gives the whole text back, not
    // an empty one, as {6, 1} and {99, 0} show. A count past the end is clamped: {2, 9} gives
    // "cdef".
    for (const Case& c : cases)
        EXPECT_EQ(WideSubstring(text, c.start, c.count), c.expected) << c.start << "," << c.count;
}

// ---- time values -------------------------------------------------------------

namespace {
// The epoch offset is repeated here so the library's own constant is checked against an
// independent value.
constexpr int64_t kEpochTicks = 116444736000000000;

// timegm reads the fields as UTC, so the reference value does not depend on the process's time
// zone.
int64_t TimegmTicks(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int64_t>(timegm(&t)) * 10000000 + kEpochTicks;
}
}  // namespace

TEST(RequestTime, TicksAgreeWithTimegmOverTheWholeRange) {
    for (int year = 1601; year <= 9999; ++year) {
        for (int month : {1, 2, 3, 7, 12}) {
            // The leap rule is computed here independently of IsLeapYear, and February uses its
            // last day. The other months test their last or a middle day.
            const int day = month == 2 ? ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28)
                                       : month == 7 ? 15 : 31;
            const int hour = year % 24, minute = year % 60, second = (year * 7) % 60;
            const uint16_t ms = static_cast<uint16_t>(year % 1000);
            SYSTEMTIME st{uint16_t(year), uint16_t(month), 0, uint16_t(day), uint16_t(hour),
                          uint16_t(minute), uint16_t(second), ms};
            uint64_t ticks = 0;
            ASSERT_TRUE(SystemTimeRecordToFileTime(st, ticks)) << year << "-" << month;
            // The milliseconds are added at 10000 ticks each, matching how TimeFieldsToTicks
            // scales them.
            const int64_t expected = TimegmTicks(year, month, day, hour, minute, second) + ms * 10000;
            ASSERT_EQ(static_cast<int64_t>(ticks), expected) << year << "-" << month;

            SYSTEMTIME back{};
            TimeFieldsToSystemTime(ticks, back);
            ASSERT_EQ(back.wYear, year);
            ASSERT_EQ(back.wMonth, month);
            ASSERT_EQ(back.wDay, day);
            ASSERT_EQ(back.wHour, hour);
            ASSERT_EQ(back.wMinute, minute);
            ASSERT_EQ(back.wSecond, second);
            ASSERT_EQ(back.wMilliseconds, ms);
            struct tm t {};
            // C++ division truncates toward zero. For times before 1970 the remainder is negative,
            // so one second is subtracted to round down. For example, -5 ticks gives second -1,
            // not 0.
            time_t seconds = static_cast<time_t>((expected - kEpochTicks) / 10000000 -
                                                 ((expected - kEpochTicks) % 10000000 < 0));
            gmtime_r(&seconds, &t);
            // The weekday is compared with gmtime's tm_wday, so wDayOfWeek must use the same
            // Sunday-is-0 numbering.
            ASSERT_EQ(back.wDayOfWeek, t.tm_wday) << year << "-" << month;
        }
    }
}

TEST(RequestTime, FixedPointsAndRefusals) {
    // ticks is preset to 7 so that the expected 0 shows it was really written.
    uint64_t ticks = 7;
    EXPECT_TRUE(SystemTimeRecordToFileTime({1601, 1, 0, 1, 0, 0, 0, 0}, ticks));
    EXPECT_EQ(ticks, 0u);
    TimeFields f{};
    TicksToTimeFields(0, f);
    EXPECT_EQ((std::vector<int>{f.year, f.month, f.day, f.weekday}), (std::vector<int>{1601, 1, 1, 1}));
    TicksToTimeFields(static_cast<uint64_t>(kEpochTicks), f);
    EXPECT_EQ((std::vector<int>{f.year, f.month, f.day, f.weekday}), (std::vector<int>{1970, 1, 1, 4}));

    // The refused records are: year 1600; 29 February in 2023 and in 1900 (a century year not
    // divisible by 400); 31 April; month 0 and month 13; day 0; hour 24; minute 60; second 60; and
    // 1000 ms.
    const SYSTEMTIME refused[] = {
        {1600, 12, 0, 31, 23, 59, 59, 999}, {2023, 2, 0, 29, 0, 0, 0, 0}, {1900, 2, 0, 29, 0, 0, 0, 0},
        {2024, 4, 0, 31, 0, 0, 0, 0},       {2024, 0, 0, 1, 0, 0, 0, 0},  {2024, 13, 0, 1, 0, 0, 0, 0},
        {2024, 1, 0, 0, 0, 0, 0, 0},        {2024, 1, 0, 1, 24, 0, 0, 0}, {2024, 1, 0, 1, 0, 60, 0, 0},
        {2024, 1, 0, 1, 0, 0, 60, 0},       {2024, 1, 0, 1, 0, 0, 0, 1000},
    };
    for (const SYSTEMTIME& st : refused) {
        // Each refusal must leave the output holding its preset 42.
        uint64_t untouched = 42;
        EXPECT_FALSE(SystemTimeRecordToFileTime(st, untouched)) << st.wYear << "-" << st.wMonth;
        EXPECT_EQ(untouched, 42u);
    }
    EXPECT_TRUE(SystemTimeRecordToFileTime({2024, 2, 0, 29, 0, 0, 0, 0}, ticks));
    EXPECT_TRUE(SystemTimeRecordToFileTime({2000, 2, 0, 29, 0, 0, 0, 0}, ticks));

    // The current time: within a second of the system clock.
    SYSTEMTIME now{};
    GetCurrentSystemTime(now);
    uint64_t nowTicks = 0;
    ASSERT_TRUE(SystemTimeRecordToFileTime(now, nowTicks));
    int64_t clock = static_cast<int64_t>(time(nullptr)) * 10000000 + kEpochTicks;
    // The tolerance is 20000000 ticks, two seconds. This covers time() dropping fractions and the
    // two clock reads happening at different moments.
    EXPECT_LT(std::llabs(static_cast<int64_t>(nowTicks) - clock), 20000000);
}

TEST(RequestTime, LocalToUtcFollowsTheZoneRules) {
    const char* previous = getenv("TZ");
    // getenv's pointer can be invalidated by setenv, so the old value is copied out before any
    // zone is set.
    std::string saved = previous ? previous : "";
    struct Case {
        const char* zone;
        SYSTEMTIME local;
        SYSTEMTIME utc;
    } cases[] = {
        // Three hours ahead of UTC, no daylight saving.
        {"Europe/Moscow", {2024, 1, 3, 31, 12, 0, 0, 250}, {2024, 1, 3, 31, 9, 0, 0, 250}},
        {"Europe/Moscow", {2024, 12, 0, 15, 1, 30, 0, 0}, {2024, 12, 0, 14, 22, 30, 0, 0}},
        // Summer time: two hours ahead, not one.
        {"Europe/Berlin", {2024, 7, 1, 15, 12, 0, 0, 0}, {2024, 7, 1, 15, 10, 0, 0, 0}},
        {"Europe/Berlin", {2024, 1, 1, 15, 12, 0, 0, 0}, {2024, 1, 1, 15, 11, 0, 0, 0}},
        {"UTC", {2024, 12, 0, 15, 23, 59, 59, 0}, {2024, 12, 0, 15, 23, 59, 59, 0}},
        // Either side of the time the clocks skip when summer time starts.
        {"Europe/Berlin", {2031, 3, 0, 30, 1, 59, 59, 0}, {2031, 3, 0, 30, 0, 59, 59, 0}},
        {"Europe/Berlin", {2031, 3, 0, 30, 3, 0, 0, 0}, {2031, 3, 0, 30, 1, 0, 0, 0}},
        {"America/New_York", {2031, 3, 0, 9, 3, 30, 0, 0}, {2031, 3, 0, 9, 7, 30, 0, 0}},
        {"Australia/Lord_Howe", {2030, 10, 0, 6, 2, 30, 0, 0}, {2030, 10, 0, 5, 15, 30, 0, 0}},
    };
    for (const Case& c : cases) {
        // tzset makes the new TZ value take effect before the next mktime.
        setenv("TZ", c.zone, 1);
        tzset();
        // out starts as a copy of local. The day of week and milliseconds, which LocalTimeToUtc
        // does not write, then match the expected record.
        SYSTEMTIME out = c.local;
        EXPECT_TRUE(LocalTimeToUtc(c.local, out));
        EXPECT_EQ((std::vector<int>{out.wYear, out.wMonth, out.wDay, out.wHour, out.wMinute, out.wSecond,
                                    out.wDayOfWeek, out.wMilliseconds}),
                  (std::vector<int>{c.utc.wYear, c.utc.wMonth, c.utc.wDay, c.utc.wHour, c.utc.wMinute,
                                    c.utc.wSecond, c.utc.wDayOfWeek, c.utc.wMilliseconds}))
            << c.zone << " " << c.local.wMonth << "-" << c.local.wDay;
    }
    // Dates that do not exist, and UTC years past four digits, are refused, never rolled over.
    const struct {
        const char* zone;
        SYSTEMTIME local;
    } impossible[] = {
        {"UTC", {2031, 2, 0, 31, 10, 0, 0, 0}},
        {"UTC", {2031, 13, 0, 1, 10, 0, 0, 0}},
        {"UTC", {2031, 65535, 0, 65535, 10, 0, 0, 0}},
        {"UTC", {9999, 99, 0, 99, 99, 99, 99, 0}},
        {"UTC", {2031, 6, 0, 15, 24, 0, 0, 0}},
        {"UTC", {2031, 6, 0, 0, 10, 0, 0, 0}},
        {"America/New_York", {9999, 12, 0, 31, 23, 0, 0, 0}},
        // Times the clocks skip when summer time starts (Lord Howe moves by half an hour).
        {"Europe/Berlin", {2031, 3, 0, 30, 2, 30, 0, 0}},
        {"Europe/Berlin", {2031, 3, 0, 30, 2, 0, 0, 0}},
        {"Europe/Berlin", {2031, 3, 0, 30, 2, 59, 59, 0}},
        {"America/New_York", {2031, 3, 0, 9, 2, 30, 0, 0}},
        {"Australia/Lord_Howe", {2030, 10, 0, 6, 2, 15, 0, 0}},
    };
    for (const auto& c : impossible) {
        setenv("TZ", c.zone, 1);
        tzset();
        // out is preset with 1 as its year, so a refusal that wrote anything would show in wYear.
        SYSTEMTIME out{1, 2, 3, 4, 5, 6, 7, 8};
        // For 9999-12-31 23:00 in New York the UTC time falls in year 10000, so it fails the
        // four-digit year check, not the field check.
        EXPECT_FALSE(LocalTimeToUtc(c.local, out)) << c.zone << " " << c.local.wYear << "-" << c.local.wMonth << "-"
                                                    << c.local.wDay << " " << c.local.wHour << ":" << c.local.wMinute;
        EXPECT_EQ(out.wYear, 1);
    }
    // TZ is restored or removed, and tzset is called again, so later tests see the zone they
    // started with.
    if (previous)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// ---- kinds -------------------------------------------------------------------

TEST(ProviderKinds, TypesKindsAndGenerations) {
    struct Case {
        int type, kind, generation;
    } cases[] = {{2, 1, 1},  {77, 1, 2}, {78, 1, 3}, {75, 2, 1},
                 {80, 2, 2}, {81, 2, 3}, {24, 0, 0}, {0, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(KindOfProviderType(c.type), c.kind) << c.type;
        // The code is reset before every case, so a 132 left by an earlier unknown type cannot
        // satisfy the next check.
        LibraryError().setCode(0);
        EXPECT_EQ(GenerationOfType(c.type), c.generation) << c.type;
        EXPECT_EQ(LibraryError().code(), c.generation ? 0 : 132) << c.type;
    }
    // The type number alone selects the provider name.
    EXPECT_EQ(CspNameOfType(81), "Crypto-Pro GOST R 34.10-2012 KC1 CSP");
    EXPECT_EQ(CspNameOfType(2), "Infotecs Cryptographic Service Provider");
}

TEST(ProviderKinds, TypeSupportFollowsTheInstalledKindAndVersion) {
    struct Case {
        int kind, version;
        std::vector<int> accepted, refused;
    } cases[] = {
        {2, 0x3FF, {75, 2}, {80, 81, 77, 78, 24}},
        {2, 0x400, {75, 80, 81, 2, 77, 78}, {24}},
        {1, 0x400, {2, 75}, {77, 78, 80, 81}},
        {1, 0x401, {2, 77, 78}, {24}},
        {1, 0x500, {80}, {}},
        {0, 0, {2, 75}, {80, 77, 24}},
    };
    CspKindRecord& record = InstalledKindRecord();
    for (const Case& c : cases) {
        // Each case fills the installed record with its kind and version; types missing from both
        // lists are not checked for that case.
        record.set(c.version, c.kind, c.version);
        for (int type : c.accepted) EXPECT_TRUE(IsProviderTypeSupported(type)) << c.kind << "/" << type;
        for (int type : c.refused) EXPECT_FALSE(IsProviderTypeSupported(type)) << c.kind << "/" << type;
    }

    // The items allowed depend on the kind and on its version. For kind 2, version 0x308 and 0x309
    // differ only in item 6.
    struct Items {
        int kind, version;
        std::vector<int> allowed;
    } items[] = {
        {1, 0x300, {1, 2, 3, 4, 5, 6, 8, 9}},
        {2, 0x308, {1, 2, 7, 9}},
        {2, 0x309, {1, 2, 6, 7, 9}},
        {0, 0, {1, 2, 9}},
    };
    for (const Items& c : items) {
        record.set(c.version, c.kind, c.version);
        std::vector<int> allowed;
        for (int id = -1; id <= 12; ++id)
            if (RequestItemAllowed(id)) allowed.push_back(id);
        EXPECT_EQ(allowed, c.allowed) << c.kind << "/" << c.version;
    }
    // The record is cleared so that later tests start with no installed kind.
    record.set(0, 0, 0);
}

namespace {
// A provider whose contexts are numbered by their type; types 75 and 81
// are not installed.
BOOL FakeAcquireA(HCRYPTPROV* out, const char* container, const char*, DWORD type, DWORD flags) {
    // The fake succeeds only for a verify-context with no container. Types 75 and 81 behave as not
    // installed, and each context handle is the type number itself.
    if (container || flags != CRYPT_VERIFYCONTEXT || type == 75 || type == 81) return 0;
    *out = type;
    return 1;
}
// This counts releases, so the test can check that every context opened to look is released.
int g_released = 0;
BOOL FakeRelease(HCRYPTPROV, DWORD) { return ++g_released, 1; }
BOOL FakeProvType(HCRYPTPROV context, DWORD param, uint8_t* data, DWORD* length, DWORD) {
    // PP_PROVTYPE is answered by writing the context number back as the provider type. Zero
    // contexts and buffers under 4 bytes are refused.
    if (param != PP_PROVTYPE || context == 0 || *length < 4) return 0;
    const DWORD type = static_cast<DWORD>(context);
    memcpy(data, &type, 4);
    return 1;
}
}  // namespace

TEST(ProviderKinds, LookupsOverTheSetsAndTheCspList) {
    // By generation and role.
    struct ByGeneration {
        int generation, role;
        const char* oid;  // null: no entry
        uint32_t algId;
    } generations[] = {
        {1, 1, "1.2.643.2.2.19", 0x2E23},        {1, 2, "1.2.643.2.2.9", 0x801E},
        {2, 3, "1.2.643.7.1.1.3.2", 0x8021},     {3, 1, "1.2.643.7.1.1.1.2", 0x2E3D},
        {3, 3, "1.2.643.7.1.1.3.3", 0x8022},     {4, 1, nullptr, 0},
        {2, 4, nullptr, 0},
    };
    for (const auto& c : generations) {
        // SCOPED_TRACE labels every failure in this iteration with the generation and role.
        SCOPED_TRACE(std::to_string(c.generation) + "/" + std::to_string(c.role));
        LibraryError().setCode(0);
        const std::string* oid = OidOfGenerationRole(c.generation, c.role);
        EXPECT_EQ(oid ? *oid : "", c.oid ? c.oid : "");
        EXPECT_EQ(LibraryError().code(), c.oid ? 0 : 132);
        LibraryError().setCode(0);
        EXPECT_EQ(AlgIdOfGenerationRole(c.generation, c.role), c.algId);
        // A missing entry sets different codes depending on the lookup: 132 for the OID lookup and
        // 131 for the ALG_ID lookup.
        EXPECT_EQ(LibraryError().code(), c.oid ? 0 : 131);
    }
    // By provider type and role.
    EXPECT_EQ(AlgIdOfTypeRole(78, 2), 0x8022u);
    EXPECT_EQ(AlgIdOfTypeRole(75, 1), 0x2E23u);
    LibraryError().setCode(0);
    // An unknown provider type gives ALG_ID 0 and code 132.
    EXPECT_EQ(AlgIdOfTypeRole(24, 1), 0u);
    EXPECT_EQ(LibraryError().code(), 132);

    // By ALG_ID and OID: the signature entry shares its hash's ALG_ID, so
    // the role decides.
    EXPECT_EQ(*OidOfRoleWithAlgId(3, 0x8021), "1.2.643.7.1.1.3.2");
    EXPECT_EQ(*OidOfRoleWithAlgId(2, 0x8021), "1.2.643.7.1.1.2.2");
    LibraryError().setCode(0);
    EXPECT_EQ(OidOfRoleWithAlgId(1, 0x8021), nullptr);
    EXPECT_EQ(LibraryError().code(), 132);
    EXPECT_EQ(AlgIdOfOid("1.2.643.7.1.1.1.1", 0), 0x2E49u);
    EXPECT_EQ(AlgIdOfOid("1.2.643.7.1.1.3.3", 4), 0x8022u);
    LibraryError().setCode(0);
    // The second argument selects an OID group, so an OID is found only within its own group.
    EXPECT_EQ(AlgIdOfOid("1.2.643.7.1.1.3.3", 1), 0u);  // a signature OID is not in the hash group
    EXPECT_EQ(LibraryError().code(), 131);
    EXPECT_EQ(GenerationOfAlgId(0x2E3D), 3);
    EXPECT_EQ(GenerationOfOid("1.2.643.2.2.3"), 1);
    LibraryError().setCode(0);
    // An ALG_ID or OID outside every set gives generation 0 and code 123.
    EXPECT_EQ(GenerationOfAlgId(0x6601), 0);
    EXPECT_EQ(LibraryError().code(), 123);
    LibraryError().setCode(0);
    EXPECT_EQ(GenerationOfOid("1.2.3"), 0);
    EXPECT_EQ(LibraryError().code(), 123);

    // Groups and roles.
    EXPECT_EQ(*OidOfGroup(3), "1.2.643.2.2.19");  // public key: generation 1's
    EXPECT_EQ(*OidOfGroup(4), "1.2.643.2.2.3");
    LibraryError().setCode(0);
    // Group 2 has no OID of its own: the lookup is null and sets code 131.
    EXPECT_EQ(OidOfGroup(2), nullptr);
    EXPECT_EQ(LibraryError().code(), 131);
    // Roles differ from group numbers: groups 3, 1 and 4 map to roles 1, 2 and 3, and group 2 maps
    // to role 0.
    EXPECT_EQ(RoleOfOidGroup(3), 1);
    EXPECT_EQ(RoleOfOidGroup(1), 2);
    EXPECT_EQ(RoleOfOidGroup(4), 3);
    EXPECT_EQ(RoleOfOidGroup(2), 0);
    // Only the class part of an ALG_ID is kept; its low bits are dropped.
    EXPECT_EQ(AlgorithmClassOf(0x801E), 0x8000u);
    EXPECT_EQ(AlgorithmClassOf(0x2E49), 0x2000u);

    // count is preset to 99 to show it is written, including the 0 for a generation with no set.
    size_t count = 99;
    EXPECT_EQ(ParameterOidsOfGeneration(3, &count),
              (std::vector<std::string>{"1.2.643.7.1.2.1.2.1", "1.2.643.7.1.1.2.3"}));
    EXPECT_EQ(count, 2u);
    LibraryError().setCode(0);
    EXPECT_TRUE(ParameterOidsOfGeneration(5, &count).empty());
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(LibraryError().code(), 132);
    // A null count pointer gives an empty list and code 1, even for a known generation.
    EXPECT_TRUE(ParameterOidsOfGeneration(1, nullptr).empty());
    EXPECT_EQ(LibraryError().code(), 1);

    // This takes the first entry of generation 2's set.
    const AlgorithmEntry& first = FindGostAlgorithmSet(2)->entries.front();
    EXPECT_EQ(OidOfAlgorithmEntry(first), "1.2.643.7.1.1.2.2");
    EXPECT_EQ(ProviderTablesReady(), 1);
}

TEST(ProviderKinds, LookupsThroughAProvider) {
    // The whole function table is saved so the three fakes can be removed at the end of the test.
    CspFunctionTable saved = State().fn;
    State().fn.CryptAcquireContextA = FakeAcquireA;
    State().fn.CryptReleaseContext = FakeRelease;
    State().fn.CryptGetProvParam = FakeProvType;

    // Contexts: the provider type read from the context decides.
    EXPECT_EQ(GenerationOfContext(81), 3);
    EXPECT_EQ(AlgIdOfContextRole(77, 1), 0x2E49u);
    EXPECT_EQ(*SignatureOidOfContext(75, 3), "1.2.643.2.2.3");
    LibraryError().setCode(0);
    EXPECT_EQ(GenerationOfContext(24), 0);
    EXPECT_EQ(LibraryError().code(), 130);
    LibraryError().setCode(0);
    // An unknown role on a known context still gives 0 and code 130.
    EXPECT_EQ(AlgIdOfContextRole(80, 7), 0u);
    EXPECT_EQ(LibraryError().code(), 130);
    ProviderContextRecord record;
    // The record holds the CSP list entry for the context's type. Clearing it zeroes both the
    // context and the entry.
    ASSERT_EQ(GetProviderContextRecord(80, record), 0);
    EXPECT_EQ(record.entry->providerType, 80);
    ClearProviderContextRecord(record);
    EXPECT_EQ(record.context, 0u);
    EXPECT_EQ(record.entry, nullptr);

    // Installed providers, walked in list order: generation 1 is offered by
    // types 2 and 75, but 75 does not open.
    g_released = 0;
    std::vector<int> found;
    // Each call continues after the given entry, and a null entry starts from the head of the
    // list. Entries whose provider cannot be opened are passed over.
    for (const CspRecord* e = NextProviderForAlgId(nullptr, 0x801E); e; e = NextProviderForAlgId(e, 0x801E))
        found.push_back(e->providerType);
    EXPECT_EQ(found, std::vector<int>{2});
    found.clear();
    for (const CspRecord* e = NextProviderForOid(nullptr, "1.2.643.7.1.1.3.3"); e;
         e = NextProviderForOid(e, "1.2.643.7.1.1.3.3"))
        found.push_back(e->providerType);
    EXPECT_EQ(found, std::vector<int>{78});  // 81 does not open
    EXPECT_EQ(NextProviderForOid(FindCspListEntry(78), "1.2.643.7.1.1.3.3"), nullptr);
    EXPECT_EQ(NextProviderForAlgId(nullptr, 0x6601), nullptr);
    // Only type 2 and type 78 were opened, each once. A refused acquisition leaves nothing to
    // release.
    EXPECT_EQ(g_released, 2) << "every context opened to look is released";
    State().fn = saved;
}

// ---- the frame's helpers ------------------------------------------------------

TEST(FrameHelpers, BuffersAndWideTexts) {
    // A zero-size request gives null and code 1. A successful allocation resets the code to 0.
    EXPECT_EQ(AllocBuffer(0), nullptr);
    EXPECT_EQ(LibraryError().code(), 1);
    uint8_t* buffer = AllocBuffer(16);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(LibraryError().code(), 0);
    memset(buffer, 0xAA, 16);
    // Freeing null is tolerated and leaves the code at 0.
    FreeBuffer(buffer, 16);
    FreeBuffer(nullptr, 4);
    EXPECT_EQ(LibraryError().code(), 0);

    wchar_t* copy = DupWideString(L"Ключ");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, L"Ключ");
    // FreeWideString sets the caller's pointer to null. A null text is then a no-op returning 0,
    // but a null pointer-to-pointer returns 1.
    EXPECT_EQ(FreeWideString(&copy), 0);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(FreeWideString(&copy), 0);  // a null text: nothing to free
    EXPECT_EQ(FreeWideString(nullptr), 1);
    EXPECT_EQ(DupWideString(nullptr), nullptr);
    struct Cut {
        size_t n;
        const wchar_t* result;
    } cuts[] = {{0, L""}, {2, L"ab"}, {4, L"abcd"}, {99, L"abcd"}};
    for (const Cut& c : cuts) {
        // At most n characters are copied. An n past the end, such as 99, copies the whole text.
        wchar_t* part = CopyWideChars(L"abcd", c.n);
        EXPECT_STREQ(part, c.result) << c.n;
        FreeWideString(&part);
    }

    // The result is the index of the first match, -1 if there is none. "CertAttrs:" is 10
    // characters, so "{" is found at index 10.
    EXPECT_EQ(FindWideText(L"CertAttrs:{<x>}", L"{"), 10);
    EXPECT_EQ(FindWideText(L"abc", L"d"), -1);
    EXPECT_EQ(FindNarrowText("a=b=c", "=c"), 3);
    EXPECT_EQ(FindNarrowText("", "x"), -1);
}

TEST(FrameHelpers, Utf16Copies) {
    const std::u16string text = u"Я\U0001F600b";  // a pair of surrogates in the middle
    // The count is in UTF-16 units. -1 means all of them, and a count past the end is clamped.
    EXPECT_EQ(WidenUtf16Prefix(text, -1), L"Я\U0001F600b");
    EXPECT_EQ(WidenUtf16Prefix(text, 1), L"Я");
    // Three units take "Я" and the whole surrogate pair, which becomes one wide character.
    EXPECT_EQ(WidenUtf16Prefix(text, 3), L"Я\U0001F600");
    EXPECT_EQ(WidenUtf16Prefix(text, 99), L"Я\U0001F600b");
    EXPECT_EQ(CountU16Units(u"abc"), 3u);
    EXPECT_EQ(CountU16Units(nullptr), 0u);
    EXPECT_EQ(WideStringToU16String(L"Я\U0001F600"), u"Я\U0001F600");
    EXPECT_EQ(LocalePointerToU16String(nullptr), u"");
    const std::string narrow = "Ключ";
    EXPECT_EQ(LocalePointerToU16String(&narrow), u"Ключ");

    char16_t* allocated = nullptr;
    // With a null target the copy is allocated with new[] (freed here with delete[]). A count of 0
    // copies the whole text, and the number of units copied is returned.
    EXPECT_EQ(CopyU16Text(&allocated, u"abcdef", 0), 6u);
    EXPECT_EQ(std::u16string(allocated), u"abcdef");
    delete[] allocated;
    allocated = nullptr;
    EXPECT_EQ(CopyU16Text(&allocated, u"abcdef", 2), 2u);
    EXPECT_EQ(std::u16string(allocated), u"ab");
    delete[] allocated;
    char16_t given[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
    char16_t* into = given;
    // With a non-null target the text is written into the caller's buffer and the pointer is left
    // as it was.
    EXPECT_EQ(CopyU16Text(&into, u"hi", 0), 2u);
    EXPECT_EQ(into, given);
    EXPECT_EQ(std::u16string(given), u"hi");
    // A null pointer-to-pointer copies nothing and returns 0.
    EXPECT_EQ(CopyU16Text(nullptr, u"hi", 0), 0u);
}

TEST(FrameHelpers, CaughtErrorsAndOptionRecords) {
    // The lambda gives -1 when nothing is thrown, so every case must really throw to produce its
    // code.
    auto recorded = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return RecordCaughtError();
        }
        return -1;
    };
    EXPECT_EQ(recorded([] { throw CTCLError(113); }), 113);
    EXPECT_EQ(LibraryError().code(), 113);
    // A failed allocation maps to code 2. Anything else that is not a library error maps to 62,
    // whose message is the unknown-error text checked above.
    EXPECT_EQ(recorded([] { throw std::bad_alloc(); }), 2);
    EXPECT_EQ(recorded([] { throw 5; }), 62);
    LibraryError().setCode(0);

    OptionRecord a;
    // The record's slots are numbered 1 to 12.
    for (int i = 1; i <= 12; ++i) a.slot(i) = 100 + i;
    OptionRecord b;
    CopyOptionRecord(&b, &a);
    for (int i = 1; i <= 12; ++i) EXPECT_EQ(b.slot(i), uint64_t(100 + i));
    ClearOptionRecord(&b);
    for (int i = 1; i <= 12; ++i) EXPECT_EQ(b.slot(i), 0u);

    struct Case {
        uint64_t slot1, slot11, slot12;
        unsigned flags;
        bool result;
    } cases[] = {
        {0, 1, 0, 0x10, true},   {0, 0, 1, 0x10, false}, {1, 0, 1, 0x20, true},
        {1, 0, 0, 0x20, false},  {0, 0, 1, 0x20, false}, {1, 1, 0, 0x30, true},
        {1, 0, 1, 0x30, true},   {1, 1, 1, 0, false},
    };
    for (const Case& c : cases) {
        OptionRecord r;
        r.slot(1) = c.slot1;
        r.slot(11) = c.slot11;
        r.slot(12) = c.slot12;
        EXPECT_EQ(TestOptionRecord(&r, c.flags), c.result)
            << c.slot1 << c.slot11 << c.slot12 << " flags " << c.flags;
    }
    // A null record fails whatever the flags.
    EXPECT_FALSE(TestOptionRecord(nullptr, 0x30));
    EXPECT_EQ(PassThrough(42), 42);
}

// ---- files -------------------------------------------------------------------

TEST_F(TempDir, NewOrConfirmedFiles) {
    int asked = 0;
    bool answer = false;
    auto confirm = [&] { return ++asked, answer; };
    // The predicate decides whether an existing file is the same kind of file and so may be
    // replaced at all.
    auto startsWithOld = [](const std::string& existing) { return existing.rfind("old", 0) == 0; };
    const std::string file = path("out.req");
    // New: created exclusively, 0600, nobody asked.
    EXPECT_EQ(WriteNewOrConfirmedFile(W(file), "first", startsWithOld, 100, confirm), 0);
    EXPECT_EQ(ReadFile(file), "first");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(asked, 0);
    // Another kind: refused without a question.
    EXPECT_EQ(WriteNewOrConfirmedFile(W(file), "second", startsWithOld, 100, confirm), 6);
    EXPECT_EQ(asked, 0);
    // Overwriting the file with "old request" makes it match the predicate; the temporary stream
    // is closed at the end of the statement.
    std::ofstream(file) << "old request";
    // The same kind: replaced only after a yes; too big to be one: refused.
    EXPECT_EQ(WriteNewOrConfirmedFile(W(file), "second", startsWithOld, 100, confirm), 6);
    EXPECT_EQ(asked, 1);
    // A null confirm callback is a refusal that asks nobody, and so is a limit of 5 below the
    // existing 11 bytes.
    EXPECT_EQ(WriteNewOrConfirmedFile(W(file), "second", startsWithOld, 100, nullptr), 6);
    EXPECT_EQ(WriteNewOrConfirmedFile(W(file), "second", startsWithOld, 5, confirm), 6);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(ReadFile(file), "old request");
    answer = true;
    EXPECT_EQ(WriteNewOrConfirmedFile(W(file), "second", startsWithOld, 100, confirm), 0);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ReadFile(file), "second");
    // Missing folder, empty data.
    EXPECT_EQ(WriteNewOrConfirmedFile(W(path("no/x.req")), "x", startsWithOld, 100, confirm), 4);
    EXPECT_EQ(WriteNewOrConfirmedFile(W(path("y.req")), "", startsWithOld, 100, confirm), 1);
    // Nothing but the written file is left in the folder.
    std::ofstream(path("old.req")) << "old";
    served();
    // This replacement asks once, bringing asked to 3. The library folder checks below rely on
    // that count staying at 3.
    EXPECT_EQ(WriteNewOrConfirmedFile(W(path("old.req")), "new", startsWithOld, 100, confirm), 0);
    // Only out.req and old.req may be listed, so a replacement must leave no temporary file
    // behind.
    int rc = std::system(("test $(ls '" + dir_ + "' | wc -l) -eq 2").c_str());
    EXPECT_EQ(rc, 0);
    // A folder libraries load from: neither a new file nor a replacement, and nobody is asked.
    const std::string libs = path("libs");
    ASSERT_EQ(mkdir(libs.c_str(), 0700), 0);
    std::ofstream(libs + "/old.req") << "old";
    served();
    // While this object lives, libs counts as a folder libraries load from.
    loader_test::LibrarySetting listed(libs);
    EXPECT_EQ(WriteNewOrConfirmedFile(W(libs + "/new.req"), "new", startsWithOld, 100, confirm), 6);
    EXPECT_EQ(WriteNewOrConfirmedFile(W(libs + "/old.req"), "new", startsWithOld, 100, confirm), 6);
    // asked is still 3, so neither refusal in the library folder consulted confirm.
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(ReadFile(libs + "/old.req"), "old");
    EXPECT_NE(access((libs + "/new.req").c_str(), F_OK), 0);
}

TEST(RequestPem, KindOfExistingFiles) {
    // The DER is a SEQUENCE with length 3 holding a 3-byte INTEGER, so its outer length covers
    // exactly what follows.
    const Bytes der = {0x30, 0x03, 0x02, 0x01, 0x00};
    const std::string pem = RequestPemText(der);
    const std::string plain = "-----BEGIN CERTIFICATE REQUEST-----\nMAMCAQA=\n-----END CERTIFICATE REQUEST-----\n";
    struct Case {
        const char* what;
        std::string text;
        bool request;
    } cases[] = {
        {"what the library writes", pem, true},
        {"the plain header, after blank lines", "\n\n" + plain, true},
        {"a shell start-up file", "export PATH=/usr/bin\n", false},
        {"a key file", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 user@host\n", false},
        {"a header further down", "#!/bin/sh\n" + plain, false},
        {"no footer", "-----BEGIN CERTIFICATE REQUEST-----\nMAMCAQA=\n", false},
        {"a length that does not cover the body",
         "-----BEGIN CERTIFICATE REQUEST-----\nMAQCAQA=\n-----END CERTIFICATE REQUEST-----\n", false},
        {"a certificate", "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n", false},
        {"empty", "", false},
    };
    // The cases cover a header after a shell line, a missing footer, an outer length that
    // disagrees with the decoded body, and a certificate label; each of them is refused.
    for (const Case& c : cases) EXPECT_EQ(IsRequestPemText(c.text), c.request) << c.what;
}

TEST(ImportSlots, LoadAddressFromTheObjectsOwnSymbols) {
    for (const char* name : {"libcrypto.so.3", "libz.so.1"}) {
        SCOPED_TRACE(name);
        void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        struct link_map* map = nullptr;
        ASSERT_EQ(dlinfo(handle, RTLD_DI_LINKMAP, &map), 0);
        // address is preset to 1 so that a real load address must be written over it.
        uintptr_t address = 1;
        // The file path and the handle must name the same loaded object. The address must equal
        // the dynamic linker's own l_addr for it.
        EXPECT_EQ(LoadAddressFromSymbols(map->l_name, handle, address), 0);
        EXPECT_EQ(address, static_cast<uintptr_t>(map->l_addr));
        EXPECT_NE(address, 0u);
        dlclose(handle);
    }
    // The file must be the object the handle holds.
    void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    void* zlib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(crypto && zlib);
    struct link_map* zmap = nullptr;
    ASSERT_EQ(dlinfo(zlib, RTLD_DI_LINKMAP, &zmap), 0);
    uintptr_t address = 7;
    // Each failure must leave address at its preset 7: the zlib file with the crypto handle gives
    // 1, a null handle gives 1, and a missing file gives ENOENT.
    EXPECT_EQ(LoadAddressFromSymbols(zmap->l_name, crypto, address), 1);
    EXPECT_EQ(LoadAddressFromSymbols(zmap->l_name, nullptr, address), 1);
    EXPECT_EQ(LoadAddressFromSymbols("/no/such/library.so", zlib, address), ENOENT);
    EXPECT_EQ(address, 7u);
    dlclose(zlib);
    dlclose(crypto);
}

TEST(ImportSlots, SectionHeadersAsReadelfListsThem) {
    void* zlib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(zlib, nullptr);
    struct link_map* map = nullptr;
    ASSERT_EQ(dlinfo(zlib, RTLD_DI_LINKMAP, &map), 0);
    const std::string file = map->l_name;
    // readelf's own view: "[Nr] Name Type Address Off ..." per section.
    std::map<std::string, std::pair<unsigned, unsigned long>> listed;  // name -> index, offset
    {
        // readelf's wide listing puts each section on one line, which is needed for the fixed
        // sscanf pattern to read it.
        FILE* pipe = popen(("readelf -S -W " + file).c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[512];
        while (fgets(line, sizeof line, pipe)) {
            unsigned index = 0;
            char name[128], type[64];
            unsigned long address = 0, offset = 0;
            const char* open = strchr(line, '[');
            // Parsing starts at '[' because section lines are indented. The "[Nr]" title line
            // fails the %u conversion, so it is skipped.
            if (open && sscanf(open, "[%u] %127s %63s %lx %lx", &index, name, type, &address, &offset) == 5)
                listed[name] = {index, offset};
        }
        pclose(pipe);
    }
    // The later checks index these three names, so their absence stops the test here.
    ASSERT_TRUE(listed.count(".dynsym") && listed.count(".dynstr") && listed.count(".rela.dyn"));

    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::unique_ptr<Elf64_Shdr> dynsym, byName, strings, none;
    ASSERT_EQ(FirstSectionOfType(fd, SHT_DYNSYM, dynsym), 0);
    ASSERT_TRUE(dynsym);
    ASSERT_EQ(SectionHeaderByName(fd, ".dynsym", byName), 0);
    ASSERT_TRUE(byName);
    // The lookup by type and the lookup by name must give byte-for-byte the same header.
    EXPECT_EQ(std::memcmp(dynsym.get(), byName.get(), sizeof(Elf64_Shdr)), 0);
    EXPECT_EQ(dynsym->sh_offset, listed[".dynsym"].second);
    // The symbol table's sh_link names its string table.
    ASSERT_EQ(SectionHeaderByIndex(fd, dynsym->sh_link, strings), 0);
    ASSERT_TRUE(strings);
    EXPECT_EQ(strings->sh_type, static_cast<uint32_t>(SHT_STRTAB));
    EXPECT_EQ(dynsym->sh_link, listed[".dynstr"].first);
    EXPECT_EQ(strings->sh_offset, listed[".dynstr"].second);
    ASSERT_EQ(SectionHeaderByName(fd, ".rela.dyn", byName), 0);
    EXPECT_EQ(byName->sh_offset, listed[".rela.dyn"].second);

    // Nothing found is no error; an index past the table and a file too short are.
    EXPECT_EQ(SectionHeaderByName(fd, ".no-such-section", none), 0);
    EXPECT_FALSE(none);
    // A section type this file does not use is not an error either: the result is 0 with nothing
    // set.
    EXPECT_EQ(FirstSectionOfType(fd, 0x6ffffff0u - 1, none), 0);
    EXPECT_FALSE(none);
    Elf64_Ehdr header{};
    ASSERT_EQ(pread(fd, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    // e_shnum is one past the last section index, so it must be refused with EINVAL.
    EXPECT_EQ(SectionHeaderByIndex(fd, header.e_shnum, none), EINVAL);
    EXPECT_FALSE(none);
    close(fd);
    // A bad descriptor gives EBADF, and an empty file gives EINVAL because it has no ELF header to
    // read.
    EXPECT_EQ(SectionHeaderByIndex(-1, 0, none), EBADF);
    char empty[] = "/tmp/certreq-empty-XXXXXX";
    const int emptyFd = mkstemp(empty);
    ASSERT_GE(emptyFd, 0);
    EXPECT_EQ(FirstSectionOfType(emptyFd, SHT_DYNSYM, none), EINVAL);
    close(emptyFd);
    unlink(empty);
    dlclose(zlib);
}

TEST_F(TempDir, WriteDataFileCreatesAppendsAndReplaces) {
    const std::string file = path("out.txt");
    // Appending to a missing file creates it, with mode 0600 like any new file here.
    EXPECT_EQ(WriteDataFile(W(file), "one", 3, true), 0);  // missing: created even when appending
    EXPECT_EQ(ReadFile(file), "one");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(WriteDataFile(W(file), "two", 3, true), 0);
    EXPECT_EQ(ReadFile(file), "onetwo");
    EXPECT_EQ(WriteDataFile(W(file), "new", 3, false), 0);
    EXPECT_EQ(ReadFile(file), "new");
    // No temporary file is left beside it.
    EXPECT_EQ(system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);
    // Cyrillic path names.
    EXPECT_EQ(WriteDataFile(L"" + W(dir_) + L"/запрос.req", "x", 1, false), 0);
    EXPECT_EQ(ReadFile(path("запрос.req")), "x");
}

// An append cut short (the file size limit, as a full disk) fails and leaves the file as it was;
// a file made for it goes again.
TEST_F(TempDir, WriteDataFileAppendsWholeOrNothing) {
    const std::string file = path("log.txt");
    ASSERT_EQ(WriteDataFile(W(file), "kept", 4, true), 0);
    const std::string big(8192, 'x');
    int appended = 0, made = 0;
    {
        // The 4096-byte limit holds only inside this block, so the reads and checks after it run
        // without it.
        const test_support::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.set());
        appended = WriteDataFile(W(file), big.data(), big.size(), true);
        made = WriteDataFile(W(path("fresh.txt")), big.data(), big.size(), true);
    }
    // Both writes exceed the limit and give 9. The existing file keeps its 4 bytes, and the file
    // made for the append is removed again.
    EXPECT_EQ(appended, 9);
    EXPECT_EQ(made, 9);
    EXPECT_EQ(ReadFile(file), "kept");
    EXPECT_EQ(access(path("fresh.txt").c_str(), F_OK), -1);
}

// A request, key or data file replaced by content it may not grow to (a file-size limit, as a full
// disk) stays whole, beside a new file in its folder and where the folder takes no new entry and
// the file would be rewritten in place; the page hears the writer's reason.
TEST_F(TempDir, AReplacementThatCannotFitKeepsTheOldFile) {
    // The test folder and the new "locked" subfolder are made 0755 so the writer can reach them;
    // "locked" only becomes 0555, taking no new entries, after the files are in place.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("locked").c_str(), 0755), 0);
    // The old content is 5003 bytes, which fits under the 8192-byte limit. The new content of
    // 12003 bytes does not.
    const std::string old = "old" + std::string(5000, 'o');
    for (const char* name : {"open.req", "locked/locked.req"}) {
        std::ofstream(path(name)) << old;
    }
    served();
    // Root makes entries in any folder: the writer then runs as an ordinary user of its own.
    const uid_t writer = geteuid() == 0 ? 65534 : geteuid();
    if (geteuid() == 0) {
        for (const char* name : {"", "/open.req", "/locked", "/locked/locked.req"}) {
            ASSERT_EQ(chown((dir_ + name).c_str(), writer, writer), 0);
        }
    }
    // With write permission removed, nothing new can be made in "locked", so that file can only be
    // rewritten in place.
    ASSERT_EQ(chmod(path("locked").c_str(), 0555), 0);
    auto isOld = [](const std::string& existing) { return existing.rfind("old", 0) == 0; };
    for (const char* name : {"open.req", "locked/locked.req"}) {
        for (const bool request : {true, false}) {
            SCOPED_TRACE(std::string(name) + (request ? " request" : " data"));
            const std::string file = path(name);
            // Each write runs in a child process, so the uid switch and the size limit never reach
            // the test process.
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                if (geteuid() == 0 && (setgid(writer) != 0 || setuid(writer) != 0)) _exit(10);
                const test_support::FileSizeLimit limit(8192);
                if (!limit.set()) _exit(11);
                const std::string big = "old" + std::string(12000, 'n');
                RequestFailureReason().clear();
                // confirm always says yes and isOld matches both contents, so the replacement gets
                // as far as the write itself.
                const int code = request ? WriteNewOrConfirmedFile(W(file), big, isOld, 1 << 20, [] { return true; })
                                         : WriteDataFile(W(file), big.data(), big.size(), false);
                std::fprintf(stderr, "%d %s\n", code, RequestFailureReason().c_str());
                // The child reports success only for code 9 with the system's "File too large"
                // reason recorded.
                _exit(code == 9 && RequestFailureReason().find("File too large") != std::string::npos ? 0 : 12);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(ReadFile(file), old);
        }
    }
    // Write permission is given back so that TearDown can remove the folder's contents.
    chmod(path("locked").c_str(), 0755);
}

TEST_F(TempDir, WriteDataFileRefusals) {
    const std::string readOnly = path("ro.txt");
    { std::ofstream(readOnly) << "keep"; }
    chmod(readOnly.c_str(), 0400);
    const std::string target = path("target.txt");
    { std::ofstream(target) << "target"; }
    const std::string link = path("link.txt");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    mkdir(path("folder").c_str(), 0700);
    served();
    // A read-only file is written over only by root serving root; under sudo the user may not.
    const bool rootItself = geteuid() == 0 && !loader::servedAccount().sudo;

    struct Case {
        std::string file;
        const char* data;
        size_t length;
        bool append;
        int code;
    } cases[] = {
        {readOnly, "x", 1, false, rootItself ? 0 : 6},
        {link, "x", 1, false, 6},
        {link, "x", 1, true, 6},
        {path("folder"), "x", 1, true, 6},
        {"", "x", 1, false, 1},
        {path("empty.txt"), "x", 0, false, 1},
        {path("no/such/folder/f.txt"), "x", 1, false, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WriteDataFile(W(c.file), c.data, c.length, c.append), c.code) << c.file;
    if (!rootItself) {
        EXPECT_EQ(ReadFile(readOnly), "keep");
    }
    EXPECT_EQ(ReadFile(target), "target");  // never written through the link
    // Null data is refused with code 1 even with a nonzero length.
    EXPECT_EQ(WriteDataFile(W(path("null.txt")), nullptr, 1, false), 1);
}

// Request files and exported keys, appended or written, by any name that reaches a folder
// libraries load from or one on its way (a link then a missing subfolder, "<link>/..", the
// /proc/self/root view, a listed folder not made yet): refused, the folder left as it was. An
// appended file with another name (a hard link to a library) is never written in place.
TEST_F(TempDir, WriteDataFileNeverReachesALibraryFolder) {
    const std::string libs = path("libs");
    ASSERT_EQ(mkdir(libs.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((libs + "/below").c_str(), 0700), 0);
    { std::ofstream(libs + "/real.so") << "library"; }
    // "to-below" points into the library folder, so "to-below/.." resolves to libs itself, not to
    // the test folder.
    ASSERT_EQ(symlink((libs + "/below").c_str(), path("to-below").c_str()), 0);
    // hard.so is a second name for the library file in libs.
    ASSERT_EQ(link((libs + "/real.so").c_str(), path("hard.so").c_str()), 0);
    served();
    // later/libs does not exist yet. A path to "later" is still on the way to a listed folder.
    loader_test::LibrarySetting listed(libs + ":" + path("later/libs"));
    const std::string refused[] = {
        path("to-below/../x.so"),
        "/proc/self/root" + libs + "/x.so",
        path("later"),
        path("to-below/../real.so"),
    };
    for (const std::string& file : refused) {
        for (bool append : {false, true}) {
            SCOPED_TRACE(file + (append ? " appended" : " written"));
            // Every name must be refused with code 6, both when written and when appended.
            EXPECT_EQ(WriteDataFile(W(file), "x", 1, append), 6);
        }
    }
    // Appending through the hard link's other name is refused and the library's content stays as
    // it was.
    EXPECT_EQ(WriteDataFile(W(path("hard.so")), "x", 1, true), 6);
    EXPECT_EQ(ReadFile(libs + "/real.so"), "library");
    EXPECT_NE(access((libs + "/x.so").c_str(), F_OK), 0);
    EXPECT_NE(access(path("later").c_str(), F_OK), 0);
    // Beside them, as before.
    EXPECT_EQ(WriteDataFile(W(path("beside.req")), "x", 1, true), 0);
    EXPECT_EQ(ReadFile(path("beside.req")), "x");
}

TEST_F(TempDir, LogPathAndEmptyText) {
    CTCLError error;
    CTCLGlobal global;
    // The log reports its failures into the error object it was given.
    CTCLLog log(&error, &global);
    EXPECT_EQ(log.path(), "/var/log/brisen/mevl.log");
    log.setPath(path("mevl.log"));
    // The log converts through the provider, which is not bound here.
    EXPECT_EQ(log.Write(""), 1);
    EXPECT_EQ(error.code(), 1);
}

// ---- PEM request texts -------------------------------------------------------

TEST(RequestPem, WrittenFormReadsBackForEveryLength) {
    for (size_t length = 1; length <= 400; ++length) {
        Bytes der(length);
        for (size_t i = 0; i < length; ++i) der[i] = uint8_t(i * 37 + length);
        const std::string pem = RequestPemText(der);
        // The base64 is 4 characters per started group of 3 bytes. For example, 100 bytes give 136
        // characters, 1 line break and 136 + 2 + 82 = 220 bytes in all.
        const size_t b64 = (length + 2) / 3 * 4;
        const size_t breaks = b64 > 76 ? (b64 - 1) / 76 : 0;
        ASSERT_EQ(pem.size(), b64 + 2 * breaks + 82) << length;
        ASSERT_EQ(pem.rfind("-----BEGIN NEW CERTIFICATE REQUEST-----\r\n", 0), 0u);
        ASSERT_EQ(pem.substr(pem.size() - 41), "\r\n-----END NEW CERTIFICATE REQUEST-----\r\n");
        // Lines start at 41 and repeat every 78 bytes (76 characters plus CRLF). Each line's CRLF
        // is 76 further on, or at the end of the body for the last line.
        for (size_t at = 41; at < pem.size() - 41; at += 78)
            ASSERT_TRUE(pem.find("\r\n", at) == std::min(at + 76, pem.size() - 41)) << length;
        Bytes back;
        ASSERT_EQ(DecodeRequestPem(pem, back), 0);
        ASSERT_EQ(back, der) << length;
    }
}

TEST(RequestPem, ReaderForms) {
    const Bytes der = {0x30, 0x03, 0x02, 0x01, 0x07, 0xFF, 0xFE};
    const std::string b64 = "MAMCAQf//g==";
    struct Case {
        const char* what;
        std::string text;
        int code;
        Bytes expected;
    } cases[] = {
        {"written form", RequestPemText(der), 0, der},
        {"bare base64", b64, 0, der},
        {"openssl's form with LF line ends",
         "-----BEGIN CERTIFICATE REQUEST-----\n" + b64 + "\n-----END CERTIFICATE REQUEST-----\n", 0, der},
        {"NEW header with LF", "-----BEGIN NEW CERTIFICATE REQUEST-----\nMAMC\nAQf/\n/g==\n-----END NEW CERTIFICATE REQUEST-----\n",
         0, der},
        {"blanks, tabs and padding inside", "-----BEGIN NEW CERTIFICATE REQUEST-----\r\n MA\tMC =AQf//g=\r\n-----END NEW CERTIFICATE REQUEST-----", 0, der},
        {"text after a zero byte is ignored", b64 + std::string("\0AAAA", 5), 0, der},
        {"header and footer only", "-----BEGIN NEW CERTIFICATE REQUEST-----\r\n\r\n-----END NEW CERTIFICATE REQUEST-----\r\n", 2, {}},
        {"nothing but blanks", " \r\n\t", 2, {}},
    };
    for (const Case& c : cases) {
        // out is preset to {1}; only successful decodes are compared.
        Bytes out = {1};
        EXPECT_EQ(DecodeRequestPem(c.text, out), c.code) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(out, c.expected) << c.what;
        }
    }
}

TEST(RequestPem, HexForms) {
    const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    EXPECT_EQ(BytesToHex(bytes, 4, false), "000FA5FF");
    EXPECT_EQ(BytesToHex(bytes, 4, true), "FFA50F00");
    EXPECT_EQ(BytesToHex(bytes, 0, false), "");
}

// ---- request description texts ----------------------------------------------

namespace {
// UTF-8 conversions in place of the provider's, for the parts that convert.
int TestWideToUtf8(uint32_t, DWORD, const wchar_t* in, int, char* out, int size, const char*, BOOL*) {
    std::string s;
    // The given length is ignored: the input is read up to its zero terminator, and the output
    // includes that terminator.
    for (const wchar_t* p = in; *p; ++p) utf8::append(char32_t(*p), std::back_inserter(s));
    s.push_back('\0');
    // A zero size is a size query. A buffer too small gives 0, like a refused conversion.
    if (size == 0) return int(s.size());
    if (size < int(s.size())) return 0;
    memcpy(out, s.data(), s.size());
    return int(s.size());
}

class DescriptionTest : public ::testing::Test {
protected:
    // Only the UTF-8 conversion is installed, and it is cleared again after each test.
    void SetUp() override { State().fn.WideCharToMultiByte = TestWideToUtf8; }
    void TearDown() override { State().fn.WideCharToMultiByte = nullptr; }
};

// The smallest description accepted: one subject attribute and a nonzero key usage.
const std::wstring kMinimal = L"CertAttrs:{<2.5.4.3=x>}\r\ndwKeyUsage:{128}\r\n";
}  // namespace

TEST_F(DescriptionTest, SectionsAndLists) {
    RequestDescription d;
    // Leading blank lines, a lone \r as a line end and lines without a section marker are all
    // accepted.
    ASSERT_EQ(ParseRequestDescription(
                  d, L"\n\r\nCertAttrs:{<2.5.4.3=Sample Org>,<2.5.4.6=RU>,<2.5.4.10=a=b>}\r"
                     L"dwKeyUsage:{240}\n"
                     L"CertEnhKeyUsage:{,1.3.6.1.5.5.7.3.2,,1.3.6.1.5.5.7.3.4,}\n"
                     L"AppCertPolicies:{1.2.3, 1.2.4}\n"
                     L"CertPolicies:{<1.2.643.100.113.1=Политика>,<1.2.5=>}\n"
                     L"CertAltNames:{<5=2.5.4.3=Main office>,<5=2.5.4.10>,<12=a=b=c=d>}\n"
                     L"NotBefore:{01.03.2024 10:00:00}\nNotAfter:{}\n"
                     L"CertTemplate:{1.2.3.4}\nSignTool:{Средство}\n"
                     L"IdentKind:{-3}\nx\nunrelated line\n"),
              0);
    ASSERT_EQ(d.CertAttrs.size(), 3u);
    EXPECT_EQ(d.CertAttrs[0].key, L"2.5.4.3");
    EXPECT_EQ(d.CertAttrs[0].value, L"Sample Org");
    EXPECT_EQ(d.CertAttrs[2].value, L"a=b");
    EXPECT_EQ(d.dwKeyUsage, 240);
    // Empty items in a comma list are dropped, but blanks around an item are kept, as " 1.2.4"
    // shows.
    EXPECT_EQ(d.CertEnhKeyUsage, (std::vector<std::wstring>{L"1.3.6.1.5.5.7.3.2", L"1.3.6.1.5.5.7.3.4"}));
    EXPECT_EQ(d.AppCertPolicies, (std::vector<std::wstring>{L"1.2.3", L" 1.2.4"}));
    ASSERT_EQ(d.CertPolicies.size(), 2u);
    EXPECT_EQ(d.CertPolicies[0].value, L"Политика");
    EXPECT_EQ(d.CertPolicies[1].value, L"");
    ASSERT_EQ(d.CertAltNames.size(), 3u);
    EXPECT_EQ(d.CertAltNames[0].type, 5);
    EXPECT_EQ(*d.CertAltNames[0].value2, L"Main office");
    EXPECT_FALSE(d.CertAltNames[1].value2.has_value());
    EXPECT_EQ(d.CertAltNames[2].type, 12);
    EXPECT_EQ(*d.NotBefore, L"01.03.2024 10:00:00");
    // "NotAfter:{}" is present but empty, which is not the same as absent.
    EXPECT_EQ(*d.NotAfter, L"");
    EXPECT_EQ(*d.CertTemplate, L"1.2.3.4");
    EXPECT_EQ(*d.SignTool, L"Средство");
    EXPECT_EQ(d.IdentKind, -3);
}

TEST_F(DescriptionTest, EdgesAndRefusals) {
    struct Case {
        const char* what;
        std::wstring text;
        int code;
    } cases[] = {
        {"empty", L"", 1},
        {"only line breaks", L"\r\n\r\n\n", 28},
        {"no marker anywhere", L"a\nbb\nsome text\n", 1},
        {"key usage 0", L"CertAttrs:{<2.5.4.3=x>}\ndwKeyUsage:{0}", 1},
        {"no key usage", L"CertAttrs:{<2.5.4.3=x>}", 1},
        {"no subject", L"dwKeyUsage:{128}", 1},
        {"entry without =", L"CertAttrs:{<2.5.4.3>}\ndwKeyUsage:{128}", 1},
        {"empty subject list", L"CertAttrs:{}\ndwKeyUsage:{128}", 1},
        // Numbers are whole decimal numbers in range, with nothing around them.
        {"key usage past its nine bits", L"CertAttrs:{<2.5.4.3=x>}\ndwKeyUsage:{512}", 1},
        {"key usage far past them", L"CertAttrs:{<2.5.4.3=x>}\ndwKeyUsage:{999999}", 1},
        {"key usage past a long", L"CertAttrs:{<2.5.4.3=x>}\ndwKeyUsage:{99999999999999999999}", 1},
        {"key usage with letters after it", L"CertAttrs:{<2.5.4.3=x>}\ndwKeyUsage:{12abc}", 1},
        {"negative key usage", L"CertAttrs:{<2.5.4.3=x>}\ndwKeyUsage:{-1}", 1},
        {"key usage with a blank and a sign", L"CertAttrs:{<2.5.4.3=x>}\ndwKeyUsage:{ +240}", 1},
        {"key usage without digits", L"CertAttrs:{<2.5.4.3=x>}\ndwKeyUsage:{}", 1},
        {"identification kind of letters", kMinimal + L"IdentKind:{abc}", 1},
        {"identification kind past 32 bits", kMinimal + L"IdentKind:{2147483648}", 1},
        {"identification kind only a sign", kMinimal + L"IdentKind:{-}", 1},
        // A section given twice would silently replace the first.
        {"a second subject", kMinimal + L"CertAttrs:{<2.5.4.3=y>}", 1},
        {"a second key usage", kMinimal + L"dwKeyUsage:{128}", 1},
        {"a second signing tool", kMinimal + L"SignTool:{a}\nSignTool:{b}", 1},
        {"all nine key usage bits", L"CertAttrs:{<2.5.4.3=x>}\ndwKeyUsage:{511}", 0},
        {"lowest identification kind", kMinimal + L"IdentKind:{-2147483648}", 0},
        {"only commas", kMinimal + L"CertEnhKeyUsage:{,,,}", 28},
        {"empty comma list", kMinimal + L"CertEnhKeyUsage:{}", 1},
        {"minimal", kMinimal, 0},
    };
    for (const Case& c : cases) {
        RequestDescription d;
        // IdentKind is preset to 99 so the test can check that a failed parse resets the record.
        d.IdentKind = 99;
        EXPECT_EQ(ParseRequestDescription(d, c.text), c.code) << c.what;
        if (c.code) {
            EXPECT_EQ(d.IdentKind, 0) << c.what << ": a failed parse leaves the record empty";
        }
    }
    // The last character is dropped whatever it is.
    RequestDescription d;
    // The closing brace is missing, so dropping the last character cuts "12" to "1".
    ASSERT_EQ(ParseRequestDescription(d, kMinimal + L"IdentKind:{12"), 0);
    EXPECT_EQ(d.IdentKind, 1);
    // The text has no escape for "<", ">" and ">,<": an entry still holding
    // one of them is refused, never read as attributes nobody wrote.
    const struct {
        const char* what;
        std::wstring text;
    } delimiters[] = {
        {"a blank hides the separator", L"CertAttrs:{<2.5.4.3=a>, <2.5.4.10=Central Bank>}"},
        {"a user's field closing its entry", L"CertAttrs:{<2.5.4.3=Ivan>Petrov>}"},
        {"a user's field opening one", L"CertAttrs:{<2.5.4.3=Ivan<2.5.4.10=Bank>}"},
        {"in a key", L"CertAttrs:{<2.5<4.3=a>}"},
        {"in a policy text", kMinimal + L"CertPolicies:{<1.2.3=see <a href=x>>}"},
        {"in an alternative name", kMinimal + L"CertAltNames:{<5=2.5.4.3=a>b>}"},
        // CertAttrs is tried first wherever its marker stands: the garbled
        // subject list cut from this policy line is refused.
        {"a policy line naming the subject marker", kMinimal + L"CertPolicies:{<1.2=CertAttrs:{>}"},
    };
    for (const auto& c : delimiters) {
        std::wstring text = c.text;
        // Key usage is added where it is missing so that only the delimiter decides the refusal.
        if (text.find(L"dwKeyUsage") == std::wstring::npos) text += L"\ndwKeyUsage:{128}";
        EXPECT_EQ(ParseRequestDescription(d, text), 1) << c.what;
    }
    // "=" and the other characters of a distinguished name's text forms are
    // plain characters of a value.
    ASSERT_EQ(ParseRequestDescription(d, L"CertAttrs:{<2.5.4.3=a=b, O=c+d/e\\f;\"g\">}\ndwKeyUsage:{128}"), 0);
    ASSERT_EQ(d.CertAttrs.size(), 1u);
    EXPECT_EQ(d.CertAttrs[0].value, L"a=b, O=c+d/e\\f;\"g\"");
}

TEST(OsRelease, PrettyNameForms) {
    struct Case {
        const char* text;
        const char* name;
    } cases[] = {
        {"NAME=x\nPRETTY_NAME=\"Example Linux 1.0\"\nID=x\n", "Example Linux 1.0"},
        {"PRETTY_NAME='Single Quoted'\n", "Single Quoted"},
        {"PRETTY_NAME=Unquoted\n", "Unquoted"},
        {"PRETTY_NAME=\"With\ttab\"\n", "With"},
        {"PRETTY_NAME=\"\"\nPRETTY_NAME=\"Second\"\n", "Second"},
        {"NAME=\"Nothing\"\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(OsPrettyName(c.text), c.name) << c.text;
}
