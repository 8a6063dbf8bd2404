// Built with UndefinedBehaviorSanitizer that stops at the first report: the buffer's appends of
// nothing, before and after it has memory, must not hand memcpy a null pointer.
#include <cstdio>
#include <string_view>

#include "text_buffer.h"

int main() {
    marten_xml::TextBuffer never_grown;
    never_grown.append("", 0);
    never_grown += std::string_view();
    never_grown += "";
    marten_xml::TextBuffer grown;
    grown += "abc";
    grown.append(nullptr, 0);
    grown.clear();
    grown.append("", 0);
    if (!never_grown.empty() || !grown.empty()) return 1;
    std::puts("ok");
    return 0;
}
