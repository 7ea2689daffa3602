/*
 * Reads, starts and stops the pushes of an application. Answers go through constexpr field tables
 * that nest from the stream to the push to the whole answer, while request bodies are written by
 * hand, piece by piece, into a string. The status call returns a record or an error, the start
 * call can return both, and the stop call returns only a status. The default variants fill in the
 * names from the Client and forward.
 */
#include "api/response_push.h"

#include "api/records_json.h"
#include "api/request.h"
#include "platform/util/json_string.h"

namespace mirt::api {
namespace {

using Stream = ResponsePushDataStream;
using Data = ResponsePushData;

constexpr JsonField kStreamFields[] = {
    JsonMember<&Stream::Name>("name"),
    JsonMember<&Stream::Tracks>("tracks"),
};
// Stands before kDataFields because the "stream" entry there refers to it; kDataJson precedes
// kStatusFields for the same reason.
constexpr JsonRecord<Stream> kStreamJson =
    MakeJsonRecord<Stream>("ResponsePushDataStream", kStreamFields);

constexpr JsonField kDataFields[] = {
    JsonMember<&Data::VHost>("vhost"),
    JsonMember<&Data::App>("app"),
    JsonMember<&Data::ID>("id"),
    JsonMember<&Data::Stream>("stream", kStreamJson),
    JsonMember<&Data::State>("state"),
    JsonMember<&Data::Protocol>("protocol"),
    JsonMember<&Data::URL>("url"),
    JsonMember<&Data::StreamKey>("streamKey"),
    JsonMember<&Data::CreatedTime>("createdTime"),
    JsonMember<&Data::FinishedTime>("finishedTime"),
    JsonMember<&Data::StartTime>("startTime"),
    JsonMember<&Data::Sequence>("sequence"),
    JsonMember<&Data::SentBytes>("sentBytes"),
    JsonMember<&Data::SentTime>("sentTime"),
    JsonMember<&Data::TotalSentBytes>("totalsentBytes"),
    JsonMember<&Data::TotalSentTime>("totalsentTime"),
};
constexpr JsonRecord<Data> kDataJson = MakeJsonRecord<Data>("ResponsePushData", kDataFields);

constexpr JsonField kStatusFields[] = {
    JsonMember<&ResponsePushStatus::Message>("message"),
    JsonMember<&ResponsePushStatus::StatusCode>("statusCode"),
    // The start call answers with one push object, not a list of them.
    JsonMember<&ResponsePushStatus::Data>("response", kDataJson, /*object_as_list=*/true),
};

// Request bodies escape as for HTML, so a name can never close a script or tag around it.
void AppendText(std::string& out, std::string_view text) {
  util::AppendJsonString(out, text, util::JsonEscaping::kHtmlSafe);
}

// Appends the stream as an object, or null when there is none. Name cam with tracks 1 and 2 gives
// {"name":"cam","tracks":[1,2]}.
void WriteStream(std::string& out, const std::optional<Stream>& stream) {
  if (!stream) {
    out += "null";
    return;
  }
  out += "{\"name\":";
  AppendText(out, stream->Name);
  out += ",\"tracks\":";
  // Absent and empty tracks stay distinct on the wire: null for the first, [] for the second.
  if (!stream->Tracks) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < stream->Tracks->size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string((*stream->Tracks)[i]);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

constexpr JsonRecord<ResponsePushStatus> kResponsePushStatusJson =
    MakeJsonRecord<ResponsePushStatus>("ResponsePushStatus", kStatusFields);

// Only appends, so whatever `out` already holds stays in front. The commas and colons sit inside
// the key literals: a new field must bring its own leading comma.
void WriteRecord(std::string& out, const ResponsePushStart& record) {
  out += "{\"id\":";
  AppendText(out, record.ID);
  out += ",\"stream\":";
  WriteStream(out, record.Stream);
  out += ",\"protocol\":";
  AppendText(out, record.Protocol);
  out += ",\"url\":";
  AppendText(out, record.URL);
  out += ",\"streamKey\":";
  AppendText(out, record.StreamKey);
  out += '}';
}

void WriteRecord(std::string& out, const idJSON& record) {
  out += "{\"id\":";
  AppendText(out, record.ID);
  out += '}';
}

std::string ToJson(const ResponsePushStart& record) {
  std::string out;
  WriteRecord(out, record);
  return out;
}

std::string ToJson(const idJSON& record) {
  std::string out;
  WriteRecord(out, record);
  return out;
}

util::Result<ResponsePushStatus> RequestPushStatus(const Client& client, std::string_view vhost,
                                                   std::string_view app, const Limits& limits) {
  // The colon before the verb belongs to the format and stays as it is, while one inside a name is
  // encoded: application a:b is asked for as a%3Ab:pushes.
  return Get<ResponsePushStatus>(client, BuildPath("/v1/vhosts/%s/apps/%s:pushes", {vhost, app}),
                                 limits);
}

// Calls Request directly instead of Get, because Get drops the record on an error. Here the fields
// read before or beside a mismatch still reach the caller, next to the error.
StartPushResult StartPush(const Client& client, std::string_view vhost, std::string_view app,
                          const ResponsePushStart* data) {
  StartPushResult result;
  util::Status status =
      Request(client, "POST", BuildPath("/v1/vhosts/%s/apps/%s:startPush", {vhost, app}),
              Body::Json(data), &result.status);
  if (!status.ok()) result.error = status.error();
  return result;
}

util::Status DeletePush(const Client& client, std::string_view vhost, std::string_view app,
                        std::string_view id) {
  // The record owns its string, so `id` is copied into it. The nullptr leaves no record to fill,
  // hence a refusal written in the answer does not show in the returned status.
  return Request(client, "POST", BuildPath("/v1/vhosts/%s/apps/%s:stopPush", {vhost, app}),
                 Body::Json(idJSON{std::string(id)}), nullptr);
}

util::Result<ResponsePushStatus> RequestPushStatusDefault(const Client& client) {
  return RequestPushStatus(client, client.DefaultVHost, client.DefaultApp);
}

StartPushResult StartPushDefault(const Client& client, const ResponsePushStart* data) {
  // A null `data` is passed through as well and is sent as the JSON literal null.
  return StartPush(client, client.DefaultVHost, client.DefaultApp, data);
}

util::Status DeletePushDefault(const Client& client, std::string_view id) {
  return DeletePush(client, client.DefaultVHost, client.DefaultApp, id);
}

}  // namespace mirt::api
