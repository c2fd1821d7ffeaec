#pragma once

#include "Core/Error.h"
#include "MailProvider/MailboxFailure.h"
#include "Providers/Gmail/HTTPClient.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qh {

// A transport failure: the request never produced an HTTP answer. The text never holds request data.
class URLError : public Error, public MailboxFailure {
public:
    static constexpr int badServerResponse = -1011;
    static constexpr int unsupportedURL = -1002;
    static constexpr int dataLengthExceedsMaximum = -1103;
    static constexpr int cannotOpenFile = -3001;
    static constexpr int cannotWriteToFile = -3003;

    URLError(int code, std::string message);
    int code() const { return code_; }
    // Told by the code: libcurl's, or one of ours above.
    MailboxFailureKind failureKind() const override;

private:
    int code_;
};

// One environment variable's value, none when it is unset; the composition root reads through it too.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> processEnvironment(const std::string& name);

// Where HTTPS looks for the CAs it trusts. One rule for every TLS connection of ours: SSL_CERT_FILE
// and SSL_CERT_DIR replace the default CA file and folder, as OpenSSL's default paths (our IMAP
// client) read them; unset, libcurl's built-in CA path holds.
struct TrustAnchors {
    std::optional<std::string> file;       // PEM file of CAs
    std::optional<std::string> directory;  // a folder of CA files

    // An empty value counts as unset.
    static TrustAnchors fromEnvironment(const EnvironmentLookup& lookup = processEnvironment);
    // The process's own, read once.
    static const TrustAnchors& process();
};

// The settings every transfer of ours gets, for a libcurl easy handle (passed as void* so that this
// header needs no libcurl): http(s) only, no redirects, verified TLS against `trust` (a `caFile`
// given replaces its file), no signals; loopback addresses bypass any proxy.
void setSafeTransferOptions(void* curlHandle, const std::string& url, const std::optional<std::string>& caFile,
                            bool loopback, const TrustAnchors& trust = TrustAnchors::process());

// Shared transfer settings; the stand-in for the platform's URL session.
struct URLSession {
    // The CAs to trust, e.g. a test's own CA; else those of `trust`.
    std::optional<std::string> caFile;
    TrustAnchors trust = TrustAnchors::process();
    double connectTimeoutSeconds = 30;
    // Longer response bodies end the transfer with URLError::dataLengthExceedsMaximum; a body written
    // to a file has only the request's own limit, when it sets one.
    size_t maximumBodyBytes = 64 * 1024 * 1024;

    static const URLSession& shared();
};

// The plain transport, on libcurl. TLS is always verified, redirects are never followed, and only
// https is allowed (plain http only to a loopback host). Connections are kept alive between
// requests and shared by the client's copies; any thread may send.
class URLSessionHTTPClient final : public HTTPClient {
public:
    explicit URLSessionHTTPClient(URLSession session = URLSession::shared());

    // Initialises libcurl once for the process, from any thread; the first transfer calls it.
    static void initializeGlobally();

    HTTPResult send(const HTTPRequest& request) override;

    const URLSession& session() const { return session_; }

private:
    class ConnectionPool;

    URLSession session_;
    std::shared_ptr<ConnectionPool> connections_;
};

// True for http(s) URLs whose host is in 127.0.0.0/8 (dotted four-part form), ::1 or localhost.
bool isLoopbackURL(std::string_view url);

} // namespace qh
