/*
 * Exercises the HTTP layer below the hub client: comparing origins, resolving redirect targets,
 * and performing single requests against a loopback hub. The session hands a redirect back instead
 * of following it, so its caller can resolve the location and compare origins before the next
 * request. The last test shows that a transfer which keeps moving, but too slowly, still ends with
 * a network error.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/hub/HttpSession.h"
#include "platform/hub/HubError.h"
#include "tests/platform/hub/HubFixture.h"

namespace platform::hub {
namespace {

TEST(HttpSessionTest, OriginsCompareSchemeHostAndEffectivePort) {
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    const Case cases[] = {
        {"https://huggingface.co", "https://huggingface.co/openai/x/resolve/main/a", true},
        {"https://huggingface.co", "https://HuggingFace.co:443/a", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/x", true},
        {"https://huggingface.co", "http://huggingface.co/a", false},
        {"https://huggingface.co", "https://cdn-lfs.huggingface.co/a", false},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8081/x", false},
        {"http://127.0.0.1:8080", "http://localhost:8080/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " " + c.b);
        const auto a = originOf(c.a);
        const auto b = originOf(c.b);
        // Both must hold a value before they are dereferenced below; comparing two empty optionals
        // would also call them equal.
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a == *b, c.same);
    }
    EXPECT_FALSE(originOf("ftp://huggingface.co/a").has_value());
    EXPECT_FALSE(originOf("file:///etc/passwd").has_value());
    EXPECT_FALSE(originOf("not a url").has_value());
}

TEST(HttpSessionTest, RedirectLocationsResolveAgainstTheRequestAndStayOnHttp) {
    struct Case {
        std::string location;
        std::optional<std::string> resolved;
    };
    const std::string base = "https://hub.example/o/n/resolve/abc/dir/file.bin";
    // A relative name replaces the last segment of the base, a leading slash replaces the whole
    // path, and a leading double slash keeps just the scheme. Going from https to http is still
    // resolved; other schemes give no value.
    const Case cases[] = {
        {"https://cdn.example/blob?x=1", "https://cdn.example/blob?x=1"},
        {"/api/resolve-cache/o/n/abc/dir/file.bin", "https://hub.example/api/resolve-cache/o/n/abc/dir/file.bin"},
        {"other.bin", "https://hub.example/o/n/resolve/abc/dir/other.bin"},
        {"//mirror.example/f", "https://mirror.example/f"},
        {"http://plain.example/f", "http://plain.example/f"},
        {"ftp://files.example/f", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(resolveLocation(base, c.location), c.resolved);
    }
}

TEST(HttpSessionTest, HeadersAreFoundWithoutRegardToCaseAndRedirectsAreNotFollowed) {
    loopback::TestHub hub;
    // The last argument has the hub answer for this file with a redirect to its CDN, as the 302
    // below shows.
    hub.putFile("o/n", "big.bin", std::string(1000, 'x'), true);
    HttpSession session({}, {});
    const auto response = session.perform("HEAD", hub.endpoint() + "/o/n/resolve/main/big.bin", std::nullopt, "o/n");
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("x-linked-size"), "1000");
    EXPECT_EQ(response.header("X-LINKED-ETAG"), "\"" + hub.etag("o/n", "big.bin") + "\"");
    EXPECT_EQ(response.header("location"), hub.cdnEndpoint() + "/blobs/" + hub.etag("o/n", "big.bin"));
    EXPECT_FALSE(response.header("X-Missing").has_value());
    // The CDN saw neither a HEAD nor a GET, so the 302 was returned and not acted on.
    EXPECT_EQ(hub.count("cdn", "HEAD") + hub.count("cdn", "GET"), 0u);
}

TEST(HttpSessionTest, ATransferThatStaysUnderTheSpeedFloorIsGivenUpSayingSo) {
    // A hub that sends a few bytes now and then is no better than a dead one.
    ASSERT_EQ(TransferLimits{}.lowSpeedLimit, 1024);
    // The defaults are pinned because the test shortens the time alone; the 1024 in the expected
    // message is the default limit.
    ASSERT_EQ(TransferLimits{}.lowSpeedTime, std::chrono::seconds(30));

    loopback::TestHub hub;
    hub.putFile("o/n", "big.bin", std::string(1 << 20, 'x'), true);  // an hour's worth at the trickle's pace
    hub.setBodyFault("big.bin", loopback::BodyFault::trickle);
    TransferLimits limits;
    limits.lowSpeedTime = std::chrono::milliseconds(1500);
    limits.stallTimeout = std::chrono::seconds(60);  // the trickle never stalls: only the floor may end it
    HttpSession session(limits, {});
    std::size_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto error = loopback::hubErrorOf([&] {
        // The body goes to the callback piece by piece, so bytes that came before the failure are
        // counted.
        session.perform("GET", hub.cdnEndpoint() + "/blobs/" + hub.etag("o/n", "big.bin"), std::nullopt,
                        "o/n file \"big.bin\"", [&](std::string_view bytes) { received += bytes.size(); });
    });
    // Well below the 60 seconds of the stall limit, so that limit cannot be what ended the
    // transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(error.kind(), HubError::Kind::network);
    EXPECT_STREQ(error.what(),
                 "Network error for o/n file \"big.bin\": the transfer stayed under 1024 bytes/s for 1500 ms");
    // Some bytes did arrive: this was a slow transfer and not a silent one.
    EXPECT_GT(received, 0u);
}

}  // namespace
}  // namespace platform::hub
