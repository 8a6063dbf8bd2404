/*
 * Checks the compiled-in text tables of CStringsHolder and how it picks and serves a language.
 * Helpers find a table by language code, an id's index, and the printf-style conversions of a
 * text. The first test walks every table against the English one, comparing conversions, the
 * leading " - " mark, the certificate file filter and how many entries equal English. Later tests
 * check which table a name selects, lookups through the narrow, wide and UTF-8 getters, the
 * exception and debug-log line for an unknown id, and that instance() throws before any init.
 */
#include "core/debug_log.h"
#include "core/exception.h"
#include "core/strings.h"
#include "core/strings_holder.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using core::CStringsHolder;

// Linear search over the language codes; gives nullptr for a code with no table, so callers index
// the result only for codes known to be in the list.
const char* const* tableOf(const std::string& code) {
    for (int i = 0; i < CStringsHolder::languageCount(); ++i)
        if (code == CStringsHolder::languageCode(i)) return CStringsHolder::languageTexts(i);
    return nullptr;
}

// An id's position in ids() is also its position in every language table; -1 means the id is
// absent.
int indexOfId(const char* id) {
    for (int i = 0; i < CStringsHolder::kTextCount; ++i)
        if (std::string(CStringsHolder::ids()[i]) == id) return i;
    return -1;
}

// The conversions of a text, in order ("%s", "%d", and anything else a '%' starts).
std::vector<std::string> placeholders(const std::string& text) {
    // Matches a '%', then flags, width, optional precision and length modifiers, then any one
    // character as the conversion. So "%%" counts as one match, while a lone '%' at the end of the
    // text yields nothing. It is static so the pattern is compiled once.
    static const std::regex conversion("%[-+ #0]*[0-9*]*(\\.[0-9*]*)?[hlLI]*.");
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), conversion), end; it != end; ++it) out.push_back(it->str());
    return out;
}

TEST(LocalizedTexts, EveryTableIsCompleteAndKeepsTheEnglishPlaceholders) {
    // The count and the order list below fix the table order together, so a language added or
    // moved changes both.
    ASSERT_EQ(CStringsHolder::languageCount(), 23);
    const std::vector<std::string> order = {"ru", "en", "ar", "az", "bg", "de", "el", "es", "fr", "hu", "hy", "it",
                                            "ka", "kk", "lt", "lv", "pl", "ro", "tk", "tr", "uk", "vi", "zh"};
    const char* const* english = tableOf("en");
    ASSERT_NE(english, nullptr);
    std::set<std::string> runAppTexts;
    for (int l = 0; l < CStringsHolder::languageCount(); ++l) {
        const std::string code = CStringsHolder::languageCode(l);
        SCOPED_TRACE(code);
        EXPECT_EQ(code, order[l]);
        const char* const* texts = CStringsHolder::languageTexts(l);
        // Counts entries identical to English in this table; more than four in a non-English table
        // fails below.
        int sameAsEnglish = 0;
        for (int i = 0; i < CStringsHolder::kTextCount; ++i) {
            ASSERT_NE(texts[i], nullptr) << "table shorter than the id list";
            const std::string id = CStringsHolder::ids()[i];
            const std::string text = texts[i];
            SCOPED_TRACE(id);
            EXPECT_FALSE(text.empty());
            // An entry equal to its own id would mean the id was left in as its text.
            EXPECT_NE(text, id);
            EXPECT_FALSE(core::toUtf8(text).empty()) << "not UTF-8";
            // Each translation must keep the same conversions in the same order, so a format()
            // call built for the English text fits every language.
            EXPECT_EQ(placeholders(text), placeholders(english[i]));
            // A text starts with " - " exactly when its English counterpart does.
            EXPECT_EQ(text.rfind(" - ", 0) == 0, std::string(english[i]).rfind(" - ", 0) == 0) << text;
            if (text == english[i]) ++sameAsEnglish;
        }
        if (code != "en") {
            EXPECT_LE(sameAsEnglish, 4) << "table looks untranslated";  // "No", "File", "Password:" may coincide
        }
        // One text per language goes into a set; two identical tables would leave fewer than 23
        // entries at the end.
        runAppTexts.insert(texts[indexOfId("IDS_FSE_RUNAPP")]);

        // The file-type filter keeps its description|pattern|description|pattern shape.
        std::string filter = texts[indexOfId("IDS_FSE_UI_CERT_MASK_CHOOSE")];
        std::vector<std::string> parts;
        int pos = 0;
        std::string part;
        while (pos != -1) parts.push_back(core::nextToken(part, filter, '|', pos));
        parts.pop_back();
        ASSERT_EQ(parts.size(), 4u) << filter;
        EXPECT_EQ(parts[1], "*.pfx");
        EXPECT_EQ(parts[3], "*.cer");
        // Each description must itself contain the pattern that follows it.
        EXPECT_NE(parts[0].find("*.pfx"), std::string::npos);
        EXPECT_NE(parts[2].find("*.cer"), std::string::npos);
    }
    EXPECT_EQ(runAppTexts.size(), 23u);  // no language is a copy of another
}

