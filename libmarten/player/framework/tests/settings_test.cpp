// The settings description document, the parameters document and the settings registry.
#include "player/settings.h"

#include "addin/types.h"

#include <gtest/gtest.h>

#include <tinyxml2.h>

using namespace player;
using namespace player::shared;

namespace {

// The document reprinted compactly, so expectations do not depend on indentation.
std::string compact(const String& text)
{
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.Parse(text.toUtf8().c_str()), tinyxml2::XML_SUCCESS) << text.toUtf8();
    // The second argument puts the printer in compact mode, so it prints no whitespace between
    // elements.
    tinyxml2::XMLPrinter printer(nullptr, true);
    doc.Print(&printer);
    return printer.CStr();
}

// Builds a record with the given code and writes the value into the 32-bit slot of the value area.
_tVariant scalar(uint16_t vt, int32_t value)
{
    _tVariant v;
    tVarInit(&v);
    v.vt = vt;
    v.value.i32 = value;
    return v;
}

} // namespace

// The group added before any page, and the parameters added before a page or before the first
// group of a page, are all dropped; none of them appear in the expected text.
TEST(SettingsDescription, TwoPagesWithGroupsAndChoices)
{
    SettingsDescription d;
    d.addGroup(String("before any page"));
    d.addParameter(String("lost"), String(), String(), 3, String(), false);
    EXPECT_TRUE(d.addPage(String("Основные")));
    d.addParameter(String("lost"), String(), String(), 3, String(), false);   // no group yet
    d.addGroup(String("Connection"));
    // The overload with a bool writes a ReadOnly attribute ("True"/"False"). The overload with a
    // choice list writes a ChoiceList instead and no ReadOnly.
    d.addParameter(String("Host"), String("Host name"), String("Server & port"), SettingsString, String("localhost"),
                   false);
    d.addParameter(String("Mode"), String("Mode"), String(), SettingsNumber, String("1"),
                   SettingsChoices{{String("1"), String("Fast")}, {String("2"), String("Safe <slow>")}});
    d.addGroup(String("Second group"));
    d.addParameter(String("Any"), String(), String(), 0, String(), true);
    // An empty choice list writes no ChoiceList element. With this overload, type 0 prints an
    // empty TypeValue, while the bool overload printed "String" for type 0.
    d.addParameter(String("NoChoices"), String(), String(), 0, String("x"), SettingsChoices{});
    EXPECT_TRUE(d.addPage(String("Extra")));
    d.addGroup(String("Flags"));
    d.addParameter(String("Verbose"), String("Verbose"), String(), SettingsBoolean, String("false"), false);

    EXPECT_EQ(compact(d.text()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Settings>"
              "<Page Caption=\"Основные\">"
              "<Group Caption=\"Connection\">"
              "<Parameter Name=\"Host\" Caption=\"Host name\" Description=\"Server &amp; port\" TypeValue=\"String\" "
              "DefaultValue=\"localhost\" ReadOnly=\"False\"/>"
              "<Parameter Name=\"Mode\" Caption=\"Mode\" Description=\"\" TypeValue=\"Number\" DefaultValue=\"1\">"
              "<ChoiceList><Item Value=\"1\">Fast</Item><Item Value=\"2\">Safe &lt;slow&gt;</Item></ChoiceList>"
              "</Parameter></Group>"
              "<Group Caption=\"Second group\">"
              "<Parameter Name=\"Any\" Caption=\"\" Description=\"\" TypeValue=\"String\" DefaultValue=\"\" ReadOnly=\"True\"/>"
              "<Parameter Name=\"NoChoices\" Caption=\"\" Description=\"\" TypeValue=\"\" DefaultValue=\"x\"/>"
              "</Group></Page>"
              "<Page Caption=\"Extra\"><Group Caption=\"Flags\">"
              "<Parameter Name=\"Verbose\" Caption=\"Verbose\" Description=\"\" TypeValue=\"Boolean\" "
              "DefaultValue=\"false\" ReadOnly=\"False\"/>"
              "</Group></Page></Settings>");
    // The readable form has line breaks and indentation.
    EXPECT_NE(d.text().toUtf8().find("\n        <Group"), std::string::npos);

    d.reset();
    // reset leaves only the declaration and an empty Settings root.
    EXPECT_EQ(compact(d.text()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Settings/>");
}

TEST(ParametersXml, RoundTripAndReading)
{
    PropertyBag bag;
    bag.insert(String("name"), Variant(String("Иван & <Co>")));
    bag.insert(String("count"), Variant(3));
    bag.insert(String("on"), Variant(true));
    // The error starts in a non-error state so the test can show that a successful read clears it.
    Error e(0, 9, String("stale"));
    const PropertyBag back = readParametersXML(writeParametersXML(bag), &e);
    EXPECT_FALSE(e.isError());
    ASSERT_EQ(back.count(), 3u);
    EXPECT_EQ(back.value(String("name")).toString().toUtf8(), "Иван & <Co>");
    EXPECT_EQ(back.value(String("count")).toStdString(), "3");
    EXPECT_EQ(back.value(String("on")).toStdString(), "true");
    // Every value comes back as text: 3 reads back as "3" and true as "true", whatever type was
    // written.
    EXPECT_EQ(back.value(String("on")).type(), TypeStringText);

    // An empty bag writes the declaration and a self-closing Parameters element.
    EXPECT_EQ(writeParametersXML(PropertyBag()).toUtf8(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Parameters/>");

    // Children of any tag count; a missing Name is the empty name; the first name wins.
    const PropertyBag read = readParametersXML(
        String("<Parameters><Other Name=\"a\" Value=\"1\"/><Parameter Name=\"a\" Value=\"2\"/><P Value=\"v\"/></Parameters>"), &e);
    EXPECT_EQ(read.value(String("a")).toString().toUtf8(), "1");
    EXPECT_EQ(read.value(String("")).toString().toUtf8(), "v");
    // A root with no children gives an empty bag and no error, whatever its tag.
    EXPECT_TRUE(readParametersXML(String("<Other/>"), &e).isEmpty());
    EXPECT_FALSE(e.isError());

    EXPECT_TRUE(readParametersXML(String(), &e).isEmpty());
    // Empty text gives code 120, while malformed XML gives code 100 with the parse-failure
    // description.
    EXPECT_EQ((e.code()), 120);
    EXPECT_TRUE(readParametersXML(String("<Parameters>"), &e).isEmpty());
    EXPECT_EQ(e.code(), 100);
    EXPECT_EQ(e.description().toUtf8(), "failed to set content: possible bad xml format");
}

TEST(PVKSettings, RegistersDescribesAndTakesValues)
{
    // Registers settings and their defaults, then takes new values by name from platform records.
    PVKSettings s;
    EXPECT_TRUE(s.isEmpty());
    s.addPage(String("Page"));
    s.addGroup(String("Group"));
    s.addParameter(String("Flag"), String("Flag"), String(), SettingsBoolean, String("true"), false);
    s.addParameter(String("Flag"), String("Again"), String(), SettingsString, String("no"), true);
    // The final true marks Secret as hidden: it is left out of the description but still appears
    // in values().
    s.addParameter(String("Secret"), String(), String(), SettingsString, String("s"), false, true);
    s.addParameter(String("Fixed"), String(), String(), SettingsNumber, String("7"), true);
    s.addParameter(String("Doubled"), String(), String(), SettingsNumber, String("1"), SettingsChoices{}, false,
                   [](const _tVariant& v) { return v.value.i32 ? Variant(v.value.i32 * 2) : Variant(); });

    const std::string xml = compact(s.descriptionXml());
    EXPECT_EQ(xml.find("Again"), std::string::npos);   // the first registration stays
    EXPECT_EQ(xml.find("Secret"), std::string::npos);  // hidden
    EXPECT_NE(xml.find("Name=\"Fixed\""), std::string::npos);

    PropertyBag values = s.values();
    // Flag, Secret, Fixed and Doubled. The duplicate Flag did not add a fifth entry.
    EXPECT_EQ(values.count(), 4u);
    EXPECT_EQ(values.value(String("Flag")).type(), TypeStringText);
    // Defaults are held as text, so the boolean default reads back as the string "true".
    EXPECT_EQ(values.value(String("Flag")).toStdString(), "true");
    EXPECT_EQ(values.value(String("Secret")).toStdString(), "s");

    Error e;
    _tVariant five = scalar(VTYPE_I4, 5);
    EXPECT_TRUE(s.setParameter(String("Fixed"), &five, &e));   // read-only is not enforced
    EXPECT_TRUE(s.setParameter(String("Flag"), &five, &e));    // nor the declared type
    EXPECT_TRUE(s.setParameter(String("Doubled"), &five, &e));
    _tVariant zero = scalar(VTYPE_I4, 0);
    EXPECT_TRUE(s.setParameter(String("Doubled"), &zero, &e));  // a converter's empty result is kept
    values = s.values();
    // The stored value keeps the record's integer type rather than the text type of the default.
    EXPECT_EQ(values.value(String("Fixed")).toInt32(), 5);
    EXPECT_FALSE(values.value(String("Doubled")).isValid());

    struct {
        const char* name;
        _tVariant value;
        bool null;
        int kind, code;
    } failures[] = {
        {"Fixed", scalar(VTYPE_I4, 1), true, 0, 2},
        {"Nowhere", scalar(VTYPE_I4, 1), false, 0, 100},
        {"Fixed", scalar(VTYPE_EMPTY, 0), false, 1, 2},
        {"Fixed", scalar(VTYPE_VARIANT, 0), false, 1, 2},
    };
    for (auto& f : failures) {
        EXPECT_FALSE(s.setParameter(String(f.name), f.null ? nullptr : &f.value, &e)) << f.name;
        EXPECT_EQ(e.kind(), f.kind) << f.name;
        EXPECT_EQ(e.code(), f.code) << f.name;
    }
    // The failed calls left the earlier value 5 in place.
    EXPECT_EQ(s.values().value(String("Fixed")).toInt32(), 5);

    // clear drops every registration, so the description goes back to an empty Settings root.
    s.clear();
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(compact(s.descriptionXml()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Settings/>");
}
