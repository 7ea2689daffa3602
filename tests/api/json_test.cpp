// Reading answers and writing request bodies, without a network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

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

// An empty text stands for success, so each table below holds the expected outcome in one string:
// comparing it checks both that a decode failed and what it said, and "" demands that it did not
// fail.
std::string ErrorOf(const util::Status& status) { return status.ok() ? "" : status.error().text(); }

// What a body with nothing but blanks gives, or none at all; a body that starts a value and stops
// inside it gives kCutOff instead.
constexpr char kNoValue[] = "json: no value before the end of input";
constexpr char kCutOff[] = "json: unexpected end of input";

// Every row decodes into a fresh record, so 0, "" and false in a row mean that the field was never
// filled. A syntax error leaves all of them so, while a type mismatch costs only its own field.
TEST(DecodeTest, StatsAnswers) {
  struct Case {
    std::string body;
    std::string error;
    std::string message;
    std::int64_t status_code;
    bool has_data;
  };
  // Offsets in the messages count bytes from 0: in the row with the trailing comma, the comma is
  // byte 33 and the brace after it byte 34. Text behind the first complete value is ignored, keys
  // match whatever their case, and of repeated keys the last one counts.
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
      // A quoted literal is cut.
      {R"({"statusCode":)" + std::string(50, '7') + "}",
       "json: cannot decode number " + std::string(40, '7') +
           "... into field statusCode of type int64",
       "", 0, false},
  };
  // The fields are compared in failing rows too: {"message":5,"statusCode":2} must report the
  // number and still leave 2 in StatusCode.
  for (const Case& c : cases) {
    ResponseStats stats;
    EXPECT_EQ(ErrorOf(Decode(c.body, &stats)), c.error) << c.body;
    EXPECT_EQ(stats.Message, c.message) << c.body;
    EXPECT_EQ(stats.StatusCode, c.status_code) << c.body;
    EXPECT_EQ(stats.Data.has_value(), c.has_data) << c.body;
  }
}

