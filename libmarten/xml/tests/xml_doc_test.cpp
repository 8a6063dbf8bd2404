#include <gtest/gtest.h>

#include "xml_doc_holder.h"
#include "xml_exception.h"

TEST(XmlDocHolder, ParsesUtf16) {
    XMLDocHolder h;
    ASSERT_TRUE(h.parseUtf16(u"<a>x</a>"));
    EXPECT_STREQ(reinterpret_cast<const char*>(h.root().get()->name), "a");
}