// The cases expect the language from the text after the last '/', read case-insensitively up to an
// '_' and matched whole against the codes. A trailing '/', an unknown code, a three-letter code or
// an empty name falls back to English.
TEST(LocalizedTexts, LanguageChoice) {
    const struct {
        const char* name;
        const char* language;
    } cases[] = {
        {"https://srv.example/base/de", "de"},
        {"https://srv.example/base/pt_BR", "en"},
        {"https://srv.example/base/ZH_cn", "zh"},
        {"https://srv.example/base/ru_RU", "ru"},
        {"https://srv.example/base", "en"},
        {"https://srv.example/kk/", "en"},
        {"de", "de"},
        {"RU", "ru"},
        {"Uk", "uk"},
        {"rus", "en"},
        {"xx_de", "en"},
        {"fr_XX", "fr"},
        {"b_fr", "en"},
        {"", "en"},
        {"/hy", "hy"},
        {"a/b/vi", "vi"},
    };
    const int runApp = indexOfId("IDS_FSE_RUNAPP");
    for (const auto& c : cases) {
        auto holder = CStringsHolder::init(c.name);
        // init is expected to hand back the same object that instance() returns afterwards.
        EXPECT_EQ(holder, CStringsHolder::instance());
        std::string text;
        holder->getString("IDS_FSE_RUNAPP", text);
        // IDS_FSE_RUNAPP serves as the probe because the first test shows it differs in every
        // language.
        EXPECT_EQ(text, tableOf(c.language)[runApp]) << c.name;
    }
}

TEST(LocalizedTexts, LookupsAndFormatting) {
    auto held = CStringsHolder::init("https://srv/app/en");
    std::string text;
    held->getString("IDS_FSE_CAN_UPLOAD_SINGLE", text);
    EXPECT_EQ(text, "Send file %s to server?");
    // format fills the looked-up text's conversions in order, so the single "%s" takes the path.
    EXPECT_EQ(held->format("IDS_FSE_CAN_UPLOAD_SINGLE", "/tmp/a.txt"), "Send file /tmp/a.txt to server?");
    // An int and a string fill two conversions; the newline before the second value comes from the
    // text itself.
    EXPECT_EQ(held->format("IDS_FSE_CAN_DOWNLOAD", 3, "a\nb"), "Get files from server (3)?\na\nb");
    EXPECT_EQ(held->format("IDS_FSE_COPYFILE", "x", "y"), "Copy file x to y?");
    std::wstring wide;
    held->getWide(L"IDS_FERROR_FAILURE", wide);
    // The trailing space belongs to the English text.
    EXPECT_EQ(wide, L"File operation error ");

    // Switching languages leaves an instance someone still holds usable.
    auto german = CStringsHolder::init("de");
    held->getString("IDS_DLGRETCODE_NO", text);
    EXPECT_EQ(text, "No");
    CStringsHolder::instance()->getString("IDS_DLGRETCODE_NO", text);
    EXPECT_EQ(text, "Nein");
    std::string utf8;
    // The UTF-8 getter is compared byte for byte, independent of the locale.
    CStringsHolder::init("ru")->getUtf8(L"IDS_DLGRETCODE_YES", utf8);
    EXPECT_EQ(utf8, "\xd0\x94\xd0\xb0");
    // loadLanguage switches an existing instance in place. It accepts "EN", but unlike init it
    // refuses "ru_RU", and the failed call leaves English loaded.
    EXPECT_TRUE(german->loadLanguage("EN"));
    EXPECT_FALSE(german->loadLanguage("ru_RU"));
    german->getString("IDS_DLGRETCODE_NO", text);
    EXPECT_EQ(text, "No");
}

TEST(LocalizedTexts, BadIdsAreRejectedAndWideLookupsLogThem) {
    std::vector<std::string> logged;
    // The sink collects debug-log lines so the test can see which lookups write one.
    core::setDebugLogSink([&](const std::string& line) { logged.push_back(line); });
    auto holder = CStringsHolder::init("en");
    std::string text;
    try {
        holder->getString("IDS_NOPE", text);
        FAIL();
    } catch (const core::Exception& e) {
        EXPECT_EQ(e.message, L"Bad string ID: IDS_NOPE");
    }
    // The narrow lookup throws for a bad id without logging anything.
    EXPECT_TRUE(logged.empty());
    std::wstring wide;
    try {
        holder->getWide(L"IDS_\u0436", wide);
        FAIL();
    } catch (const core::Exception& e) {
        EXPECT_EQ(e.message, L"Bad string ID: IDS_\u0436");
    }
    // The wide lookup logs the requested id, converted to UTF-8, before it throws.
    EXPECT_EQ(logged, std::vector<std::string>{"Getting key:IDS_\xd0\xb6"});
    EXPECT_THROW(holder->format("IDS_ALSO_NOPE"), core::Exception);
    // Cleared so later tests do not write into logged after this test's vector is gone.
    core::setDebugLogSink(nullptr);
}

TEST(LocalizedTexts, NothingBeforeTheFirstInit) {
    // In the "threadsafe" style the child re-runs the test binary for this test alone, so it
    // starts with no holder initialised even though earlier tests here called init.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            try {
                CStringsHolder::instance();
            } catch (const core::Exception& e) {
                // The exit codes tell the outcomes apart: 0 for the expected message, 2 for
                // another message, 3 when nothing threw.
                std::exit(e.message == L"CStringHolder is not initialized yet" ? 0 : 2);
            }
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
