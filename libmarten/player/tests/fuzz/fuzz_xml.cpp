// The framework's XML readers over arbitrary text: the node wrappers, the parameters
// document and the localisation loader. No crash, no leak, no undefined behaviour; what
// was read writes out and reads back the same.
#include "player/settings.h"
#include "player/shared/xml_nodes.h"
#include "player/translation.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace player;
using namespace player::shared;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void walk(const XmlElement& element, int depth)
{
    if (depth > 64)
        return;
    for (XmlElement e = element.firstChildElement(); e.isValid(); e = e.nextSiblingElement()) {
        e.nodeName();
        e.text();
        for (const String& name : e.attributeNames())
            e.attribute(name);
        walk(e, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    XmlDocument document;
    String error;
    if (document.setContent(text, &error)) {
        XmlElement root = document.firstChildElement();
        walk(root, 0);
        document.elementByPath(String("a//b/"));
        document.toString();
    } else {
        check(!error.isEmpty());
    }

    Error readError;
    const PropertyBag bag = readParametersXML(String(text), &readError);
    if (!readError.isError()) {
        const PropertyBag back = readParametersXML(writeParametersXML(bag), &readError);
        check(!readError.isError());
        check(back.count() == bag.count());
        for (const String& name : bag.keys())
            check(back.value(name).toString() == bag.value(name).toString());
    }

    Translation tables;
    tables.load(String(text));
    tables.loadTrForLocale(kOtherTranslationId, String(text));
    return 0;
}