// The connections and throughputs take what fits them; anything else leaves that field
// absent, and the answer decodes as if it were not there.
TEST(DecodeTest, TolerantFieldsLeaveOutOnlyWhatTheyCannotTake) {
  // Puts one answer into one line: the connections, each followed by a blank, then the average or
  // "-", then the total. std::to_string writes six decimals, hence "llhls=1.000000 webrtc=2.000000
  // 8.000000 5". The connections come in the byte order of their names, not in that of the body,
  // and the expected texts depend on it.
  const auto shown = [](const ResponseStatsData& data) {
    std::string text;
    for (const JsonCount& count : data.Connections) {
      text += count.name + "=" + std::to_string(count.value) + " ";
    }
    text += data.AvgThroughputIn ? std::to_string(*data.AvgThroughputIn) : "-";
    return text + " " + std::to_string(data.TotalConnections);
  };
  struct Case {
    std::string response;
    std::string want;
  };
  // One byte more than a name may have, so its entry is left out. Further down,
  // long_name.substr(1) has exactly kMaxCountName bytes and is taken.
  const std::string long_name(kMaxCountName + 1, 'x');
  // Two ways for a number not to fit: 1e400 is beyond the range of a double, and a literal of 41
  // digits is too long although its value would be in range. One of 40 digits is still taken,
  // rounded to the nearest double.
  const Case cases[] = {
      {R"({"connections":{"webrtc":2,"llhls":1},"avgThroughputIn":8})",
       "llhls=1.000000 webrtc=2.000000 8.000000 5"},
      {R"({})", "- 5"},
      {R"({"connections":null,"avgThroughputIn":null})", "- 5"},
      {R"({"connections":[1,2],"avgThroughputIn":"8"})", "- 5"},
      {R"({"connections":"webrtc","avgThroughputIn":{"a":[1]}})", "- 5"},
      {R"({"connections":true,"avgThroughputIn":[{}]})", "- 5"},
      {R"({"avgThroughputIn":1.5e3,"avgThroughputIn":-0.25})", "-0.250000 5"},
      {R"({"avgThroughputIn":1e400})", "- 5"},
      {R"({"avgThroughputIn":)" + std::string(40, '1') + "}",
       "1111111111111111161655750653203590414336.000000 5"},
      {R"({"avgThroughputIn":)" + std::string(41, '1') + "}", "- 5"},
      // Open key set; the last of repeated names; members of other kinds left out.
      {R"({"connections":{"b":1,"a":2,"b":3,"c":"4","d":null,"e":{"f":1},"g":[],"h":true}})",
       "a=2.000000 b=3.000000 - 5"},
      {R"({"connections":{"WebRTC":1,"webrtc":2,"":3}})",
       "=3.000000 WebRTC=1.000000 webrtc=2.000000 - 5"},
      {"{\"connections\":{\"\xff\":1,\"" + long_name + "\":2,\"ok\":3}}",
       "ok=3.000000 \xef\xbf\xbd=1.000000 - 5"},
      // A later value replaces an earlier one whatever its kind.
      {R"({"connections":{"a":1},"connections":5,"avgThroughputIn":1,"avgThroughputIn":"x"})",
       "- 5"},
  };
  for (const Case& c : cases) {
    ResponseStats stats;
    // The fields under test stand in the body twice. First they are wrapped in the unknown key
    // "x", where they must be passed over; then they are spliced into a second "response", which
    // replaces the first, by cutting off their closing brace and appending the total. "{}" leaves
    // only "{" after the cut, so it gets no comma. The 5 at the end of each expected line comes
    // from the second total and shows that reading went on after the odd values.
    const std::string body = R"({"response":{"totalConnections":5,"x":)" + c.response +
                             R"(,"y":0},"response":)" +
                             c.response.substr(0, c.response.size() - 1) +
                             (c.response == "{}" ? "" : ",") + R"("totalConnections":5}})";
    EXPECT_EQ(ErrorOf(Decode(body, &stats)), "") << body;
    ASSERT_TRUE(stats.Data.has_value()) << body;
    EXPECT_EQ(shown(*stats.Data), c.want) << body;
  }

  // Cut anywhere, the longest name and number taken and the next longer left out still.
  const std::string body = R"({"response":{"connections":{")" + long_name + R"(":1,")" +
                           long_name.substr(1) + R"(":2},"avgThroughputIn":)" +
                           std::string(41, '1') + R"(,"avgThroughputOut":)" + std::string(40, '2') +
                           "}}";
  // Both ends are included, so the first or the second piece is empty once each. Every cut must
  // leave the same record: one connection, with the value 2 of the shorter name, no average in (41
  // digits) and an average out (40 digits).
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    ResponseStats stats;
    JsonReader reader(stats, kResponseStatsJson);
    reader.Write(std::string_view(body).substr(0, cut));
    reader.Write(std::string_view(body).substr(cut));
    ASSERT_EQ(ErrorOf(reader.Finish()), "") << cut;
    ASSERT_EQ(stats.Data->Connections.size(), 1u) << cut;
    ASSERT_EQ(stats.Data->Connections[0].value, 2) << cut;
    ASSERT_FALSE(stats.Data->AvgThroughputIn.has_value()) << cut;
    ASSERT_TRUE(stats.Data->AvgThroughputOut.has_value()) << cut;
  }

  // The connections count against the list limit.
  ResponseStats stats;
  // The third connection exceeds the limit of 2. Unlike a value of the wrong kind, this is not
  // tolerated: it is an error, and its path names the nested field.
  JsonReader reader(stats, kResponseStatsJson, {.max_list_entries = 2});
  reader.Write(R"({"response":{"connections":{"a":1,"b":2,"c":3}}})");
  EXPECT_EQ(ErrorOf(reader.Finish()),
            "json: list of more than 2 entries in field response.connections (raise "
            "api.max_list_entries to allow more)");
}

