// XML node wrappers, localisation tables, the property bag and the INI reader.
#include "player/ini_reader.h"
#include "player/shared/property_bag.h"
#include "player/shared/xml_nodes.h"
#include "player/translation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace player;
using namespace player::shared;

TEST(XmlNodes, NavigatesReadsAndWrites)
{
    XmlDocument doc;
    // The declaration and the comment are parsed and kept. firstChildElement passes over the
    // comment to reach a.
    ASSERT_TRUE(doc.setContent(std::string("<?xml version=\"1.0\"?><!-- c --><a x=\"1\" y=\"ж\"><b>one</b><c/><b>two</b></a>")));
    const XmlElement root = doc.firstChildElement();
    EXPECT_EQ(root.nodeName().toUtf8(), "a");
    EXPECT_EQ(root.attributeNames().size(), 2u);
    EXPECT_EQ(root.attribute(String("y")).toString().toUtf8(), "ж");
    // A missing attribute is empty text, not the default; the default is for an invalid element.
    EXPECT_EQ(root.attribute(String("z"), Variant(5)).type(), TypeStringText);
    EXPECT_EQ(root.attribute(String("z"), Variant(5)).toString().toUtf8(), "");
    EXPECT_EQ(XmlElement().attribute(String("z"), Variant(5)).toInt32(), 5);
    // A path is matched piece by piece from the root element, and the first matching child is
    // taken at each level, so a/b gives "one".
    EXPECT_EQ(doc.elementByPath(String("a/b")).text().toUtf8(), "one");
    EXPECT_EQ(doc.elementByPath(String("a/c")).nextSiblingElement().text().toUtf8(), "two");
    EXPECT_EQ(doc.elementByPath(String("/b")).text().toUtf8(), "one");   // an empty piece takes any
    EXPECT_FALSE(doc.elementByPath(String("a/x/b")).isValid());
    EXPECT_FALSE(doc.elementByPath(String("")).isValid());
    EXPECT_EQ(doc.elementByPath(String("a/b")).parentElement().nodeName().toUtf8(), "a");

    XmlElement added = doc.createElement(String("d"));
    added.setAttribute(String("n"), Variant(true));
    added.setAttribute(String("m"), Variant(3));
    added.setText(String("x<&>"));
    // root is const, so a non-const copy of the view does the append. The new child lands at the
    // end of a.
    XmlElement(root).appendChild(added);
    EXPECT_EQ(doc.toString().toUtf8(),
              "<?xml version=\"1.0\"?><!-- c --><a x=\"1\" y=\"ж\"><b>one</b><c/><b>two</b>"
              "<d n=\"true\" m=\"3\">x&lt;&amp;&gt;</d></a>");

    // A node of another document is refused, still answered with a view of it.
    XmlDocument other;
    XmlElement foreign = other.createElement(String("f"));
    EXPECT_TRUE(XmlElement(root).appendChild(foreign).isValid());
    // The foreign element was not added to the tree.
    EXPECT_FALSE(doc.elementByPath(String("a/f")).isValid());

    String error;
    EXPECT_FALSE(doc.setContent(std::string(), &error));
    // The error text carries the code pair 0,100 in brackets.
    EXPECT_NE(error.toUtf8().find("[0,100] xml format error"), std::string::npos);
    EXPECT_FALSE(doc.setContent(String("<a><b></a>"), &error));
    // A fresh document prints just a declaration with UTF-8 encoding.
    EXPECT_EQ(XmlDocument().toString().toUtf8(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

TEST(XmlNodes, StepsBackAndUpOverNodesOfEveryKind)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.setContent(std::string("<a><!--k--><b>one</b>text<c/><b>two</b></a>")));
    const XmlElement c = doc.elementByPath(String("a/c"));
    ASSERT_TRUE(c.isValid());
    // Steps taken until the view is invalid, and the kind of the views on the way.
    auto steps = [](XmlNode from, XmlNode (XmlNode::*step)() const, int* kind) {
        int n = 0;
        for (XmlNode at = (from.*step)(); at.isValid(); at = (at.*step)()) {
            ++n;
            *kind = at.kind();
        }
        return n;
    };
    struct Case {
        const char* what;
        XmlNode from;
        XmlNode (XmlNode::*step)() const;
        int count;
        int kind;
    };
    const Case cases[] = {
        {"siblings of any kind before c: text, b, comment", c, &XmlNode::previousSibling, 3, GenericNode},
        {"siblings after c: b", c, &XmlNode::nextSibling, 1, GenericNode},
        {"parents of c: a, the document", c, &XmlNode::parentNode, 2, GenericNode},
        {"the document has no parent", doc, &XmlNode::parentNode, 0, NullNode},
        {"an invalid view has no parent", XmlNode(), &XmlNode::parentNode, 0, NullNode},
        {"an invalid view has no sibling", XmlElement(), &XmlNode::previousSibling, 0, NullNode},
    };
    for (const Case& k : cases) {
        int kind = NullNode;
        EXPECT_EQ(steps(k.from, k.step, &kind), k.count) << k.what;
        EXPECT_EQ(kind, k.kind) << k.what;
    }
    // A view made from a node pointer is generic: it offers no child elements.
    EXPECT_FALSE(c.parentNode().firstChildElement().isValid());
    EXPECT_EQ(c.parentElement().firstChildElement().nodeName().toUtf8(), "b");

    // Element steps pass over the text and the comment.
    const XmlElement before = c.previousSiblingElement();
    EXPECT_EQ(before.text().toUtf8(), "one");
    EXPECT_EQ(before.kind(), ElementNode);
    EXPECT_FALSE(before.previousSiblingElement().isValid());
    // An invalid view reached by an element step still reports ElementNode as its kind.
    EXPECT_EQ(before.previousSiblingElement().kind(), ElementNode);
    EXPECT_EQ(doc.elementByPath(String("a/c")).nextSiblingElement().previousSiblingElement().nodeName().toUtf8(), "c");

    const Variant name = c.nodeNameVariant();
    EXPECT_EQ(name.type(), TypeNarrowText);
    EXPECT_EQ(name.toString().toUtf8(), "c");
    // An invalid element gives an invalid Variant for its name, not empty text.
    EXPECT_FALSE(XmlElement().nodeNameVariant().isValid());
}

TEST(XmlNodes, ViewsKeepTheirDocumentAlive)
{
    XmlElement kept;
    {
        XmlDocument doc;
        ASSERT_TRUE(doc.setContent(std::string("<r><s>text</s></r>")));
        // The copy is destroyed with doc at the end of the block, so only the kept view can hold
        // the document.
        XmlDocument copy = doc;
        kept = doc.elementByPath(String("r/s"));
    }
    // Under AddressSanitizer a freed document would show here.
    EXPECT_EQ(kept.text().toUtf8(), "text");
    EXPECT_EQ(kept.parentElement().nodeName().toUtf8(), "r");
}

TEST(Translation, LoadsLocalesAndStrings)
{
    Translation t;
    EXPECT_TRUE(t.isEmpty());
    const char* document =
        "<Settings><Locales>"
        "<Locale id=\"en_US\"><String id=\"hello\">Hello</String><String id=\"bye\">Bye</String></Locale>"
        "<Locale id=\"ru_RU\"><String id=\"hello\">Привет</String><String id=\"hello\">Здравствуйте</String></Locale>"
        "<Locale id=\"de\"><String id=\"hello\">Hallo</String><Other id=\"x\">any tag</Other></Locale>"
        "<Locale id=\"usru\"><String id=\"both\">ru wins</String></Locale>"
        "</Locales></Settings>";
    // Table 0 is en_US, table 1 is ru_RU, and other locales go to kOtherTranslationId. The tag of
    // a string entry is not checked, only its id.
    EXPECT_FALSE(t.load(String(document)).isError());
    EXPECT_EQ(t.text(String("hello"), String(), 0).toUtf8(), "Hello");
    EXPECT_EQ(t.text(String("hello"), String(), 1).toUtf8(), "Здравствуйте");   // the later wins
    EXPECT_EQ(t.text(String("hello"), String(), kOtherTranslationId).toUtf8(), "Hallo");
    EXPECT_EQ(t.text(String("x"), String(), kOtherTranslationId).toUtf8(), "any tag");
    // The id "usru" lands in table 1, as this lookup shows.
    EXPECT_EQ(t.text(String("both"), String(), 1).toUtf8(), "ru wins");
    EXPECT_EQ(t.text(String("missing"), String("fallback"), 0).toUtf8(), "fallback");
    // hello and bye are the two keys of table 0.
    EXPECT_EQ(t.keys(0).size(), 2u);
    EXPECT_TRUE(t.keys(7).empty());
    EXPECT_EQ(t.text(String("k"), String("d"), 7).toUtf8(), "d");
    EXPECT_TRUE(t.keys(7).empty());   // an empty table now exists

    // A root without Locales, unclosed markup and empty text each give code 100.
    for (const char* bad : {"<Settings/>", "<a>", ""}) {
        const Error e = t.load(String(bad));
        EXPECT_EQ(e.code(), 100) << bad;
    }
    EXPECT_EQ(t.load(String("<Settings/>")).description().toUtf8(), "Invalid localization xml fromat");
    // An empty Locales element is accepted and gives no error.
    EXPECT_FALSE(t.load(String("<Settings><Locales/></Settings>")).isError());

    // loadTrForLocale reads ExtCompT/Strings into the table whose number it is given. Without
    // Strings, it gives code 100.
    EXPECT_FALSE(t.loadTrForLocale(5, String("<ExtCompT><Strings><String id=\"a\">A</String></Strings></ExtCompT>")).isError());
    EXPECT_EQ(t.text(String("a"), String(), 5).toUtf8(), "A");
    EXPECT_EQ(t.loadTrForLocale(5, String("<ExtCompT/>")).code(), 100);
    EXPECT_TRUE(t.clear());
    EXPECT_TRUE(t.isEmpty());

    // The encoding suffix after the dot does not change the result.
    EXPECT_EQ(translationIdForLocale(String("en_US.UTF-8")), 0);
    EXPECT_EQ(translationIdForLocale(String("ru_RU")), 1);
    EXPECT_EQ(translationIdForLocale(String("de")), kOtherTranslationId);
}

TEST(PropertyBag, InsertUpdateMergeClear)
{
    PropertyBag a;
    EXPECT_TRUE(a.insert(String("k"), Variant(1)));
    // A duplicate insert returns false and keeps the first value.
    EXPECT_FALSE(a.insert(String("k"), Variant(2)));
    EXPECT_EQ(a.value(String("k")).toInt32(), 1);
    // update changes only keys that are already present, so absent is not added.
    a.update(String("absent"), Variant(3));
    EXPECT_EQ(a.count(), 1u);
    a.update(String("k"), Variant(4));
    EXPECT_EQ(a.value(String("k")).toInt32(), 4);
    EXPECT_EQ(a.value(String("none"), Variant(9)).toInt32(), 9);
    EXPECT_FALSE(a.contains(String("none")));

    // Clearing the copy leaves the original's entry in place.
    PropertyBag b = a;
    b.clear();
    EXPECT_TRUE(b.isEmpty());
    EXPECT_EQ(a.count(), 1u);

    b.insert(String("k"), Variant(5));
    b.insert(String("e"), Variant());
    // merge overwrites keys that are present in both, and adds new keys even when their value is
    // invalid.
    a.merge(b);
    EXPECT_EQ(a.value(String("k")).toInt32(), 5);
    EXPECT_TRUE(a.contains(String("e")));
    // Merging a bag with itself changes neither the count nor the values.
    a.merge(a);
    EXPECT_EQ(a.count(), 2u);
    EXPECT_EQ(a.value(String("k")).toInt32(), 5);
    PropertyBag moved = std::move(a);
    EXPECT_EQ(moved.count(), 2u);
    EXPECT_TRUE(a.isEmpty());
}

// Each case parses with an error that starts at code 77, so a clean parse must reset the code to
// 0. Names and values are trimmed, the first of two duplicates wins, CR and tab are dropped, and
// text after ; is a comment.
TEST(IniReader, ParsesTheGrammar)
{
    struct {
        const char* what;
        std::string text;
        int code;
        std::vector<std::pair<const char*, const char*>> values;
    } cases[] = {
        {"plain", "a=1\nb = two words \n", 0, {{"a", "1"}, {"b", "two words"}}},
        {"first of two wins", "a=1\na=2\n", 0, {{"a", "1"}}},
        {"last line without LF", "a=1\nb=2", 0, {{"a", "1"}, {"b", "2"}}},
        {"CRLF", "a=1\r\nb=2\r\n", 0, {{"a", "1"}, {"b", "2"}}},
        {"Cyrillic", "имя=значение\n", 0, {{"имя", "значение"}}},
        {"comments", "; only\na=1 ; note = [x]\n", 0, {{"a", "1"}}},
        {"name and comment without =", "a ; comment\nb=2\n", 0, {{"b", "2"}}},
        {"empty name or value skipped", "=1\nb=\nc=3\n", 0, {{"c", "3"}}},
        {"only comments", ";x\n;y\n", 0, {}},
        {"empty", "", 0, {}},
        {"tab dropped", "a\t=\t1\n", 0, {{"a", "1"}}},
        {"bytes that are not UTF-8", "a=\xFF\nb=\xF9  x\n", 0, {{"b", "x"}}},
        {"= in a value", "a=b=c\n", 100, {}},
        {"name without =", "a\nb=1\n", 100, {}},
        {"[ in a value", "a=[x]\n", 100, {}},
        {"] outside a comment", "a]=1\n", 100, {}},
        {"section header", "[section]\na=1\n", 1, {}},
        {"NUL ends the text", std::string("a=1\n\0b=2\n", 9), 0, {{"a", "1"}}},
    };
    for (const auto& c : cases) {
        Error e(0, 77, String("stale"));
        const PropertyBag bag = PINIReader::parseIniData(c.text, &e);
        EXPECT_EQ(e.code(), c.code) << c.what;
        EXPECT_EQ(bag.count(), c.values.size()) << c.what;
        for (const auto& v : c.values)
            EXPECT_EQ(bag.value(String(v.first)).toStdString(), v.second) << c.what;
        // Only code 100 is checked for its description text.
        if (c.code == 100) {
            EXPECT_EQ(e.description().toUtf8(), "wrong ini format") << c.what;
        }
    }
}

TEST(IniReader, ReadsFilesOnce)
{
    char folder[] = "/tmp/ini-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/settings.ini";
    // Each write truncates the file, because std::ofstream opens for writing without append by
    // default.
    auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };

    write("a=1\n");
    PINIReader reader{String(path)};
    EXPECT_EQ(reader.getSettings().value(String("a")).toStdString(), "1");
    write("a=2\n");
    // getSettings reads the file on its first call only. Later calls return the cached values even
    // after the file changes.
    EXPECT_EQ(reader.getSettings().value(String("a")).toStdString(), "1");   // read once
    // setPath makes the next getSettings read the file again.
    reader.setPath(String(path));
    EXPECT_EQ(reader.getSettings().value(String("a")).toStdString(), "2");

    Error e;
    write(";comment only\n");
    // A file with only a comment gives an empty bag without an error, unlike an empty file.
    EXPECT_TRUE(PINIReader::readFile(String(path), &e).isEmpty());
    EXPECT_FALSE(e.isError());
    write("");
    PINIReader::readFile(String(path), &e);
    EXPECT_EQ(e.description().toUtf8(), "failed to read, or file is empty");
    PINIReader::readFile(String(path + ".missing"), &e);
    // A missing file gives code 200, and an empty path gives the "bad file path" description.
    EXPECT_EQ(e.code(), 200);
    PINIReader::readFile(String(), &e);
    EXPECT_EQ(e.description().toUtf8(), "bad file path");
    write("a=b=c\n");
    PINIReader broken{String(path)};
    // A parse failure leaves getSettings empty and records code 100 in lastError.
    EXPECT_TRUE(broken.getSettings().isEmpty());
    EXPECT_EQ(broken.lastError().code(), 100);
    // The file is removed first because rmdir removes only an empty directory.
    std::remove(path.c_str());
    rmdir(folder);
}
