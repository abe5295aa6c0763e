// Redirects from a real nginx that name the site by the Host line the relay
// sent it: curl following them through the built relay stays on the relay,
// under a ClientPage path prefix as well, and nginx never sees the prefix.
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/support/relay_in_front.h"
#include "tests/support/shell_command.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int WAIT_MS = 15000;

struct redirect_case {
    const char* name;
    const char* mode;    // configuration lines of the relay mode
    const char* prefix;  // the ClientPage path prefix, or "" for none
};

// What curl -L reported: where it ended, after how many redirects, the
// last body, and every head it received.
struct followed {
    std::string url;
    int redirects = -1;
    std::string body;
    std::string heads;
};

class SiteRedirects : public ::testing::TestWithParam<redirect_case> {
protected:
    void SetUp() override {
        if (nginx_binary().empty() || !command_exists("curl")) {
            if (nginx_required()) FAIL() << "nginx or curl is not installed";
            GTEST_SKIP() << "nginx or curl is not installed";
        }
        dir_ = make_work_dir();
        nginx_ = std::make_unique<nginx_server>(
            dir_ + "/nginx",
            "    listen 127.0.0.1:@PORT@;\n    root @ROOT@;\n    access_log " + dir_ + "/nginx/access.log;\n" +
                "    location = /go { return 302 /next; }\n"
                "    location = /next { return 200 \"arrived\\n\"; }\n"
                "    location = /refresh { add_header Refresh \"0; url=http://127.0.0.1:@PORT@/next\"; "
                "return 200 \"wait\\n\"; }\n"
                "    location = /away { return 302 http://127.0.0.9:1/elsewhere; }\n"
                "    location = /alike { return 302 http://127.0.0.1:@PORT@0/x; }\n");
        std::filesystem::create_directories(nginx_->root() + "/dir");
        write_file(nginx_->root() + "/dir/index.html", "in the directory\n");
        ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();
        std::string lines = GetParam().mode;
        if (*GetParam().prefix != '\0') lines += "ClientPage path " + std::string(GetParam().prefix) + " 866\n";
        relay_ = std::make_unique<relay_in_front>(dir_, nginx_->port(), lines);
        ASSERT_TRUE(relay_->listening()) << relay_->error_text();
    }

    // The relay's address as the client uses it, with the prefix's path.
    std::string relay(const std::string& path) const {
        const std::string prefix = GetParam().prefix;
        return relay_->url((prefix.empty() ? "" : prefix.substr(0, prefix.size() - 1)) + path);
    }
    std::string site(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(nginx_->port()) + path; }

    followed follow(const std::string& path, const std::string& options = "-L") {
        return follow_url(relay(path), options);
    }
    followed follow_url(const std::string& url, const std::string& options) {
        const command_result r = run_shell("curl -s --max-time 20 --max-redirs 3 " + options + " -D " + dir_ +
                                               "/heads.txt -o " + dir_ + "/body.txt -w '%{url_effective} " +
                                               "%{num_redirects}' " + shell_quoted(url),
                                           dir_);
        followed f;
        std::istringstream words(r.output);
        words >> f.url >> f.redirects;
        f.body = read_file(dir_ + "/body.txt");
        f.heads = read_file(dir_ + "/heads.txt");
        return f;
    }

    // nginx logs a request once its answer is out, so a line may come just
    // after curl has the answer: waits (bounded) for every line asked for.
    std::string access_log(const std::vector<std::string>& lines = {}) const {
        const auto all_there = [&] {
            const std::string log = read_file(dir_ + "/nginx/access.log");
            for (const std::string& line : lines) {
                if (log.find(line) == std::string::npos) return false;
            }
            return true;
        };
        wait_until(all_there, WAIT_MS);
        return read_file(dir_ + "/nginx/access.log");
    }

    std::string dir_;
    std::unique_ptr<nginx_server> nginx_;
    std::unique_ptr<relay_in_front> relay_;
};