// The spelling decides, not the value: 1.0 and 1e2 are whole numbers and still refused. The limits
// are exact, 2^63-1 and -2^63 for the signed field and 2^64-1 for the unsigned one, each tried
// with its first neighbour beyond, save below -2^63. "-0" fits the signed field, but no minus sign
// fits the unsigned one.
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
    // The literal stands between two good fields, for instance
    // {"response":{"createdTime":"t","totalConnections":1.5,"totalBytesOut":3}}, so that a refused
    // number can be seen to disturb neither the field before it nor the one after it.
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
    // Just one of the two fields is in the body and the other keeps its default 0, so a sum of 0
    // covers whichever field the row names.
    if (!c.fits) {
      EXPECT_EQ(stats.Data->TotalConnections + stats.Data->TotalBytesIn, 0u) << body;
    }
  }
}

// The body has two mismatches, 1.5 and true, and only the first is reported. The total of 7 and
// the message follow both of them and must be stored all the same, so a caller can get an error
// and a filled record from one call.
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

// An absent list and an empty one stay apart: null or no "response" gives no list, [] gives one
// without entries. An entry that is null or of the wrong type keeps its place as "", so the
// entries after it do not move up. A second "response" replaces the first list instead of adding
// to it.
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

  // An entry of the wrong type leaves an absent push in its place, and the good one after it is
  // still read. The element type is named in the error, without brackets, because the list itself
  // was fine.
  ResponsePushStatus wrong;
  EXPECT_EQ(ErrorOf(Decode(R"({"response":[5,{"id":"p"}]})", &wrong)),
            "json: cannot decode number 5 into field response of type ResponsePushData");
  ASSERT_EQ(wrong.Data->size(), 2u);
  EXPECT_FALSE((*wrong.Data)[0].has_value());
  EXPECT_EQ((*wrong.Data)[1]->ID, "p");
}

// The field of type list also takes a bare object and makes it the only entry, so that callers
// handle one shape for both kinds of answer.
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
    // Only the third body, the one ending in 'x', holds a complete object: it is stored and the
    // 'x' behind it ignored. A bare null stores nothing, and neither does the body cut off before
    // its closing brace.
    const bool stored = body[std::strlen(body) - 1] == 'x';
    EXPECT_EQ(list.Message, stored ? "new" : "old") << body;
    // None of the bodies names "response", so the old list stays even where the message is
    // replaced: decoding fills the fields it meets and does not reset the record first.
    EXPECT_TRUE(list.Data.has_value()) << body;
  }
  // Without a record the syntax is still checked.
  EXPECT_EQ(ErrorOf(Decode("", nullptr)), kNoValue);
  // With nullptr there is nothing to compare types with, so an array passes, but a body that ends
  // too early still fails.
  EXPECT_EQ(ErrorOf(Decode("[1,2", nullptr)), kCutOff);
  EXPECT_TRUE(Decode("[1,{}]", nullptr).ok());
}

// A surrogate pair joins into one character (U+1F600, four bytes); a surrogate without its partner
// becomes U+FFFD, the bytes ef bf bd. After a lone high surrogate the next escape is looked at
// afresh, so a pair following it survives.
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
    // The text brings its own quotes and goes in as it stands, so each row controls the exact
    // bytes between them.
    const std::string body = R"({"message":)" + text + "}";
    // Whole, and in pieces of one byte: escapes split across pieces.
    for (std::size_t piece : {body.size(), std::size_t{1}}) {
      ResponseList list;
      JsonReader reader(list, kResponseListJson);
      // With a piece of body.size() the loop runs once and writes everything; with 1 it writes
      // every byte alone, so both halves of a pair, and the digits of each escape, reach the
      // reader in separate calls.
      for (std::size_t i = 0; i < body.size(); i += piece) reader.Write(body.substr(i, piece));
      ASSERT_TRUE(reader.Finish().ok()) << body;
      EXPECT_EQ(list.Message, want) << body << " in pieces of " << piece;
    }
  }
}

