/*
 * Checks parse_accelerator against two tables of shortcut texts. Each accepted text must give the
 * expected modifier flags and normalized key name. Each refused text must give an error that
 * quotes the input and states one reason. Both loops ASSERT on the outcome, so the first failing
 * case stops its test, and the message shows that case's text.
 */
#include <gtest/gtest.h>

#include "settings/accelerator.hpp"

using quilm::settings::Accelerator;
using quilm::settings::parse_accelerator;

// Modifier words match regardless of case and have aliases (CmdOrCtrl, CommandOrControl, Option,
// Meta). Key names are upper-cased. KeyA and Digit5 lose their prefix. F-key numbers lose leading
// zeros, so "f05" reads as F5.
TEST(Accelerator, ReadsModifierWordsAndKeys) {
    struct Case {
        const char* text;
        // Four flags in the order the cases bear out (Super or Meta, Ctrl, Alt, Shift), then the
        // key name.
        Accelerator expected;
    };
    const Case cases[] = {
        {"Alt+M", {false, false, true, false, "M"}},
        {"alt+m", {false, false, true, false, "M"}},
        {"CmdOrCtrl+Q", {false, true, false, false, "Q"}},
        {"CommandOrControl+Shift+Space", {false, true, false, true, "Space"}},
        {"Super+Ctrl+K", {true, true, false, false, "K"}},
        {"Ctrl+Shift+F5", {false, true, false, true, "F5"}},
        {"F24", {false, false, false, false, "F24"}},
        {"Option+KeyA", {false, false, true, false, "A"}},
        {"Shift+Digit5", {false, false, false, true, "5"}},
        {"Meta+Return", {true, false, false, false, "Return"}},
        {"F25", {false, false, false, false, "F25"}},
        {"Shift+f05", {false, false, false, true, "F5"}},
        {"Ctrl+Page_Up", {false, true, false, false, "Page_Up"}},
    };
    for (const auto& c : cases) {
        auto got = parse_accelerator(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

// Each expected error quotes the input byte for byte, control and non-ASCII bytes included, then
// names one reason. An empty text, a part between or after the plus signs that is empty, a key
// before a modifier and a second key are all refused.
TEST(Accelerator, RefusesTextsWithoutExactlyOneKeyLast) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "invalid shortcut \"\": it is empty"},
        {"Alt", "invalid shortcut \"Alt\": no key after the modifiers"},
        {"Alt+", "invalid shortcut \"Alt+\": an empty part"},
        {"M+Alt", "invalid shortcut \"M+Alt\": the key must be the last part"},
        {"A+B", "invalid shortcut \"A+B\": the key must be the last part"},
        // Only F1 to F35 are keys, however many digits follow the F, and reading them
        // never throws.
        {"F0", "invalid shortcut \"F0\": not a key name"},
        {"F36", "invalid shortcut \"F36\": not a key name"},
        {"F99999999999", "invalid shortcut \"F99999999999\": not a key name"},
        {"Alt+M\n", "invalid shortcut \"Alt+M\n\": not a key name"},
        {"Alt+\tM", "invalid shortcut \"Alt+\tM\": not a key name"},
        {"Ctrl+,", "invalid shortcut \"Ctrl+,\": not a key name"},
        {"Alt+\xc3\xa9", "invalid shortcut \"Alt+\xc3\xa9\": not a key name"},
    };
    for (const auto& c : cases) {
        auto got = parse_accelerator(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error(), c.error);
    }
}
