/*
 * Checks that the helper's update feed reports a version only for a valid manifest fetched over
 * HTTPS from a server whose certificate it was told to trust, and that otherwise it ends with no
 * version within its timeout. One local HTTPS server, rooted in one temporary folder, serves every
 * test of the suite. fetch builds a feed for a path, starts it, waits for its finished signal and
 * reads the result under the feed's lock.
 */
#include "HelperUpdateFeed.h"
#include "KestrioHelperSettings.h"
#include "Linux/Setup/HttpsFeed.h"
#include "Support/LocalHttpsServer.h"
#include "Support/PrivateBus.h"

#include <gtest/gtest.h>

namespace kestrio {
namespace {

using namespace std::chrono_literals;

class UpdateFeedTest : public ::testing::Test {
protected:
    // Made once for the whole suite and shared through the static pointers; the server is built on
    // the folder's path, so the folder must exist before it.
    static void SetUpTestSuite() {
        folder_ = new testing::TemporaryFolder;
        server_ = new testing::LocalHttpsServer(folder_->path());
    }
    // Deletes in the reverse of setup order: the server goes before the folder it was built on.
    static void TearDownTestSuite() {
        delete server_;
        delete folder_;
    }

    // Fetches `path` and waits for the feed to end; the advertised version, if any.
    static std::optional<std::string> fetch(const std::string& path,
                                            std::chrono::steady_clock::duration* took = nullptr) {
        auto feed = std::make_shared<HelperUpdateFeed>(CurlFetch::make(server_->certificate()),
                                                       server_->url(path));
        const auto start = std::chrono::steady_clock::now();
        feed->start();
        // A false return means the signal never came within ten seconds. The elapsed time is taken
        // only after this wait, so the silent test can check the timeout.
        EXPECT_TRUE(feed->finished.wait(std::chrono::steady_clock::now() + 10s)) << path;
        if (took) {
            *took = std::chrono::steady_clock::now() - start;
        }
        // Signalled exactly once.
        EXPECT_FALSE(feed->finished.wait(std::chrono::steady_clock::now() + 50ms)) << path;
        std::lock_guard guard(feed->lock);
        return feed->latest;
    }

    static testing::TemporaryFolder* folder_;
    static testing::LocalHttpsServer* server_;
};

testing::TemporaryFolder* UpdateFeedTest::folder_ = nullptr;
testing::LocalHttpsServer* UpdateFeedTest::server_ = nullptr;

TEST_F(UpdateFeedTest, OnlyAValidManifestWithStatus200Counts) {
    EXPECT_EQ(fetch("/latest.json"), "9.9.9");
    // Each of these paths, unlike /latest.json, must leave the feed with no version.
    for (const char* path : {"/bad", "/304", "/404", "/500", "/to-http", "/big", "/missing"}) {
        EXPECT_EQ(fetch(path), std::nullopt) << path;
    }
}

TEST_F(UpdateFeedTest, AServerThatNeverAnswersEndsTheFeedWithinItsTimeout) {
    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(fetch("/silent", &took), std::nullopt);
    // The feed must wait at least about 3.9 seconds and give up before 6: a window around its
    // timeout rather than an exact value.
    EXPECT_GE(took, 3900ms);
    EXPECT_LT(took, 6s);
}

TEST_F(UpdateFeedTest, AnUntrustedCertificateOrPlainHttpIsRefused) {
    // CurlFetch::make() without the server's certificate does not trust the local server, so even
    // its valid manifest gives no version.
    auto untrusted =
        std::make_shared<HelperUpdateFeed>(CurlFetch::make(), server_->url("/latest.json"));
    untrusted->start();
    ASSERT_TRUE(untrusted->finished.wait(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(untrusted->latest, std::nullopt);

    auto plain = std::make_shared<HelperUpdateFeed>(CurlFetch::make(server_->certificate()),
                                                    "http://127.0.0.1:9/latest.json");
    plain->start();
    ASSERT_TRUE(plain->finished.wait(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(plain->latest, std::nullopt);
}

TEST_F(UpdateFeedTest, ALivePlainHttpServerIsNotAskedDirectlyOrThroughARedirect) {
    // The plain server answers with a valid manifest to anyone who asks.
    const std::string plainManifest = server_->plainUrl("/latest.json");
    // An independent client shows that the plain server is up and serves a manifest the feed would
    // accept. The nullopt results that follow therefore come from the feed refusing plain HTTP,
    // not from a dead server.
    EXPECT_EQ(
        testing::run("python3 -c 'import sys, urllib.request; "
                     "sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())' " +
                     plainManifest)
            .output,
        R"({"version":"9.9.9","notes":"local"})");

    auto direct =
        std::make_shared<HelperUpdateFeed>(CurlFetch::make(server_->certificate()), plainManifest);
    direct->start();
    ASSERT_TRUE(direct->finished.wait(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(direct->latest, std::nullopt);

    // Starts over HTTPS and is redirected to plain HTTP; following the redirect must not produce a
    // version.
    EXPECT_EQ(fetch("/to-http"), std::nullopt);
}

TEST(UpdateFeedAddresses, ComeFromTheBuildSettings) {
    EXPECT_EQ(HelperUpdateFeed::manifestURL(), settings::manifestURL);
    EXPECT_EQ(HelperUpdateFeed::downloadPageURL(), settings::downloadPageURL);
    EXPECT_TRUE(HelperUpdateFeed::manifestURL().ends_with("/latest.json"));
    EXPECT_TRUE(HelperUpdateFeed::downloadPageURL().ends_with("/helper"));
}

} // namespace
} // namespace kestrio