// The path gives field names joined by dots and no list positions, so a bad entry anywhere in
// "response" is reported under the same path. A wrong value for the whole list names the list type
// ([]int64), a wrong entry the type of the entry (int64).
TEST(DecodeTest, MismatchesNameTheFieldPathAndType) {
  struct Case {
    std::string body;
    std::string error;
  };
  // In the row with the syntax error, the comma is byte 12 and the brace at fault byte 13. The
  // mismatch of "message" came earlier but is not reported.
  const Case cases[] = {
      {"[]", "json: cannot decode array into value of type ResponsePushStatus"},
      {R"({"response":"x"})",
       "json: cannot decode string into field response of type []ResponsePushData"},
      {R"({"response":[{"sequence":"1"}]})",
       "json: cannot decode string into field response.sequence of type int64"},
      {R"({"response":[{"sentBytes":true}]})",
       "json: cannot decode bool into field response.sentBytes of type uint64"},
      {R"({"response":[{"stream":[]}]})",
       "json: cannot decode array into field response.stream of type ResponsePushDataStream"},
      {R"({"response":[{"stream":{"tracks":[1,"x"]}}]})",
       "json: cannot decode string into field response.stream.tracks of type int64"},
      {R"({"response":{"stream":{"tracks":{}}}})",
       "json: cannot decode object into field response.stream.tracks of type []int64"},
      // Values passed over hold keys of the record's fields; none of them is stored.
      {R"({"message":{"statusCode":9},"other":{"statusCode":8},"statusCode":3})",
       "json: cannot decode object into field message of type string"},
      // A syntax error wins over a mismatch met before it.
      {R"({"message":5,})", "json: invalid character '}' at offset 13"},
  };
  for (const Case& c : cases) {
    ResponsePushStatus status;
    EXPECT_EQ(ErrorOf(Decode(c.body, &status)), c.error) << c.body;
    // Only the row with the passed-over objects holds this text, and it alone has a status to
    // compare.
    if (c.body.find("\"statusCode\":3") != std::string::npos) {
      EXPECT_EQ(status.StatusCode, 3) << c.body;
    }
  }
}

// A repeated key starts its value anew and merges nothing: after the second "response" the bytes
// in are 0 again, not 1. The same holds further down, where the second "stream" of a push drops
// the name "s" that the first one gave.
TEST(DecodeTest, RepeatedKeysReplaceWhatCameBefore) {
  ResponseStats stats;
  ASSERT_TRUE(
      Decode(R"({"response":{"totalBytesIn":1},"response":{"totalBytesOut":2}})", &stats).ok());
  EXPECT_EQ(stats.Data->TotalBytesIn, 0u);
  EXPECT_EQ(stats.Data->TotalBytesOut, 2u);

  ResponsePushStatus pushes;
  ASSERT_TRUE(Decode(R"({"response":[{"id":"a"}],"response":[{"id":"b","stream":{"name":"s"},)"
                     R"("stream":{"tracks":[1]}},null]})",
                     &pushes)
                  .ok());
  // Two entries, both from the second list; had the lists been joined there would be three.
  ASSERT_EQ(pushes.Data->size(), 2u);
  const ResponsePushData& push = *(*pushes.Data)[0];
  EXPECT_EQ(push.ID, "b");
  EXPECT_EQ(push.Stream->Name, "");
  EXPECT_THAT(*push.Stream->Tracks, ElementsAre(1));
  EXPECT_FALSE((*pushes.Data)[1].has_value());
}

// A record whose names differ only in case, to tell an exact match from a caseless one.
struct Cased {
  // The fields start at 0, so the one that took the 7 can be told from the others afterwards.
  std::int64_t upper_k = 0;
  std::int64_t lower_k = 0;
  std::int64_t sum = 0;
};
// The order matters: "K" has to stand before "k". Otherwise the key "k" would find its own field
// under either rule, and an exact match could not be told from the first caseless one.
constexpr JsonField kCasedFields[] = {
    JsonMember<&Cased::upper_k>("K"),
    JsonMember<&Cased::lower_k>("k"),
    JsonMember<&Cased::sum>("Sum"),
};
constexpr JsonRecord<Cased> kCasedJson = MakeJsonRecord<Cased>("Cased", kCasedFields);

