/*
 * Checks how a Tokenizer splits property paths into pairs of kind and text, walks them with a
 * cursor and joins them into text again. Splitting and joining run over one table, which shows
 * that Join writes a normal form and not the original spelling. The other tests cover the cursor's
 * states, cutting the list, and tokens added by hand.
 */
#include "Core/Common/Utility/Tokenizer.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Tokens = std::vector<std::pair<int, std::string>>;

// Copies the texts into strings, as the local tokenizer is gone on return.
Tokens TokensOf(const char* text) {
    Tokenizer tokenizer(text);
    Tokens out;
    for (const Token& token : tokenizer.Tokens()) out.emplace_back(token.kind, token.text);
    return out;
}

}  // namespace

TEST(TokenizerTest, SplitsPropertyPaths) {
    struct Case {
        const char* text;
        Tokens tokens;
        const char* joined;
    };
    // Join supplies a missing closing character: "list[12" comes back as "list[12]". A '-' token
    // runs to '>' or the end of the text, so "a - b" gives kind 4 with " b" and joins as "a- b>".
    // Unknown characters have kind -1 and no text, so Join loses them.
    const Case cases[] = {
        {"items[3].name", {{0, "items"}, {2, "3"}, {3, ""}, {0, "name"}}, "items[3].name"},
        {"owner->name", {{0, "owner"}, {4, ""}, {0, "name"}}, "owner->name"},
        {"'a b'", {{1, "a b"}}, "\"a b\""},
        {"\"x'y\"", {{1, "x'y"}}, "\"x'y\""},
        {"list[12", {{0, "list"}, {2, "12"}}, "list[12]"},
        {"a#b", {{0, "a"}, {-1, ""}, {0, "b"}}, "ab"},
        {"a - b", {{0, "a"}, {4, " b"}}, "a- b>"},
        {"f(x, y) = a+b*c/d", {{0, "f"}, {6, "x, y"}, {5, ""}, {0, "a"}, {7, ""}, {0, "b"}, {9, ""}, {0, "c"}, {10, ""}, {0, "d"}},
         "f(x, y)=a+b*c/d"},
        {"  _id2\tx_y\n", {{0, "_id2"}, {0, "x_y"}}, "_id2x_y"},
        {"\xC3\xA9", {{-1, ""}, {-1, ""}}, ""},  // bytes above 0x7F are no letters
        {"", {}, ""},
        {" \t\n ", {}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TokensOf(c.text), c.tokens) << c.text;
        EXPECT_EQ(Tokenizer(c.text).Join(0), c.joined) << c.text;
    }
}

TEST(TokenizerTest, CursorWalksTheTokens) {
    Tokenizer tokenizer;
    EXPECT_EQ(tokenizer.GetKind(), -1);
    EXPECT_EQ(tokenizer.GetText(), nullptr);
    EXPECT_EQ(tokenizer.Tokenize("a.b"), 3);
    EXPECT_EQ(tokenizer.Current(), 0);
    EXPECT_EQ(tokenizer.GetKind(), TK_Identifier);
    EXPECT_STREQ(tokenizer.GetText(), "a");
    EXPECT_TRUE(tokenizer.Next());
    EXPECT_EQ(tokenizer.GetKind(), TK_Dot);
    EXPECT_STREQ(tokenizer.GetText(), "");
    EXPECT_TRUE(tokenizer.Next());
    EXPECT_STREQ(tokenizer.GetText(), "b");
    EXPECT_FALSE(tokenizer.Next());
    EXPECT_EQ(tokenizer.GetKind(), -1);
    // Past the end the text is null, while a token without text, such as the dot, gives an empty
    // string.
    EXPECT_EQ(tokenizer.GetText(), nullptr);
    EXPECT_FALSE(tokenizer.Next());
    EXPECT_EQ(tokenizer.Join(1), ".b");
    EXPECT_EQ(tokenizer.Join(5), "");

    EXPECT_EQ(tokenizer.Tokenize("x"), 1);  // a new text resets the cursor
    EXPECT_STREQ(tokenizer.GetText(), "x");
    EXPECT_EQ(tokenizer.Tokenize(nullptr), 0);
    EXPECT_EQ(tokenizer.GetKind(), -1);
}

TEST(TokenizerTest, TruncatesAndClears) {
    Tokenizer tokenizer("a.b.c");
    tokenizer.Truncate(7);
    tokenizer.Truncate(-1);
    EXPECT_EQ(tokenizer.Count(), 5);
    tokenizer.Next();
    tokenizer.Next();
    // The cursor is on index 2, so the two tokens before it remain. It then stands past the list,
    // hence false.
    EXPECT_FALSE(tokenizer.TruncateAtCurrent());
    EXPECT_EQ(tokenizer.Count(), 2);
    EXPECT_EQ(tokenizer.Join(0), "a.");
    EXPECT_FALSE(tokenizer.TruncateAtCurrent());  // off the list: nothing more dropped
    EXPECT_EQ(tokenizer.Count(), 2);
    tokenizer.Clear();
    EXPECT_EQ(tokenizer.Count(), 0);
    EXPECT_EQ(tokenizer.Current(), 0);
}

TEST(TokenizerTest, JoinWritesBuiltMinusTokens) {
    Tokenizer tokenizer("a");
    // Tokens() gives access to the list itself, so a token pushed here reaches Join.
    tokenizer.Tokens().push_back(Token{TK_Minus, ""});
    tokenizer.Tokens().push_back(Token{TK_Identifier, "b"});
    EXPECT_EQ(tokenizer.Join(0), "a-b");
}
