// Reading answers and writing request bodies, without a network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "api/json_reader.h"
#include "api/records_json.h"
#include "api/request.h"
#include "api/response_lists.h"
#include "api/response_push.h"
#include "api/response_stats.h"

namespace mirt::api {
namespace {

using ::testing::ElementsAre;

std::string ErrorOf(const util::Status& status) { return status.ok() ? "" : status.error().text(); }

constexpr char kNoValue[] = "json: no value before the end of input";
constexpr char kCutOff[] = "json: unexpected end of input";

TEST(DecodeTest, StatsAnswers) {
  struct Case {
    std::string body;
    std::string error;
    std::string message;
    std::int64_t status_code;
    bool has_data;
  };
  const Case cases[] = {
      {R"({"message":"not found","statusCode":404})", "", "not found", 404, false},
      {"", kNoValue, "", 0, false},
      {" \t\r\n ", kNoValue, "", 0, false},
      // Nothing is stored from a value that turns out broken.
      {R"({"message":"early","statusCode":1)", kCutOff, "", 0, false},
      {R"({"message":"early","statusCode":1,})", "json: invalid character '}' at offset 34", "", 0,
       false},
      {"<html><body>Bad Gateway</body></html>", "json: invalid character '<' at offset 0", "", 0,
       false},
      {"null", "", "", 0, false},
      {R"({"statusCode":1} {"statusCode":2})", "", "", 1, false},
      {R"({"statusCode":1}<html>)", "", "", 1, false},
      {R"({"STATUSCODE":7})", "", "", 7, false},
      {R"({"statusCode":1,"StatusCode":2})", "", "", 2, false},
      {R"({"StatusCode":2,"statusCode":1})", "", "", 1, false},
      {R"({"other":[1,{"statusCode":9}],"statusCode":3})", "", "", 3, false},
      {R"({"statusCode":null,"response":{}})", "", "", 0, true},
      {R"({"response":{},"response":null})", "", "", 0, false},
      {R"([{"statusCode":1}])", "json: cannot decode array into value of type ResponseStats", "", 0,
       false},
      {R"("ok")", "json: cannot decode string into value of type ResponseStats", "", 0, false},
      {R"({"message":5,"statusCode":2})",
       "json: cannot decode number 5 into field message of type string", "", 2, false},
      {R"({"statusCode":"2"})", "json: cannot decode string into field statusCode of type int64",
       "", 0, false},
      {R"({"response":[]})",
       "json: cannot decode array into field response of type ResponseStatsData", "", 0, false},
  };
  for (const Case& c : cases) {
    ResponseStats stats;
    EXPECT_EQ(ErrorOf(Decode(c.body, &stats)), c.error) << c.body;
    EXPECT_EQ(stats.Message, c.message) << c.body;
    EXPECT_EQ(stats.StatusCode, c.status_code) << c.body;
    EXPECT_EQ(stats.Data.has_value(), c.has_data) << c.body;
  }
}

TEST(DecodeTest, IntegersByTheirLiteral) {
  struct Case {
    std::string field;
    std::string literal;
    bool fits;
  };
  const Case cases[] = {
      {"totalConnections", "9223372036854775807", true},
      {"totalConnections", "-9223372036854775808", true},
      {"totalConnections", "-0", true},
      {"totalConnections", "9223372036854775808", false},
      {"totalConnections", "1.5", false},
      {"totalConnections", "1e2", false},
      {"totalConnections", "1.0", false},
      {"totalBytesIn", "18446744073709551615", true},
      {"totalBytesIn", "18446744073709551616", false},
      {"totalBytesIn", "-1", false},
      {"totalBytesIn", "-0", false},
  };
  for (const Case& c : cases) {
    const std::string body = R"({"response":{"createdTime":"t",")" + c.field + "\":" + c.literal +
                             R"(,"totalBytesOut":3}})";
    ResponseStats stats;
    const std::string type = c.field == "totalBytesIn" ? "uint64" : "int64";
    EXPECT_EQ(ErrorOf(Decode(body, &stats)), c.fits ? ""
                                                    : "json: cannot decode number " + c.literal +
                                                          " into field response." + c.field +
                                                          " of type " + type)
        << body;
    // A mismatch leaves its field alone and everything else filled.
    ASSERT_TRUE(stats.Data.has_value());
    EXPECT_EQ(stats.Data->CreatedTime, "t");
    EXPECT_EQ(stats.Data->TotalBytesOut, 3u);
    if (!c.fits) {
      EXPECT_EQ(stats.Data->TotalConnections + stats.Data->TotalBytesIn, 0u) << body;
    }
  }
}

TEST(DecodeTest, FirstMismatchIsReportedAfterTheRestIsStored) {
  ResponseStats stats;
  const auto status = Decode(
      R"({"response":{"totalConnections":1.5,"maxTotalConnections":true,"totalBytesIn":7},"message":"m"})",
      &stats);
  EXPECT_EQ(ErrorOf(status),
            "json: cannot decode number 1.5 into field response.totalConnections of type int64");
  EXPECT_EQ(stats.Message, "m");
  EXPECT_EQ(stats.Data->TotalBytesIn, 7u);
}

TEST(DecodeTest, ListAnswers) {
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    std::string body;
    Names data;
    std::string error;
  };
  const Case cases[] = {
      {R"({"response":[]})", std::vector<std::string>{}, ""},
      {R"({"response":null})", std::nullopt, ""},
      {R"({"message":"none"})", std::nullopt, ""},
      {R"({"response":["a",null,"b"]})", std::vector<std::string>{"a", "", "b"}, ""},
      {R"({"response":["a",1,"c"]})", std::vector<std::string>{"a", "", "c"},
       "json: cannot decode number 1 into field response of type string"},
      {R"({"response":"a"})", std::nullopt,
       "json: cannot decode string into field response of type []string"},
      {R"({"response":["x"],"response":["y","z"]})", std::vector<std::string>{"y", "z"}, ""},
  };
  for (const Case& c : cases) {
    ResponseList list;
    EXPECT_EQ(ErrorOf(Decode(c.body, &list)), c.error) << c.body;
    EXPECT_EQ(list.Data, c.data) << c.body;
  }
}