TEST(DecodeTest, ExactKeyFirstThenTheFirstCaselessOne) {
  struct Case {
    std::string key;
    std::string field;  // the field that takes the value; empty: none
  };
  // Matching compares characters, not bytes: KELVIN SIGN is three bytes long and matches the
  // one-byte "K", and LATIN SMALL LETTER LONG S matches "S", raw or written as an escape. A byte
  // that is not UTF-8 matches nothing, wherever it stands in the key.
  const Case cases[] = {
      {"k", "k"},  // exact, though "K" comes first and matches caselessly
      {"K", "K"},
      {"\xe2\x84\xaa", "K"},  // KELVIN SIGN: the first caseless match
      {"Sum", "Sum"},
      {"sUM", "Sum"},
      {"\xc5\xbfum", "Sum"},  // LATIN SMALL LETTER LONG S
      {"\\u017fum", "Sum"},
      {"Su", ""},
      {"Summ", ""},
      {"S\xffm", ""},  // length, first and last byte alike
      {"Sum\xff", ""},
      {"\xffSum", ""},
      {"\xe2\x84", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Cased record;
    JsonReader reader(record, kCasedJson);
    reader.Write("{\"" + c.key + "\":7}");
    ASSERT_TRUE(reader.Finish().ok()) << c.key;
    // Names the field that holds the 7, or "" when the key matched none and its value was passed
    // over.
    const std::string field = record.upper_k == 7   ? "K"
                              : record.lower_k == 7 ? "k"
                              : record.sum == 7     ? "Sum"
                                                    : "";
    EXPECT_EQ(field, c.field) << c.key;
  }

  // The answers' own names, caselessly and with invalid UTF-8 beside them.
  ResponsePushStatus status;
  // The literal is split after "\xbf" because the "e" of "entTime" is a hex digit and would be
  // drawn into the escape. That key still reaches TotalSentTime, while "\xffsentTime" and
  // "vhost\xff" match no field, so SentTime and VHost keep their defaults.
  ASSERT_TRUE(Decode(R"({"response":[{"SEQUENCE":1,"sentbytes":2,"totalsentbytes":3,)"
                     "\"total\xc5\xbf"
                     "entTime\":4,\"\xffsentTime\":5,\"vhost\xff\":\"x\"}]})",
                     &status)
                  .ok());
  const ResponsePushData& push = *(*status.Data)[0];
  EXPECT_EQ(push.Sequence, 1);
  EXPECT_EQ(push.SentBytes, 2u);
  EXPECT_EQ(push.TotalSentBytes, 3u);
  EXPECT_EQ(push.TotalSentTime, 4u);
  EXPECT_EQ(push.SentTime, 0u);
  EXPECT_EQ(push.VHost, "");
}

// The replacement applies wherever a text is stored, in list entries and nested records as well as
// at the top. The lone c3 at the end of "a\xc3" must not wait for a second byte or swallow the
// closing quote, and the overlong c0 af counts as two bad bytes.
TEST(DecodeTest, StoredTextsInListsAndRecordsBecomeValidUtf8) {
  ResponseList list;
  ASSERT_TRUE(Decode("{\"response\":[\"ok\",\"\xff\",\"a\xc3\",\"\\udc00\"]}", &list).ok());
  EXPECT_THAT(*list.Data, ElementsAre("ok", "\xef\xbf\xbd", "a\xef\xbf\xbd", "\xef\xbf\xbd"));

  ResponsePushStatus status;
  ASSERT_TRUE(
      Decode("{\"response\":[{\"id\":\"\xed\xa0\x80\",\"stream\":{\"name\":\"\xc0\xaf\"}}]}",
             &status)
          .ok());
  EXPECT_EQ((*status.Data)[0]->ID, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ((*status.Data)[0]->Stream->Name, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(DecodeTest, AnyCutIntoTwoPiecesReadsAsTheWhole) {
  // Escapes after a long run without any, escaped quotes and backslashes
  // before them, long literals and keys, texts stored and passed over: every
  // one of them cut somewhere. Again after a passed-over text long enough
  // for the value to be taken in slices, from before the cut or from after.
  const std::string text = std::string(40, 'a') + R"(\ud83d\ude00 \ud800 \\ud800 \"\udc00)";
  const std::string want =
      std::string(40, 'a') + "\xf0\x9f\x98\x80 \xef\xbf\xbd \\ud800 \"\xef\xbf\xbd";
  struct Case {
    std::string body;
    std::string error;
    std::size_t offset = std::string::npos;  // of a syntax error, appended to `error`
  };
  // The 41 in the last row is the 12 bytes before `text` plus the 29 between it and the stray
  // backslash: its closing quote, the empty "response" and the key "statusCode" with its colon.
  const Case cases[] = {
      {R"({"message":")" + text +
           R"(","response":["\ud800x","y\\"],"other":"passed \ud800 over","STATUScode":-123456789})",
       ""},
      {R"({"message":")" + text + R"(","statusCode":1.25e+300,"response":null})",
       "json: cannot decode number 1.25e+300 into field statusCode of type int64"},
      {R"({"message":")" + text + R"(","response":[],"statusCode":\ud800})",
       "json: invalid character '\\\\' at offset ", text.size() + 41},
  };
  // The long lead has 10 + 1048496 + 2 = 1048508 bytes, so the 1 MiB mark falls 68 bytes behind
  // it, among the escapes of the message. A change to the length of `text` or to the 80 moves that
  // point.
  const std::string long_lead = R"({"other":")" + std::string((1u << 20) - 80, 'a') + R"(",)";
  for (const std::string& lead : {std::string("{"), long_lead}) {
    for (const Case& c : cases) {
      // The lead already opens the object, so the row's own brace is dropped; a syntax error then
      // lies lead.size() - 1 bytes further on, which is 0 for the short lead.
      const std::string body = lead + c.body.substr(1);
      const std::string error = c.offset == std::string::npos
                                    ? c.error
                                    : c.error + std::to_string(c.offset + lead.size() - 1);
      // Cutting starts at the last byte of the lead: for "{" that is 0, every possible cut, and
      // for the long lead it spares a million cuts inside the filler.
      for (std::size_t cut = lead.size() - 1; cut <= body.size(); ++cut) {
        ResponseList list;
        JsonReader reader(list, kResponseListJson);
        reader.Write(std::string_view(body).substr(0, cut));
        reader.Write(std::string_view(body).substr(cut));
        ASSERT_EQ(ErrorOf(reader.Finish()), error) << c.body << " cut at " << cut;
        // After a syntax error the message is not compared, since what is stored then depends on
        // the length: a short broken body stores nothing, as StatsAnswers expects, but in a long
        // one the fields read early may be in the record already, as in
        // BytesThatAreNotStoredAreNotKept.
        if (!c.error.starts_with("json: invalid")) {
          ASSERT_EQ(list.Message, want) << c.body << " cut at " << cut;
        }
        if (c.error.empty()) {
          ASSERT_THAT(*list.Data, ElementsAre("\xef\xbf\xbdx", "y\\")) << " cut at " << cut;
          ASSERT_EQ(list.StatusCode, -123456789) << " cut at " << cut;
        }
      }
    }
  }
}

// The bytes the heap holds now.
std::size_t HeapInUse() {
  // uordblks counts the blocks in use inside the allocator's arenas, hblkhd those mapped on their
  // own. Large buffers are usually mapped, so without the second a reader that kept the filler
  // could go unnoticed.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Every row puts the filler where nothing has to be kept: between tokens, in values and keys no
// field wants, and in values that cannot fit their field. For the long number only the 40 digits
// quoted in the error are needed.
TEST(JsonReaderTest, BytesThatAreNotStoredAreNotKept) {
  // `head`, 16 MiB of `filler`, then `tail`, in pieces of 64 KiB.
  constexpr std::size_t kFill = 16u << 20;
  struct Case {
    std::string head;
    char filler;
    std::string tail;
    std::string error;
  };
  const std::string syntax_head = R"({"message":"m","response":[)";
  const Case cases[] = {
      {"{", ' ', R"("message":"m"})", ""},
      {R"({"other":)", '1', R"(,"message":"m"})", ""},
      {R"({"other":")", 'a', R"(","message":"m"})", ""},
      {R"({")", 'k', R"(":1,"message":"m"})", ""},
      {R"({"message":"m","statusCode":)", '1', "}",
       "json: cannot decode number " + std::string(40, '1') +
           "... into field statusCode of type int64"},
      {R"({"message":"m","statusCode":")", 'a', R"("})",
       "json: cannot decode string into field statusCode of type int64"},
      // A syntax error is located however far it is.
      {syntax_head, ' ', "x]",
       "json: invalid character 'x' at offset " + std::to_string(syntax_head.size() + kFill)},
  };
  const std::size_t kPiece = 64u << 10;
  for (const Case& c : cases) {
    // Made before the heap is measured, so the piece itself does not count as growth.
    const std::string fill(kPiece, c.filler);
    ResponseList list;
    JsonReader reader(list, kResponseListJson);
    reader.Write(c.head);
    const std::size_t before = HeapInUse();
    for (std::size_t n = 0; n < kFill; n += kPiece) reader.Write(fill);
    // 256 writes bring in 16 MiB, and the heap may grow by less than 4 MiB. That leaves room for
    // working buffers but not for keeping the filler.
    EXPECT_LT(HeapInUse(), before + (4u << 20)) << c.head;
    reader.Write(c.tail);
    EXPECT_EQ(ErrorOf(reader.Finish()), c.error) << c.head;
    // This holds in the last row too, although its value turns out broken: the message stood
    // before 16 MiB of blanks and has been stored by the time the error is met.
    EXPECT_EQ(list.Message, "m") << c.head;
  }
}

TEST(JsonReaderTest, BlanksCountAgainstTheCap) {
  JsonReader reader;
  reader.Write("{");
  const std::string blanks(1u << 20, ' ');
  int taken = 0;
  while (reader.Write(blanks)) ++taken;
  // The brace and 63 MiB of blanks are one byte over 63 MiB and pass; the next piece would make it
  // one byte over 64 MiB and is refused.
  EXPECT_EQ(taken, 63);
  EXPECT_EQ(ErrorOf(reader.Finish()), "json: value larger than 64 MiB");
}

// Each list is counted by itself: the first row fills both "response" and "tracks" to the limit of
// 3 and passes. Null entries count like the others.
TEST(JsonReaderTest, ListsHoldAtMostTheirLimit) {
  const std::string raise = " (raise api.max_list_entries to allow more)";
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"response":[{},null,{"stream":{"tracks":[1,2,3]}}]})", ""},
      {R"({"response":[{},null,{},{}]})",
       "json: list of more than 3 entries in field response" + raise},
      {R"({"response":{"stream":{"tracks":[1,2,null,4]}}})",
       "json: list of more than 3 entries in field response.stream.tracks" + raise},
  };
  for (const Case& c : cases) {
    ResponsePushStatus status;
    JsonReader reader(status, kResponsePushStatusJson, {.max_list_entries = 3});
    reader.Write(c.body);
    EXPECT_EQ(ErrorOf(reader.Finish()), c.error) << c.body;
    // Going over the limit ends the reading, so the reader does not report the value as complete.
    EXPECT_EQ(reader.complete(), c.error.empty()) << c.body;
  }

  // By default, 100 000 names.
  std::string names = R"({"response":["")";
  // Starts at 1 because the opening text already holds the first name: 99999 more make exactly the
  // default limit, and one further name must fail.
  for (int i = 1; i < 100000; ++i) names += R"(,"")";
  ResponseList list;
  ASSERT_EQ(ErrorOf(Decode(names + "]}", &list)), "");
  EXPECT_EQ(list.Data->size(), 100000u);
  EXPECT_EQ(ErrorOf(Decode(names + R"(,"one more"]})", &list)),
            "json: list of more than 100000 entries in field response" + raise);
  EXPECT_EQ(list.Data->size(), 100000u);
}

