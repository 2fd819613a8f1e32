/*
 * Feeds JSON texts to ServerMessage::from_json and checks the variant it returns or the message it
 * refuses with. Two tables drive the parameterized tests, one row per frame, and build many of
 * their texts around the shared alert and news payloads. A separate test checks that an alert's
 * payload is a view into the frame's own text, not a copy or a rewritten form.
 */
#include <vantorel/core/ws_message.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace vantorel::core {
namespace {

using testing::HasSubstr;

// The nested object in server_only puts a closing brace before the row's own, so the row's end
// can't be found by looking for the first one.
const std::string ROW = R"({"timestamp":"2025-03-14T14:32:07Z","symbol":"ABCD",)"
                        R"("alert_type":"lod_break","alert_type_code":"L",)"
                        R"("alert_type_display":"LOD Break","price":5,"move_amount":-0.25,)"
                        R"("move_percent":-2.5,"volume":1500,"volume_display":"2K",)"
                        R"("volume_ratio":3.5,"tier":"B","tier_display":"B",)"
                        R"("details":"Lvl: $5.25","recommendation":"PASS",)"
                        R"("confidence_score":0.1,"reasoning":[],"server_only":{"x":1}})";
const std::string NEWS = R"({"symbol":"WXYZ","timestamp":"2025-03-14T14:32:07Z",)"
                         R"("has_breaking_news":true,"articles":[],"lookback_minutes":30,)"
                         R"("keywords":["fda"]})";

// The order must match the alternatives of ServerMessage's variant, because the test compares the
// enumerator's number with index(): a Status row expects 2.
enum class Kind { Alert, News, Status, Ping };

struct Accepted {
    const char* name;
    std::string text;
    Kind kind;
    bool connected = false; // for Status
};

class AcceptedMessage : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedMessage, IsReadAsItsVariant) {
    const auto& row = GetParam();
    auto r = ServerMessage::from_json(row.text);
    // Stops the test here on a refusal, since the lines below read the value.
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->value.index(), static_cast<std::size_t>(row.kind));
    // At most one of these blocks runs; a Ping row enters none, so the index is its whole check.
    if (auto* alert = std::get_if<ServerMessage::Alert>(&r->value)) {
        EXPECT_EQ(alert->row->symbol, "ABCD");
        EXPECT_EQ(alert->row->volume, 1500);
    }
    if (auto* news = std::get_if<ServerMessage::News>(&r->value)) {
        EXPECT_EQ(news->context.symbol, "WXYZ");
        EXPECT_EQ(news->context.keywords, std::vector<std::string>{"fda"});
    }
    if (auto* status = std::get_if<ServerMessage::Status>(&r->value)) {
        EXPECT_EQ(status->connected, row.connected);
    }
}

// Both member orders are covered because a reader may meet "data" before it knows the type that
// decides how to read it. The array form takes the type first and the payload second. Ping is
// accepted with "data" absent or null in the object form. Each row's name becomes the end of its
// test's name, so it must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    ServerMessageReader,
    AcceptedMessage,
    testing::Values(
        Accepted{"AlertTypeFirst", R"({"type":"Alert","data":)" + ROW + "}", Kind::Alert},
        Accepted{"AlertDataFirst", R"({"data":)" + ROW + R"(,"type":"Alert"})", Kind::Alert},
        Accepted{"AlertAsArray", R"(["Alert",)" + ROW + "]", Kind::Alert},
        Accepted{"NewsContext", R"({"type":"NewsContext","data":)" + NEWS + "}", Kind::News},
        Accepted{"StatusTrue", R"({"type":"Status","data":{"connected":true}})", Kind::Status,
                 true},
        Accepted{"StatusFalseDataFirstExtraKeys",
                 R"({"data":{"connected":false,"since":"x"},"id":7,"type":"Status"})", Kind::Status,
                 false},
        Accepted{"PingWithoutData", R"({"type":"Ping"})", Kind::Ping},
        Accepted{"PingWithNull", R"({"type":"Ping","data":null})", Kind::Ping},
        Accepted{"PingAsArray", R"(["Ping",null])", Kind::Ping},
        Accepted{"WhiteSpaceAround", " \n\t{\"type\":\"Ping\"}\r\n ", Kind::Ping}),
    [](const auto& p) { return std::string(p.param.name); });

