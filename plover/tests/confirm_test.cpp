/*
 * Checks how buildPrompt builds a confirmation dialog's title and question from a locale, a prompt
 * id and up to two names. It also covers how questionText turns a name into its shown form, and
 * how confirmOperation answers when no dialog can be shown. The expected texts are full sentences,
 * so they pin the translations, the locale matching rule and the order in which names fill
 * placeholders. The last test changes the global dialog availability and page-permission flag and
 * leaves permission off.
 */
#include <gtest/gtest.h>

#include "host/confirm.h"
#include "host/scriptable.h"
#include "util/text.h"

namespace plover {
namespace {

size_t placeholders(const std::u16string& s) {
    size_t n = 0;
    // The search resumes two units past each hit, so "%s%s" counts 2 and overlapping matches are
    // never counted twice.
    for (size_t at = s.find(u"%s"); at != std::u16string::npos; at = s.find(u"%s", at + 2)) ++n;
    return n;
}

// Each locale is a bare language code with no region.
const char* const kLocales[] = {"ru", "uk", "lv", "lt", "ka", "vi", "bg", "tr", "ro",
                                "en", "de", "pl", "kk", "az", "zh", "hu", "fr", "tk"};

TEST(PloverConfirm, EveryLanguageAsksEveryQuestionWithTheEnglishPlaceholders) {
    for (const char* locale : kLocales) {
        for (int id = 0; id < kPromptCount; ++id) {
            // For every id below kPromptCount, each locale needs a non-empty title and question
            // with as many %s slots as the English question, so a translation cannot drop or add a
            // name.
            PromptTexts english = buildPrompt(u"en", id, nullptr, nullptr);
            PromptTexts texts = buildPrompt(toU16(locale), id, nullptr, nullptr);
            EXPECT_FALSE(texts.question.empty()) << locale << " " << id;
            EXPECT_FALSE(texts.title.empty()) << locale;
            EXPECT_EQ(placeholders(texts.question), placeholders(english.question)) << locale << " " << id;
            // Only ids 0 to 16 must differ from English, because higher ids may fall back to the
            // English question, as ids 18 and 28 do below.
            if (id <= 16 && std::string(locale) != "en") {
                EXPECT_NE(texts.question, english.question) << locale << " " << id;
            }
        }
    }
}

TEST(PloverConfirm, LocaleNamesAreMatchedExactly) {
    struct Case {
        const char16_t* locale;
        const char* title;
    };
    // An underscore region suffix still matches de, ru, uk, zh and tk. A hyphen, upper case, a
    // codeset suffix, an empty locale, fr_BE and en_US_POSIX all get the English title.
    const Case cases[] = {
        {u"de_CH", "Tandril 8 Erweiterung für Arbeit mit Kryptographie"},
        {u"de-CH", "Tandril 8. Cryptography Extension"},
        {u"DE", "Tandril 8. Cryptography Extension"},
        {u"de_CH.UTF-8", "Tandril 8. Cryptography Extension"},
        {u"", "Tandril 8. Cryptography Extension"},
        {u"ru_RU", "Tandril 8 Расширение работы с криптографией"},
        {u"uk_UA", "Розширення роботи з криптографією"},
        {u"fr_BE", "Tandril 8. Cryptography Extension"},
        {u"en_US_POSIX", "Tandril 8. Cryptography Extension"},
        {u"zh_CN", "Tandril 8 扩展密码术工作"},
        {u"tk_TM", "Tandril 8 Kriptografiýa bilen işlemek giňelmesi"},
    };
    for (const auto& c : cases) EXPECT_EQ(toUtf8(buildPrompt(c.locale, 9, nullptr, nullptr).title), c.title);
    // The question follows the same matching rule as the title.
    EXPECT_EQ(toUtf8(buildPrompt(u"de_CH", 9, u"x", nullptr).question),
              "Möchten Sie Daten aus der Datei x zur Signaturprüfung lesen?");
    EXPECT_EQ(toUtf8(buildPrompt(u"de-CH", 9, u"x", nullptr).question),
              "Do you want to read data from the file x for signature verification?");
}

TEST(PloverConfirm, MissingTranslationsFallBackToEnglish) {
    // For id 18 the German title is translated but the question is English, so the title and the
    // question fall back separately.
    PromptTexts de = buildPrompt(u"de", 18, u"s.sig", nullptr);
    EXPECT_EQ(toUtf8(de.title), "Tandril 8 Erweiterung für Arbeit mit Kryptographie");
    EXPECT_EQ(toUtf8(de.question), "Improve the digital signature from file 's.sig'?");
    EXPECT_EQ(toUtf8(buildPrompt(u"pl", 28, u"a", u"b").question),
              "Read the signature file 'a' to extract data and write them to the file 'b'?");
}

TEST(PloverConfirm, FilesReplaceThePlaceholdersInOrder) {
    // Names fill the %s slots left to right. With no first name both slots stay as literal %s,
    // because the second name is not moved into the first slot.
    EXPECT_EQ(toUtf8(buildPrompt(u"en", 11, u"a.txt", u"b.sig").question),
              "Do you want to read data from the files a.txt and b.sig for signature verification?");
    EXPECT_EQ(toUtf8(buildPrompt(u"en", 11, u"a.txt", nullptr).question),
              "Do you want to read data from the files a.txt and %s for signature verification?");
    EXPECT_EQ(toUtf8(buildPrompt(u"en", 11, nullptr, u"b.sig").question),
              "Do you want to read data from the files %s and %s for signature verification?");
    // Format-like sequences such as %d and %s inside a name are copied as text.
    EXPECT_EQ(toUtf8(buildPrompt(u"en", 13, u"100%d %s.cer", nullptr).question),
              "Do you want to read the certificate from file 100%d %s.cer?");
    // A placeholder inside the first name is part of the name, not a slot for the second file.
    EXPECT_EQ(toUtf8(buildPrompt(u"en", 11, u"%s.txt", u"b.sig").question),
              "Do you want to read data from the files %s.txt and b.sig for signature verification?");
    // An empty name still fills its slot, leaving the quotes with nothing between them.
    EXPECT_EQ(toUtf8(buildPrompt(u"ru", 13, u"", nullptr).question), "Прочитать сертификат из файла ''?");
    EXPECT_EQ(toUtf8(buildPrompt(u"ru", 1, u"f", nullptr).question),
              "Сформировать цифровую подпись для файла 'f' с использованием Вашего закрытого ключа?");
}

TEST(PloverConfirm, SignExSaysTheFileWillBeChanged) {
    EXPECT_EQ(toUtf8(buildPrompt(u"en", kPromptSignEx, u"/d/a.pdf", nullptr).question),
              "Generate a digital signature for the file /d/a.pdf using your private key? The signature will be "
              "written into this file, and the file will be changed.");
    EXPECT_EQ(toUtf8(buildPrompt(u"ru", kPromptSignEx, u"/d/a.pdf", nullptr).question),
              "Сформировать цифровую подпись для файла '/d/a.pdf' с использованием Вашего закрытого ключа? "
              "Подпись будет записана в этот файл, файл будет изменён.");
}

TEST(PloverConfirm, StoreChangesNameTheCertificateAndTheStore) {
    // Both store prompts take the certificate as the first name and the store as the second.
    const char16_t* cert = u"CN=Page Root (SHA-1 00AA)";
    EXPECT_EQ(toUtf8(buildPrompt(u"en", kPromptImportCertificate, cert, u"CurrentUser\\Root").question),
              "Do you want to add the certificate CN=Page Root (SHA-1 00AA) to the certificate store "
              "CurrentUser\\Root?");
    EXPECT_EQ(toUtf8(buildPrompt(u"en", kPromptDeleteCertificate, cert, u"CurrentUser\\My").question),
              "Do you want to delete the certificate CN=Page Root (SHA-1 00AA) from the certificate store "
              "CurrentUser\\My?");
    EXPECT_EQ(toUtf8(buildPrompt(u"ru", kPromptImportCertificate, cert, u"CurrentUser\\Root").question),
              "Добавить сертификат CN=Page Root (SHA-1 00AA) в хранилище сертификатов CurrentUser\\Root?");
}

TEST(PloverConfirm, ShownNamesAreCleanedAndShortenedInTheMiddle) {
    struct Case {
        std::u16string in;
        std::u16string out;
    };
    // head + ellipsis + tail + the 9 units of "/file.txt" add up to exactly kShownUnits, so only
    // the 5000 slashes between them are cut.
    const std::u16string head(kShownUnits / 3, u'a');
    const std::u16string tail(kShownUnits - kShownUnits / 3 - 1 - 9, u'b');
    const Case cases[] = {
        {u"/tmp/a.txt", u"/tmp/a.txt"},
        // Line breaks and direction marks could make a name read as another text.
        {u"/tmp/a\nYes.txt", u"/tmp/a\u27E8U+000A\u27E9Yes.txt"},
        {u"/tmp/\u202Etxt.exe", u"/tmp/\u27E8U+202E\u27E9txt.exe"},
        {u"x\u0085\u2028\u2066y\t", u"x\u27E8U+0085\u27E9\u27E8U+2028\u27E9\u27E8U+2066\u27E9y\u27E8U+0009\u27E9"},
        // A real U+FFFD is not taken for a marked character.
        {u"a\uFFFDb", u"a\u27E8U+FFFD\u27E9b"},
        {std::u16string(kShownUnits, u'c'), std::u16string(kShownUnits, u'c')},
        // Long: the start and the file's own name, kShownUnits units in all.
        {head + std::u16string(5000, u'/') + tail + u"/file.txt", head + u"\u2026" + tail + u"/file.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(questionText(c.in), c.out) << toUtf8(c.in);
    // A cut never splits a surrogate pair.
    std::u16string pairs;
    // 200 pairs make 400 units. The shown text must fit in kShownUnits, start with a high
    // surrogate and end with a low one.
    for (int i = 0; i < 200; ++i) pairs += u"\xD83D\xDE00";
    std::u16string shown = questionText(pairs);
    EXPECT_LE(shown.size(), kShownUnits);
    EXPECT_NO_THROW(toUtf8(shown));
    EXPECT_EQ(shown.front(), 0xD83D);
    EXPECT_EQ(shown.back(), 0xDE00);
    // The question holds the shown form.
    EXPECT_EQ(toUtf8(buildPrompt(u"en", kPromptSignBF, u"a\rb", nullptr).question),
              "Do you want to generate a digital signature for the file a\xE2\x9F\xA8U+000D\xE2\x9F\xA9" "b using your private "
              "key?");
}

TEST(PloverConfirm, PagePermissionSkipsTheQuestion) {
    // With no dialogs and permission set, the answer is true without converting the names. With
    // permission cleared it is false, yet prompt 1 with a lone low surrogate throws
    // text_conversion_error.
    setDialogsAvailable(false);
    g_permissionAskedByBrowser = true;
    EXPECT_TRUE(confirmOperation(2, u"a", u"b"));
    const char16_t bad[] = {0xDC00, 0};
    EXPECT_TRUE(confirmOperation(2, bad, nullptr));  // nothing is converted when nobody is asked
    g_permissionAskedByBrowser = false;
    EXPECT_FALSE(confirmOperation(2, u"a", u"b"));  // no display: the answer is No
    EXPECT_THROW(confirmOperation(1, bad, nullptr), text_conversion_error);
}

}  // namespace
}  // namespace plover