TEST(JsonReaderTest, RecordsStayWithinAMultipleOfTheAnswer) {
  // Pushes as the media server writes them, all texts empty: the records are
  // smaller than their bytes.
  std::string real = R"({"response":[)";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) real += ',';
    real += R"({"app":"","createdTime":"","finishTime":"","id":"","isConfig":false,)"
            R"("protocol":"","sentBytes":0,"sentTime":0,"sequence":0,"startTime":"","state":"",)"
            R"("stream":{"name":"","trackIds":[],"variantNames":[]},"streamKey":"",)"
            R"("totalsentBytes":0,"totalsentTime":0,"url":"","vhost":""})";
  }
  ResponsePushStatus status;
  ASSERT_TRUE(Decode(real + "]}", &status).ok());
  EXPECT_EQ(status.Data->size(), 1000u);

  // Empty entries make records some 200 times their size.
  std::string empty = R"({"response":[{})";
  // 50000 entries are well below the list limit, so only the size rule can refuse them. The body
  // has 150014 bytes, which allows 16 * 150014 + 65536 = 2465760 bytes of records, about 49 for
  // each entry; a ResponsePushData takes more.
  for (int i = 1; i < 50000; ++i) empty += ",{}";
  empty += "]}";
  ResponsePushStatus none;
  EXPECT_EQ(ErrorOf(Decode(empty, &none)), "json: records decoded from the first " +
                                               std::to_string(empty.size()) +
                                               " bytes exceed 16 times their size plus 64 KiB");
  // Not even the entries read before the limit was hit reach the record.
  EXPECT_FALSE(none.Data.has_value());
}

