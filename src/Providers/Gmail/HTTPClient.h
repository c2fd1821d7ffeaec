#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/Text.h"

namespace qh {

// Header fields in the order they were set; names compare ignoring ASCII case.
class HTTPHeaderFields {
public:
    void set(std::string_view name, std::string value);
    void add(std::string name, std::string value);
    std::optional<std::string> value(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct HTTPRequest {
    std::string url;
    std::string method = "GET";
    HTTPHeaderFields headers;
    std::optional<std::string> body;
    // Seconds without any byte moving that end the transfer; a request body's bytes count as moved
    // once the peer has taken them, not when they are handed to the socket.
    double timeoutSeconds = 60;
    // Fewer bytes than this a second, over the last four `timeoutSeconds` of the time a body moved,
    // end the transfer too, so that a trickle cannot hold a request without a deadline while one
    // pause shorter than `timeoutSeconds` on a link well above the floor does not. 0 sets no floor.
    // With a floor, the answer to a request body the peer has wholly taken is awaited for as long
    // as that body takes to cross a link at the floor, beyond `timeoutSeconds`: a proxy may take
    // it at once and pass it on slowly.
    size_t minimumBytesPerSecond = 0;
    // The whole exchange may take at most this long, however steadily bytes arrive; 0 sets no limit.
    double deadlineSeconds = 0;
    // A longer answer body ends the transfer as it arrives; none: the transport's own limit.
    std::optional<size_t> maximumBodyBytes = std::nullopt;
    // When set, the body of a success answer is written to this open file as it arrives instead of
    // into HTTPResult::body, so that only `maximumBodyBytes` and the disk bound it, not memory. An
    // answer that is not a success still comes in `body`.
    std::optional<int> bodyFile = std::nullopt;
    // When set, the request body is this open file's bytes from its start to its end, read as they
    // are sent, instead of `body`: a body of hundreds of megabytes need not be held in memory. The
    // file must stay as it is until send() returns; it may be read more than once.
    std::optional<int> requestBodyFile = std::nullopt;
    // Once asked, ends the transfer with OperationStopped within about a second.
    std::stop_token stop = {};
};

struct HTTPResponse {
    int statusCode = 0;
    HTTPHeaderFields headers;
};

struct HTTPResult {
    std::string body;
    HTTPResponse response;
    // Set when an answer that is not a success was longer than the limit: `body` holds its head, and
    // this its length as announced (else the bytes that had arrived when the transfer ended).
    std::optional<size_t> wholeBodyBytes;
};

// The transport contract of the Gmail side: statuses are data, only transport failures throw.
class HTTPClient {
public:
    virtual ~HTTPClient() = default;
    virtual HTTPResult send(const HTTPRequest& request) = 0;
};

// The bytes as text when they are valid UTF-8, else the empty text.
std::string utf8OrEmpty(std::string_view bytes);

// Percent-encoding that leaves only RFC 3986 unreserved characters, and those in `alsoKept`, as
// they are; every other byte becomes %XX with upper-case digits.
std::string percentEncode(std::string_view text, std::string_view alsoKept = {});
std::string percentDecode(std::string_view text);

// "a=b&c=d" with every name and value percent-encoded; also the form-body encoding.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& items);
// Splits "a=b&c=d" into decoded pairs in order; in forms "+" reads as a blank.
std::vector<std::pair<std::string, std::string>> decodeQuery(std::string_view query, bool plusIsBlank = true);

// base + "/" + each segment percent-encoded, then "?" + query when there is one.
std::string buildURL(std::string_view base, const std::vector<std::string>& pathSegments,
                     const std::vector<std::pair<std::string, std::string>>& query = {});

} // namespace qh
