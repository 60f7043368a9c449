// The tree's JSON reader (tools/json), which the page's writer and the
// bench's tests read virez-bench's figures through.
#include "json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

json::value parsed(const std::string &text) {
    json::value v;
    std::string error;
    EXPECT_TRUE(json::parse(text, v, error)) << text << ": " << error;
    return v;
}

// A number keeps its text as the writer printed it, so that a reader rounds
// the decimal and not a double's neighbour of it.
TEST(Json, ANumberKeepsItsTextAsWritten) {
    const json::value v = parsed("{\n  \"games\": 9000,\n  \"p50\": 1.125,\n  \"e\": -2.5e-3\n}\n");
    ASSERT_EQ(v.type, json::kind::object);
    ASSERT_NE(v.find("p50"), nullptr);
    EXPECT_EQ(v.find("games")->text, "9000");
    EXPECT_EQ(v.find("p50")->text, "1.125");
    EXPECT_EQ(v.find("e")->text, "-2.5e-3");
    EXPECT_EQ(v.find("e")->type, json::kind::number);
    EXPECT_EQ(v.find("absent"), nullptr);
}

TEST(Json, StringsLiteralsArraysAndObjects) {
    const json::value v =
        parsed(R"({"via": "ws://127.0.0.1:8057/", "ok": true, "no": false, "none": null,)"
               R"( "list": [1, [2, {"deep": "x"}], []], "escaped": "a\"b\\c\n\u00e9\ud83d\ude00"})");
    EXPECT_EQ(v.find("via")->text, "ws://127.0.0.1:8057/");
    EXPECT_EQ(v.find("ok")->type, json::kind::boolean);
    EXPECT_EQ(v.find("ok")->text, "true");
    EXPECT_EQ(v.find("no")->text, "false");
    EXPECT_EQ(v.find("none")->type, json::kind::null);
    const json::value &list = *v.find("list");
    ASSERT_EQ(list.type, json::kind::array);
    ASSERT_EQ(list.items.size(), 3U);
    EXPECT_EQ(list.items[1].items[1].find("deep")->text, "x");
    EXPECT_TRUE(list.items[2].items.empty());
    EXPECT_EQ(v.find("escaped")->text, "a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80");
}

// The first of two members of one name, as a search of the text finds it.
TEST(Json, TheFirstOfTwoMembersOfOneName) {
    EXPECT_EQ(parsed(R"({"a": 1, "a": 2})").find("a")->text, "1");
}

// A run cut short: what came before the cut is kept, and the fault named.
TEST(Json, WhatPrecedesAFaultIsKept) {
    json::value v;
    std::string error;
    EXPECT_FALSE(json::parse("{\n  \"games\": 2,\n  \"launches\": 2,\n  \"virez_lo", v, error));
    EXPECT_NE(error.find("offset"), std::string::npos) << error;
    ASSERT_EQ(v.type, json::kind::object);
    EXPECT_EQ(v.find("launches")->text, "2");
    EXPECT_EQ(v.find("verified"), nullptr);
}

TEST(Json, NotJson) {
    for (const char *text : {"", "{", "{\"a\" 1}", "{\"a\": 01}", "{\"a\": 1.}", "{\"a\": nan}",
                             "{\"a\": 1} x", "[1,]", "\"\x01\"", "\"\\q\"", "{\"a\": \"open}"}) {
        json::value v;
        std::string error;
        EXPECT_FALSE(json::parse(text, v, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    std::string deep(100, '[');
    deep += std::string(100, ']');
    json::value v;
    std::string error;
    EXPECT_FALSE(json::parse(deep, v, error));
}

// What quoted writes, parse reads back unchanged.
TEST(Json, QuotedReadsBackAsGiven) {
    const std::string text = "seat \"timed\" out\\\n\t\x01 at 127.0.0.3";
    const json::value v = parsed("{\"why\": " + json::quoted(text) + "}");
    EXPECT_EQ(v.find("why")->text, text);
    EXPECT_EQ(json::quoted("silent"), "\"silent\"");
}

} // namespace