// Write returns true while the value can go on and false once it has ended, which tells the caller
// to stop sending. What follows the closing brace in the same piece is ignored and no error.
TEST(JsonReaderTest, StopsAtTheEndOfTheFirstValue) {
  JsonReader object;
  EXPECT_TRUE(object.Write(" {\"a\":"));
  EXPECT_FALSE(object.Write("1} and more"));
  EXPECT_TRUE(object.Finish().ok());

  // A number is complete only when something follows it, or the end.
  ResponseStats stats;
  JsonReader number(stats, kResponseStatsJson);
  EXPECT_TRUE(number.Write("1"));
  // The two pieces make the one number 12; only Finish settles that no further digit comes.
  EXPECT_TRUE(number.Write("2"));
  EXPECT_EQ(ErrorOf(number.Finish()),
            "json: cannot decode number 12 into value of type ResponseStats");
  // Complete means that the value was read to its end, not that it fitted: the mismatch was
  // reported just above.
  EXPECT_TRUE(number.complete());
}

// An absent stream is written as null, with its key still there, and the fields come in a fixed
// order, so whole bodies can be compared as text.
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
  // No tracks and an empty list differ on the wire: the reset optional gives null, the empty
  // vector above gives [].
  start.Stream->Tracks.reset();
  EXPECT_THAT(ToJson(start), ::testing::HasSubstr(R"("stream":{"name":"","tracks":null})"));
  EXPECT_EQ(ToJson(idJSON{"x&y"}), R"({"id":"x\u0026y"})");
}