TEST(DecodeTest, PushAnswers) {
  ResponsePushStatus status;
  ASSERT_TRUE(
      Decode(R"({"response":[null,{"id":"p1"},{"id":"p2","stream":{"name":"s","tracks":[1,null,3]},
      "totalSentBytes":5,"TOTALSENTTIME":6,"stream\u212aey":"k","sequence":-3,"sentBytes":2}]})",
             &status)
          .ok());
  ASSERT_TRUE(status.Data.has_value());
  ASSERT_EQ(status.Data->size(), 3u);
  EXPECT_FALSE((*status.Data)[0].has_value());
  EXPECT_EQ((*status.Data)[1]->ID, "p1");
  EXPECT_FALSE((*status.Data)[1]->Stream.has_value());
  const ResponsePushData& push = *(*status.Data)[2];
  EXPECT_EQ(push.Stream->Name, "s");
  EXPECT_THAT(*push.Stream->Tracks, ElementsAre(1, 0, 3));
  EXPECT_EQ(push.TotalSentBytes, 5u);
  EXPECT_EQ(push.TotalSentTime, 6u);
  EXPECT_EQ(push.StreamKey, "k");  // KELVIN SIGN folds to "k"
  EXPECT_EQ(push.Sequence, -3);
  EXPECT_EQ(push.SentBytes, 2u);

  ResponsePushStatus wrong;
  EXPECT_EQ(ErrorOf(Decode(R"({"response":[5,{"id":"p"}]})", &wrong)),
            "json: cannot decode number 5 into field response of type ResponsePushData");
  ASSERT_EQ(wrong.Data->size(), 2u);
  EXPECT_FALSE((*wrong.Data)[0].has_value());
  EXPECT_EQ((*wrong.Data)[1]->ID, "p");
}

TEST(DecodeTest, StartPushAnswerWithOneObjectIsAListOfIt) {
  ResponsePushStatus status;
  ASSERT_TRUE(Decode(R"({"statusCode":200,"response":{"id":"p","state":"ready"}})", &status).ok());
  ASSERT_EQ(status.Data->size(), 1u);
  EXPECT_EQ((*status.Data)[0]->ID, "p");
  EXPECT_EQ((*status.Data)[0]->State, "ready");
}

