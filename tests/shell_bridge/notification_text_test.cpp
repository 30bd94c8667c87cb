// What a notification shows: the text as the plain text it is, within its limit, and
// escaped for a server that reads the body as markup.
#include "shell/notifications.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilm::shell {
namespace {

using namespace std::string_literals;

// Each case cuts with plain_notification_text and then escapes that result, so the limit counts
// shown characters, not bytes or entity length: "&&&&&" at limit 3 becomes "&&…" and only
// afterwards "&amp;&amp;…".
TEST(NotificationText, IsShownAsThePlainTextItIsWithinItsLimit) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t limit;
        std::string shown;
        // Escaping turns &, <, >, " and ' into entities, including an & that already starts one.
        std::string as_markup; // the shown text escaped for a markup server
    };
    // Cutting 1001 or more characters at limit 1000 keeps 999 of them, since the ellipsis takes
    // the last place.
    const std::string a999(999, 'a');
    // Control characters (C0, DEL, U+0085, and a NUL inside the string) are removed and do not
    // count toward the limit, CR LF and lone CR become LF, a tab becomes a space, each invalid
    // byte becomes U+FFFD, and U+00A0 stays; at limit 4 the five multi-byte characters keep three
    // plus "…".
    const Case cases[] = {
        {"plain text", "Recording could not start.", 200, "Recording could not start.",
         "Recording could not start."},
        {"tags", "<b>bold</b> <a href=\"https://x.test/\">link</a> <img src=\"file:///etc/x\"/>",
         200, "<b>bold</b> <a href=\"https://x.test/\">link</a> <img src=\"file:///etc/x\"/>",
         "&lt;b&gt;bold&lt;/b&gt; &lt;a href=&quot;https://x.test/&quot;&gt;link&lt;/a&gt; "
         "&lt;img src=&quot;file:///etc/x&quot;/&gt;"},
        {"a raw & and an entity", "R&D &amp; 'x' < y", 200, "R&D &amp; 'x' < y",
         "R&amp;D &amp;amp; &#39;x&#39; &lt; y"},
        {"control characters", "a\x01\x07\x1b[31mb\x7f\u0085c\u00a0d", 200, "a[31mbc\u00a0d",
         "a[31mbc\u00a0d"},
        {"a NUL does not cut the text", "before\0after"s, 200, "beforeafter", "beforeafter"},
        {"line breaks: LF, CR LF, a lone CR; a tab", "1\n2\r\n3\r4\t5", 200, "1\n2\n3\n4 5",
         "1\n2\n3\n4 5"},
        {"invalid UTF-8", "a\xff\xc3z", 200, "a\uFFFD\uFFFDz", "a\uFFFD\uFFFDz"},
        {"just at the limit", std::string(1000, 'a'), 1000, std::string(1000, 'a'),
         std::string(1000, 'a')},
        {"one over the limit", std::string(1001, 'a'), 1000, a999 + "\u2026", a999 + "\u2026"},
        {"huge", std::string(1 << 20, 'a'), 1000, a999 + "\u2026", a999 + "\u2026"},
        {"multi-byte characters at the cut", "\u00e9\u20ac\U0001F600\u00e9\u20ac", 4,
         "\u00e9\u20ac\U0001F600\u2026", "\u00e9\u20ac\U0001F600\u2026"},
        {"dropped characters do not count", "ab\x01\x02\x03", 2, "ab", "ab"},
        {"an entity counts as the one character it shows", "&&&&&", 3, "&&\u2026",
         "&amp;&amp;\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shown = plain_notification_text(c.text, c.limit);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(markup_escaped(shown), c.as_markup);
    }
}

} // namespace
} // namespace quilm::shell