// The row's own text, as it stands in the frame (white space, number texts and escapes kept),
// wherever "data" is among the members and whatever the members before and after it hold.
TEST(ServerMessageReader, AnAlertKeepsWhereItsRowLiesInTheText) {
    // The 10 characters replaced are exactly "price":5, with its quotes and comma. The new text
    // means the same number but is written as 5.00 among line breaks, so a payload built again
    // from parsed values would not compare equal.
    const std::string spaced =
        std::string(ROW).replace(ROW.find(R"("price":5,)"), 10, "\n  \"price\": 5.00 ,\r\n  ");
    const struct {
        const char* name;
        std::string text;
        std::string payload;
    } cases[] = {
        {"TypeFirst", R"({"type":"Alert","data":)" + ROW + "}", ROW},
        {"DataFirstSpaced", "{\"data\": " + spaced + ",\n \"type\": \"Alert\"}", spaced},
        {"EscapedKeyAmongOthers",
         R"({"id":"a\"}[\\","type":"Alert", "d\u0061ta" :)" + ROW +
             R"(, "x":[{"y":"]"},-1.5e3,null]})",
         ROW},
        {"Array", " [ \"Alert\" ,\n" + spaced + " ]\n", spaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ServerMessage::from_json(c.text);
        ASSERT_TRUE(r) << r.error().message;
        // std::get throws if another variant came back, which fails the test.
        const auto& alert = std::get<ServerMessage::Alert>(r->value);
        const std::string_view payload = alert.payload();
        EXPECT_EQ(payload, c.payload);
        // Equal text alone would also be true of a copy; these two bounds show that the view lies
        // within the frame's buffer.
        EXPECT_GE(payload.data(), c.text.data()) << "not a view of the text";
        EXPECT_LE(payload.data() + payload.size(), c.text.data() + c.text.size());
    }
}

struct Refused {
    const char* name;
    std::string text;
    // Only a part, so the full message may also say where in the text the error lies.
    std::string message; // a part of the expected message
};

class RefusedMessage : public testing::TestWithParam<Refused> {};

TEST_P(RefusedMessage, IsRefusedWithItsReason) {
    const auto& row = GetParam();
    auto r = ServerMessage::from_json(row.text);
    // Reading the error is valid only after a refusal, so an accepted text ends the test here and
    // is printed.
    ASSERT_FALSE(r) << "accepted: " << row.text;
    EXPECT_THAT(r.error().message, HasSubstr(row.message));
}

// Each text is meant to break one rule, so that the expected reason can't come from another.
// RepeatedData starts with a valid Status payload, which leaves the second "data" as the fault. An
// absent payload and a null one give different messages for Status, and Ping refuses even an empty
// object. AlertRowMissingSymbol cuts 16 characters, the whole "symbol":"ABCD", member with its
// comma, so the row stays valid JSON. Arrays of one and of three elements bracket the only
// accepted length, two.
INSTANTIATE_TEST_SUITE_P(
    ServerMessageReader,
    RefusedMessage,
    testing::Values(
        Refused{"MissingType", R"({"data":{"connected":true}})", "missing field `type`"},
        Refused{"RepeatedType", R"({"type":"Ping","type":"Ping"})", "duplicate field `type`"},
        Refused{"RepeatedData", R"({"type":"Status","data":{"connected":true},"data":null})",
                "duplicate field `data`"},
        Refused{"PongIsNotAVariant", R"({"type":"Pong"})", "unknown variant `Pong`"},
        Refused{"VariantNamesAreCaseSensitive", R"({"type":"ping"})", "unknown variant `ping`"},
        Refused{"TypeNotAString", R"({"type":3,"data":null})", "invalid type: integer `3`"},
        Refused{"AlertWithoutData", R"({"type":"Alert"})", "missing field `data`"},
        Refused{"NewsWithoutData", R"({"type":"NewsContext"})", "missing field `data`"},
        Refused{"StatusWithoutData", R"({"type":"Status"})", "missing field `data`"},
        Refused{"StatusNullData", R"({"type":"Status","data":null})", "invalid type: null"},
        Refused{"StatusWithoutConnected", R"({"type":"Status","data":{}})",
                "missing field `connected`"},
        Refused{"StatusConnectedNotBoolean", R"({"type":"Status","data":{"connected":"yes"}})",
                "expected a boolean for `connected`"},
        Refused{"PingWithPayload", R"({"type":"Ping","data":{}})", "invalid type: map"},
        Refused{"AlertRowMissingSymbol",
                R"({"type":"Alert","data":)" +
                    std::string(ROW).replace(ROW.find(R"("symbol":"ABCD",)"), 16, "") + "}",
                "missing field `symbol` in `data`"},
        Refused{"AlertRowIsNotAnObject", R"({"type":"Alert","data":[1]})", "in `data`"},
        Refused{"NewsWithAlertPayload", R"({"type":"NewsContext","data":)" + ROW + "}",
                "in `data`"},
        Refused{"TwoDocuments", R"({"type":"Ping"}{"type":"Ping"})", "trailing characters"},
        Refused{"TrailingText", R"({"type":"Ping"} x)", "trailing characters"},
        Refused{"Truncated", R"({"type":"Ping")", "line 1"},
        Refused{"EmptyFrame", "", "EOF"},
        Refused{"ArrayTooShort", R"(["Ping"])", "invalid length 1"},
        Refused{"ArrayTooLong", R"(["Ping",null,null])", "invalid length 3"},
        Refused{"ArrayUnknownVariant", R"(["Pong",null])", "unknown variant `Pong`"},
        Refused{"AString", R"("Ping")", "invalid type: string"}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace vantorel::core
