// The site's member queries against the test add-in loaded through the host's own adapter: each
// answer is what the add-in's tables say, a missing parameter is invalid_args, and a site without
// an add-in object refuses every query.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "addin_site.h"
#include "lib_exception.h"
#include "scriptable.h"

using namespace addin;

#ifndef TEST_ADDIN_LIBRARY
#error TEST_ADDIN_LIBRARY must name the test add-in
#endif

namespace {

using Query = Json::Value (AddInSite::*)(const Json::Value&);

struct QueryCase {
    const char* name;
    Query query;
    const char* params;  // JSON array
    const char* answer;  // JSON value; null: the query refuses its parameters
};

Json::Value parse(const char* text)
{
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string s(text);
    EXPECT_TRUE(reader->parse(s.data(), s.data() + s.size(), &v, &errors)) << text;
    return v;
}

// The test add-in's tables (class "Probe"): property 3 "Text"/"Текст", 7 "AnyType" (read-only), 13 "Secret"
// (write-only), 15 "NoLocal" (no local name); method 0 "Echo", 2 "Add" (3 parameters, the third
// defaulting to 100), 3 "Swap" (no result), 17 "Defaults" (parameter 1 defaulting to "def").
const QueryCase kCases[] = {
    {"property count", &AddInSite::getPropCount, "[]", "18"},
    {"English property name", &AddInSite::getPropName, "[3, 0]", "\"Text\""},
    {"local property name", &AddInSite::getPropName, "[3, 1]", "\"Текст\""},
    {"missing local property name", &AddInSite::getPropName, "[15, 1]", "\"\""},
    {"property name without alias", &AddInSite::getPropName, "[3]", nullptr},
    {"readable property", &AddInSite::isPropReadable, "[3]", "true"},
    {"write-only property", &AddInSite::isPropReadable, "[13]", "false"},
    {"writable property", &AddInSite::isPropWritable, "[13]", "true"},
    {"read-only property", &AddInSite::isPropWritable, "[7]", "false"},
    {"readable without index", &AddInSite::isPropReadable, "[]", nullptr},
    {"property by English name", &AddInSite::lookupProp, "[\"Text\"]", "3"},
    {"property by local name", &AddInSite::lookupProp, "[\"Текст\"]", "3"},
    {"unknown property", &AddInSite::lookupProp, "[\"Nope\"]", "-1"},
    {"property lookup without name", &AddInSite::lookupProp, "[]", nullptr},
    {"method count", &AddInSite::getMethodCount, "[]", "20"},
    {"English method name", &AddInSite::getMethodName, "[2, 0]", "\"Add\""},
    {"local method name", &AddInSite::getMethodName, "[2, 1]", "\"Сложить\""},
    {"method name without index", &AddInSite::getMethodName, "[]", nullptr},
    {"parameter count", &AddInSite::getParamCount, "[2]", "3"},
    {"parameter count of a method without parameters", &AddInSite::getParamCount, "[5]", "0"},
    {"first reserved parameter query", &AddInSite::reservedParamQueryA, "[2, 0]", "true"},
    {"second reserved parameter query", &AddInSite::reservedParamQueryB, "[2, 0]", "false"},
    {"reserved query without parameter index", &AddInSite::reservedParamQueryA, "[2]", nullptr},
    {"number default", &AddInSite::getParamDefaultJson, "[2, 2]", "100"},
    {"text default", &AddInSite::getParamDefaultJson, "[17, 1]", "\"def\""},
    {"no default", &AddInSite::getParamDefaultJson, "[2, 0]", "{}"},
    {"default without parameter index", &AddInSite::getParamDefaultJson, "[2]", nullptr},
    {"function", &AddInSite::hasRetVal, "[0]", "true"},
    {"procedure", &AddInSite::hasRetVal, "[3]", "false"},
    {"method by English name", &AddInSite::lookupMethod, "[\"Echo\"]", "0"},
    {"method by local name", &AddInSite::lookupMethod, "[\"Сложить\"]", "2"},
    {"unknown method", &AddInSite::lookupMethod, "[\"Nope\"]", "-1"},
    {"method lookup with a number for a name", &AddInSite::lookupMethod, "[5]", nullptr},
};

AddInSite* newSite() { return makeObject<AddInSite>(u"", u""); }

// A table that runs whatever name it is handed: the framework must hand it only the names it
// registered.
class MethodProbe : public ScriptableClass<MethodProbe> {
public:
    MethodProbe() { methodTable(0, "", nullptr, nullptr); }
    bool methodTable(int operation, const std::string& name, Json::Value*, Json::Value*) override
    {
        if (operation == 0)
            m_methodNames.insert("known");
        if (operation == 1)
            return m_methodNames.count(name) != 0;
        if (operation == 2)
            ran.push_back(m_currentMethod);
        return true;
    }
    void sendError(int, const std::string& text) override { errors.push_back(text); }
    std::vector<std::string> ran;
    std::vector<std::string> errors;
};

}  // namespace

TEST(ObjectMethods, OnlyRegisteredNamesReachTheTable)
{
    MethodProbe* probe = makeObject<MethodProbe>();
    EXPECT_TRUE(probe->hasMethod("known"));
    EXPECT_FALSE(probe->hasMethod("unknown"));
    EXPECT_EQ(probe->reserved8(), 0);
    Json::Value params(Json::arrayValue), result;
    EXPECT_TRUE(probe->callMethod("known", params, result));
    EXPECT_FALSE(probe->callMethod("unknown", params, result));
    EXPECT_EQ(probe->ran, std::vector<std::string>{"known"});
    EXPECT_EQ(probe->errors, std::vector<std::string>{"Method not found: unknown"});
    ObjectHolder::instance().erase(probe->id());
}

TEST(AddInSiteQueries, AnswerWhatTheAddInsTablesSay)
{
    AddInSite* site = newSite();
    site->init(u"Probe", false, 2, u"" TEST_ADDIN_LIBRARY);
    for (const QueryCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const Json::Value params = parse(c.params);
        if (!c.answer) {
            EXPECT_THROW((site->*c.query)(params), invalid_args);
            continue;
        }
        const Json::Value answer = (site->*c.query)(params);
        const Json::Value expected = parse(c.answer);
        EXPECT_EQ(answer, expected) << answer.toStyledString();
        // Integers stay integers and texts texts: the page sees the kind the query has.
        EXPECT_EQ(answer.type() == Json::realValue, expected.type() == Json::realValue);
    }
    ObjectHolder::instance().erase(site->id());
}

TEST(AddInSiteQueries, RefusedWithoutAnAddInObject)
{
    // An unknown class: the library loads, no object is made.
    AddInSite* site = newSite();
    site->init(u"NoSuchClass", false, 2, u"" TEST_ADDIN_LIBRARY);
    // Destroyed by "done": the object is gone, the site stays.
    AddInSite* done = newSite();
    done->init(u"Probe", false, 2, u"" TEST_ADDIN_LIBRARY);
    Json::Value params(Json::arrayValue), result;
    ASSERT_TRUE(done->callMethod("done", params, result));
    for (AddInSite* s : {site, done}) {
        for (const QueryCase& c : kCases) {
            if (!c.answer)
                continue;
            SCOPED_TRACE(c.name);
            EXPECT_THROW((s->*c.query)(parse(c.params)), lib_exception);
        }
        ObjectHolder::instance().erase(s->id());
    }
}
