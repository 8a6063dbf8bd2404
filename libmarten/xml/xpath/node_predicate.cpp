// The element tests of an ancestor step, against an element.
#include "node_predicate.h"

#include "selection_common.h"

namespace marten_xml::xpath {

bool attributeValueIs(xmlAttrPtr a, const std::string& value) {
    xmlChar* content = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
    bool same = content ? value == chars(content) : value.empty();
    xmlFree(content);
    return same;
}

// An element of a tree against a test, as XPath reads the element.
bool passes(const marten_xml::SubtreeSelection::Test& test, xmlNodePtr e) {
    using Test = marten_xml::SubtreeSelection::Test;
    switch (test.kind) {
        case Test::LocalName:
            return test.value == chars(e->name);
        case Test::Name:
            if (!e->ns || !e->ns->prefix) return test.value == chars(e->name);
            return test.value == std::string(chars(e->ns->prefix)) + ":" + chars(e->name);
        case Test::NamespaceUri:
            return test.value == (e->ns && e->ns->href ? chars(e->ns->href) : "");
        case Test::Attribute:
        case Test::AnyAttribute:
            for (xmlAttrPtr a = e->properties; a; a = a->next) {
                if (test.name != chars(a->name)) continue;
                if (test.kind == Test::Attribute && a->ns) continue;
                if (attributeValueIs(a, test.value)) return true;
            }
            return false;
        case Test::Element:
            // Read here with its prefix already resolved, as a qualified
            // test: only the unprefixed form (no namespace) comes this way.
            return test.prefix.empty() && !e->ns && test.name == chars(e->name);
    }
    return false;
}

bool passes(const ElementCondition& condition, xmlNodePtr e) {
    for (const auto& test : condition.tests)
        if (!passes(test, e)) return false;
    auto inNamespace = [](xmlNsPtr ns, const std::string& uri) {
        return uri.empty() ? !ns || !ns->href || !*ns->href : ns && ns->href && uri == chars(ns->href);
    };
    for (const auto& q : condition.qualified) {
        if (!q.attribute) {
            if (q.local != chars(e->name) || !inNamespace(e->ns, q.uri)) return false;
            continue;
        }
        bool found = false;
        for (xmlAttrPtr a = e->properties; a && !found; a = a->next)
            found = q.local == chars(a->name) && inNamespace(a->ns, q.uri) && attributeValueIs(a, q.value);
        if (!found) return false;
    }
    return true;
}

}  // namespace marten_xml::xpath