TEST(DecodeTest, BrokenAndNullValuesLeaveTheRecordAsItWas) {
  for (const char* body : {"null", R"({"message":"new")", "{\"message\":\"new\"}x"}) {
    ResponseList list;
    list.Message = "old";
    list.Data = std::vector<std::string>{"kept"};
    (void)Decode(body, &list);
    const bool stored = body[std::strlen(body) - 1] == 'x';
    EXPECT_EQ(list.Message, stored ? "new" : "old") << body;
    EXPECT_TRUE(list.Data.has_value()) << body;
  }
  // Without a record the syntax is still checked.
  EXPECT_EQ(ErrorOf(Decode("", nullptr)), kNoValue);
  EXPECT_EQ(ErrorOf(Decode("[1,2", nullptr)), kCutOff);
  EXPECT_TRUE(Decode("[1,{}]", nullptr).ok());
}

TEST(DecodeTest, TextsBecomeValidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("a\ud800b")",
       "a\xef\xbf\xbd"
       "b"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\\ud800")", "\\ud800"},
      {"\"\xff\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\u00e9 é \"\n")", "\xc3\xa9 \xc3\xa9 \"\n"},
  };
  for (const auto& [text, want] : cases) {
    const std::string body = R"({"message":)" + text + "}";
    // Whole, and in pieces of one byte: escapes split across pieces.
    for (std::size_t piece : {body.size(), std::size_t{1}}) {
      JsonValue value;
      for (std::size_t i = 0; i < body.size(); i += piece) value.Write(body.substr(i, piece));
      ASSERT_TRUE(value.Finish().ok()) << body;
      JsonBinder binder(value);
      ResponseList list;
      ASSERT_TRUE(ReadRecord(binder, list).ok());
      EXPECT_EQ(list.Message, want) << body << " in pieces of " << piece;
    }
  }
}

TEST(JsonValueTest, StopsAtTheEndOfTheFirstValue) {
  JsonValue object;
  EXPECT_TRUE(object.Write(" {\"a\":"));
  EXPECT_FALSE(object.Write("1} and more"));
  EXPECT_TRUE(object.Finish().ok());

  // A number is complete only when something follows it, or the end.
  JsonValue number;
  EXPECT_TRUE(number.Write("12"));
  EXPECT_TRUE(number.Finish().ok());
  EXPECT_EQ(number.Text(number.tokens()[0]), "12");
}

TEST(EncodeTest, RequestBodies) {
  EXPECT_EQ(ToJson(ResponsePushStart{}),
            R"({"id":"","stream":null,"protocol":"","url":"","streamKey":""})");
  ResponsePushStart start;
  start.ID = "p\"1\\";
  start.Stream = ResponsePushDataStream{"cam é", std::vector<std::int64_t>{}};
  start.Protocol = "rtmp\n\r\t\x01\x1f\x7f";
  start.URL = "rtmp://h/a?x=1&y=<2>";
  start.StreamKey = "\xe2\x80\xa8\xe2\x80\xa9\xff.";
  EXPECT_EQ(ToJson(start),
            R"({"id":"p\"1\\","stream":{"name":"cam é","tracks":[]},)"
            R"("protocol":"rtmp\n\r\t\u0001\u001f)"
            "\x7f"
            R"(","url":"rtmp://h/a?x=1\u0026y=\u003c2\u003e","streamKey":"\u2028\u2029\ufffd."})");
  start.Stream->Tracks = {1, -2};
  start.Stream->Name = "";
  EXPECT_THAT(ToJson(start), ::testing::HasSubstr(R"("stream":{"name":"","tracks":[1,-2]})"));
  start.Stream->Tracks.reset();
  EXPECT_THAT(ToJson(start), ::testing::HasSubstr(R"("stream":{"name":"","tracks":null})"));
  EXPECT_EQ(ToJson(idJSON{"x&y"}), R"({"id":"x\u0026y"})");
}

TEST(BuildPathTest, EachArgumentIsOneSegment) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain-._~Z9", "plain-._~Z9"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"?", "%3F"},
      {"#", "%23"},
      {"%", "%25"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [name, segment] : cases) {
    EXPECT_EQ(BuildPath("/v1/vhosts/%s/apps/%s:pushes", {name, "x"}),
              "/v1/vhosts/" + std::string(segment) + "/apps/x:pushes")
        << name;
  }
}

}  // namespace
}  // namespace mirt::api
