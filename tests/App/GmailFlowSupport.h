#pragma once

#include <httplib.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "App/Shell/AccountAddFlows.h"
#include "GmailFake/FakeGmailServer.h"
#include "Providers/Gmail/HTTPClient.h"
#include "Providers/Gmail/LoopbackOAuthClient.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

namespace qh::test {

// A browser in which the user agrees at once: the fake issues a code for the sign-in's challenge
// and the browser calls the loopback redirect with it, on a thread that `threads` keeps.
inline LoopbackOAuthClient::OpenURL agreeingBrowser(FakeGmailServer& server, std::vector<std::jthread>& threads) {
    return [&server, &threads](const std::string& url) {
        auto query = decodeQuery(url.substr(url.find('?') + 1));
        std::map<std::string, std::string> params(query.begin(), query.end());
        const std::string code = server.issueAuthorizationCode(params["code_challenge"], params["redirect_uri"]);
        const int port = std::stoi(params["redirect_uri"].substr(std::string("http://127.0.0.1:").size()));
        threads.emplace_back([port, code, state = params["state"]] {
            httplib::Client("127.0.0.1", port).Get("/oauth/callback?code=" + code + "&state=" + state);
        });
    };
}

// The Gmail side of the application pointed at the fake, with the fake's test client.
inline GmailAccess gmailAccessFor(FakeGmailServer& server) {
    GmailAccess gmail;
    gmail.config = OAuthClientConfig{"test-client-id", "test-client-secret", {OAuthClientConfig::gmailModifyScope}};
    gmail.refreshing = TokenRefreshing{gmail.config, std::make_shared<URLSessionHTTPClient>(), server.tokenURL()};
    gmail.connection.endpoints = OAuthEndpoints{server.authorizationURL(), server.tokenURL()};
    gmail.connection.apiBase = server.apiBase();
    return gmail;
}

}  // namespace qh::test
