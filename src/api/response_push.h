// Pushes: re-publications of a stream to remote destinations. Reading an
// application's pushes, starting one, stopping one.
//
// Thread safety: the operations only read the Client; any number may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/request.h"
#include "platform/util/result.h"

namespace mirt::api {

// The stream of a push.
struct ResponsePushDataStream {
  std::string Name;                                 // "name"
  std::optional<std::vector<std::int64_t>> Tracks;  // "tracks"; absent: null
};

// One push. Times and State are kept as the server wrote them.
struct ResponsePushData {
  std::string VHost;                             // "vhost"
  std::string App;                               // "app"
  std::string ID;                                // "id"
  std::optional<ResponsePushDataStream> Stream;  // "stream"; absent when missing or null
  std::string State;                             // "state"
  std::string Protocol;                          // "protocol"
  std::string URL;                               // "url"
  std::string StreamKey;                         // "streamKey"
  std::string CreatedTime;                       // "createdTime"
  std::string FinishedTime;                      // "finishedTime"
  std::string StartTime;                         // "startTime"
  std::int64_t Sequence = 0;                     // "sequence"
  std::uint64_t SentBytes = 0;                   // "sentBytes"
  std::uint64_t SentTime = 0;                    // "sentTime"
  std::uint64_t TotalSentBytes = 0;              // "totalsentBytes" (lower-case "s")
  std::uint64_t TotalSentTime = 0;               // "totalsentTime"
};

// The answer to the push status and start calls.
struct ResponsePushStatus {
  std::string Message;          // "message"
  std::int64_t StatusCode = 0;  // "statusCode"
  // "response": the pushes in the server's order; an entry is absent where
  // the answer holds null. A single object there (the start call answers so)
  // is read as a list of that one entry.
  std::optional<std::vector<std::optional<ResponsePushData>>> Data;
};

// The body of the start call.
struct ResponsePushStart {
  std::string ID;                                // "id"
  std::optional<ResponsePushDataStream> Stream;  // "stream"; written as null when absent
  std::string Protocol;                          // "protocol"
  std::string URL;                               // "url"
  std::string StreamKey;                         // "streamKey"
};

// The body of the stop call.
struct idJSON {
  std::string ID;  // "id"
};

// The record as compact JSON: every field in order, null for absent ones.
std::string ToJson(const ResponsePushStart& record);
std::string ToJson(const idJSON& record);

// What StartPush gives: the answer as far as it was read, and the error if
// one occurred (the answer is then empty, or lacks the mismatched fields; after
// an HTTP status outside 2xx it holds what a whole JSON body said).
struct StartPushResult {
  ResponsePushStatus status;
  std::optional<util::Error> error;
};

// GET /v1/vhosts/{vhost}/apps/{app}:pushes
util::Result<ResponsePushStatus> RequestPushStatus(const Client& client, std::string_view vhost,
                                                   std::string_view app, const Limits& limits = {});
// POST /v1/vhosts/{vhost}/apps/{app}:startPush with `data` as JSON (null when
// `data` is null).
StartPushResult StartPush(const Client& client, std::string_view vhost, std::string_view app,
                          const ResponsePushStart* data);
// POST /v1/vhosts/{vhost}/apps/{app}:stopPush with {"id":id}. The answer is
// read and dropped: a refusal stated only in a JSON body under a 2xx status is
// a success here; an HTTP status outside 2xx is the call's failure.
util::Status DeletePush(const Client& client, std::string_view vhost, std::string_view app,
                        std::string_view id);

// The same with client.DefaultVHost and client.DefaultApp.
util::Result<ResponsePushStatus> RequestPushStatusDefault(const Client& client);
StartPushResult StartPushDefault(const Client& client, const ResponsePushStart* data);
util::Status DeletePushDefault(const Client& client, std::string_view id);

}  // namespace mirt::api