// Whatever a name holds, it stays within its segment: "a/b" becomes "a%2Fb" and adds no level to
// the path. There is no escape for "%" in the pattern, so "a%s%%s%" with x and y gives "ax%y%":
// the second "%" stays and the "%s" after it takes y.
TEST(BuildPathTest, EachArgumentIsOneSegment) {
  // Letters, digits and the marks - . _ ~ stay; other bytes are encoded one by one in upper-case
  // hex, so "é", two bytes in UTF-8, gives "%C3%A9".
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
    // Only the arguments are encoded; the ":pushes" of the pattern keeps its colon. An empty name
    // leaves an empty segment, "/v1/vhosts//apps/x:pushes".
    EXPECT_EQ(BuildPath("/v1/vhosts/%s/apps/%s:pushes", {name, "x"}),
              "/v1/vhosts/" + std::string(segment) + "/apps/x:pushes")
        << name;
  }
  // A "%s" without an argument left, and a "%" not before "s", stay as written.
  EXPECT_EQ(BuildPath("a%s%%s%", {"x", "y"}), "ax%y%");
  EXPECT_EQ(BuildPath("/%s/%s", {"a b"}), "/a%20b/%s");
  // Arguments beyond the last "%s" are ignored.
  EXPECT_EQ(BuildPath("/v1", {"unused"}), "/v1");
}

}  // namespace
}  // namespace mirt::api