TEST_P(SiteRedirects, ARedirectToAPathOfTheSiteEndsAtTheRelay) {
    const followed f = follow("/go");
    EXPECT_EQ(f.url, relay("/next")) << f.heads;
    EXPECT_EQ(f.redirects, 1);
    EXPECT_EQ(f.body, "arrived\n");
    EXPECT_NE(f.heads.find("Location: " + relay("/next") + "\r\n"), std::string::npos) << f.heads;
    const std::string log = access_log({"GET /go ", "GET /next "});
    EXPECT_NE(log.find("GET /go "), std::string::npos) << log;
    EXPECT_NE(log.find("GET /next "), std::string::npos) << log;
    EXPECT_EQ(log.find("/koi"), std::string::npos) << log;
}

TEST_P(SiteRedirects, ADirectoryWithoutItsSlashEndsAtTheRelay) {
    const followed f = follow("/dir");
    EXPECT_EQ(f.url, relay("/dir/")) << f.heads;
    EXPECT_EQ(f.redirects, 1);
    EXPECT_EQ(f.body, "in the directory\n");
    EXPECT_NE(f.heads.find("Location: " + relay("/dir/") + "\r\n"), std::string::npos) << f.heads;
    const std::string log = access_log({"GET /dir ", "GET /dir/ "});
    EXPECT_NE(log.find("GET /dir/ "), std::string::npos) << log;
    EXPECT_EQ(log.find("/koi"), std::string::npos) << log;
}

TEST_P(SiteRedirects, ARefreshToTheSiteNamesTheRelay) {
    const followed f = follow("/refresh", "");
    EXPECT_EQ(f.body, "wait\n");
    EXPECT_NE(f.heads.find("Refresh: 0; url=" + relay("/next") + "\r\n"), std::string::npos) << f.heads;
}

TEST_P(SiteRedirects, RedirectsToOtherSitesStayAsTheyCame) {
    const followed away = follow("/away", "");
    EXPECT_NE(away.heads.find("Location: http://127.0.0.9:1/elsewhere\r\n"), std::string::npos) << away.heads;
    const followed alike = follow("/alike", "");
    EXPECT_NE(alike.heads.find("Location: " + site("0/x") + "\r\n"), std::string::npos) << alike.heads;
}

// The client names the relay by a name of its own, which the relay passes
// on (ReplaceHost 0) or replaces: either way the redirect comes back to
// that name.
TEST_P(SiteRedirects, TheClientsOwnNameForTheRelayIsKept) {
    const std::string authority = "relay.test:" + std::to_string(relay_->port());
    std::string next = relay("/next");
    next.replace(next.find("127.0.0.1"), 9, "relay.test");
    std::string go = next;
    go.replace(go.rfind("/next"), 5, "/go");
    const followed f = follow_url(go, "-L --resolve " + authority + ":127.0.0.1");
    EXPECT_EQ(f.url, next) << f.heads;
    EXPECT_EQ(f.redirects, 1);
    EXPECT_EQ(f.body, "arrived\n");
}

// An HTTP/1.0 request without a Host line: nginx names the site by its own
// address, the relay names itself by HostName and the port the client came to.
TEST_P(SiteRedirects, WithoutAHostTheRedirectNamesTheListener) {
    const followed f = follow("/go", "--http1.0 -H 'Host:'");
    std::string expected = relay("/next");
    expected.replace(expected.find("127.0.0.1"), 9, "localhost");
    EXPECT_NE(f.heads.find("Location: " + expected + "\r\n"), std::string::npos) << f.heads;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SiteRedirects,
    ::testing::Values(redirect_case{"TwoThreads", "", ""}, redirect_case{"OneThread", "OneThread on\n", ""},
                      redirect_case{"Workers", "Workers 2\n", ""}, redirect_case{"TwoThreadsKoi", "", "/koi/"},
                      redirect_case{"OneThreadKoi", "OneThread on\n", "/koi/"},
                      redirect_case{"WorkersKoi", "Workers 2\n", "/koi/"},
                      redirect_case{"TwoThreadsHostAsItCame", "ReplaceHost 0\n", ""},
                      redirect_case{"WorkersHostAsItCameKoi", "Workers 2\nReplaceHost 0\n", "/koi/"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
