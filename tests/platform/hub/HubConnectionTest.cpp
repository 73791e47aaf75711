/*
 * Checks one hub connection against a loopback hub, then the mapping from HTTP status to error
 * without a network. The fixture stores one large file, which the hub serves by redirecting to a
 * second server, and requires a token. The tests then read the hub's request log to see which
 * server received the token, or catch the HubError and compare its kind and text.
 */
#include <gtest/gtest.h>

#include "platform/hub/HubConnection.h"
#include "platform/hub/HubError.h"
#include "tests/platform/hub/HubFixture.h"

namespace platform::hub {
namespace {

const std::string repo = "o/n";
const std::string token = "hf_connectionToken";

class HubConnectionTest : public testing::Test {
protected:
    void SetUp() override {
        // The final true stores the file as a large one, so a GET on the hub is redirected to the
        // CDN instead of being answered there.
        hub.putFile(repo, "big.bin", loopback::bytesOf(4096, 3), true);
        hub.requireToken(token);
    }
    std::string fileUrl() const { return hub.endpoint() + "/o/n/resolve/main/big.bin"; }

    loopback::TestHub hub;
};

TEST_F(HubConnectionTest, GetFollowsRedirectsByHandAndDropsTheTokenOffOrigin) {
    // The extra slash must be trimmed by the constructor, since endpoint() is compared with the
    // form without it.
    HubConnection connection(hub.endpoint() + "/", token, {}, {});
    EXPECT_EQ(connection.endpoint(), hub.endpoint());
    std::string body;
    const auto response = connection.get(fileUrl(), "o/n", [&](std::string_view bytes) { body.append(bytes); });
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body, loopback::bytesOf(4096, 3));
    const auto requests = hub.requests();
    // An assertion that ends the test, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].server, "hub");
    EXPECT_EQ(requests[0].authorization, "Bearer " + token);
    EXPECT_EQ(requests[1].server, "cdn");
    EXPECT_FALSE(requests[1].authorization.has_value());
}

TEST_F(HubConnectionTest, RedirectLimitAndStatusesBecomeTypedErrors) {
    struct Case {
        const char* name;
        int maxRedirects;
        std::optional<std::string> token;
        HubError::Kind kind;
    };
    // The first case has a valid token, so only the limit of 0 can fail it. The other two allow 10
    // redirects, so the token decides.
    const Case cases[] = {
        {"no redirect allowed", 0, token, HubError::Kind::network},
        {"no token", 10, std::nullopt, HubError::Kind::unauthorized},
        {"wrong token", 10, "hf_wrong", HubError::Kind::unauthorized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferLimits limits;
        limits.maxRedirects = c.maxRedirects;
        HubConnection connection(hub.endpoint(), c.token, limits, {});
        const auto error = loopback::hubErrorOf([&] { connection.get(fileUrl(), "o/n file \"big.bin\""); });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_NE(std::string(error.what()).find("o/n file \"big.bin\""), std::string::npos) << error.what();
    }
}

TEST(HubConnectionStatusTest, StatusesMapToKinds) {
    struct Case {
        long status;
        std::string errorCode;
        std::optional<HubError::Kind> kind;
        std::string message;
    };
    // A 302 does not throw, which leaves redirects to the caller. The error code is added to the
    // text for the 404 but not for the 403, where it can be read through errorCode() alone.
    const Case cases[] = {
        {200, "", std::nullopt, ""},
        {302, "", std::nullopt, ""},
        {401, "", HubError::Kind::unauthorized, "Unauthorized for o/n (HTTP 401)"},
        {403, "GatedRepo", HubError::Kind::unauthorized, "Unauthorized for o/n (HTTP 403)"},
        {404, "EntryNotFound", HubError::Kind::notFound, "Not found: o/n (HTTP 404) EntryNotFound"},
        {404, "", HubError::Kind::notFound, "Not found: o/n (HTTP 404)"},
        {429, "", HubError::Kind::httpStatus, "HTTP 429 for o/n"},
        {503, "", HubError::Kind::httpStatus, "HTTP 503 for o/n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        HttpResponse response;
        response.status = c.status;
        // Without the header, errorCode() must come back as an empty string.
        if (!c.errorCode.empty()) response.headers.emplace_back("x-error-code", c.errorCode);
        if (!c.kind) {
            EXPECT_NO_THROW(throwForStatus(response, "o/n"));
            continue;
        }
        const auto error = loopback::hubErrorOf([&] { throwForStatus(response, "o/n"); });
        EXPECT_EQ(error.kind(), *c.kind);
        EXPECT_EQ(error.status(), c.status);
        EXPECT_EQ(error.errorCode(), c.errorCode);
        EXPECT_STREQ(error.what(), c.message.c_str());
    }
}

}  // namespace
}  // namespace platform::hub
