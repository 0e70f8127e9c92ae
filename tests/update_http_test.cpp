// The HTTP(S) client against a local server: whole bodies over verified HTTPS and plain HTTP,
// and every way a download can fail leaving no file behind, without hanging.
#include "update_test_util.h"

#include "link/http.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace nuvar {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TServerEnv;
using test::WriteFile;

NUVAR_UPDATE_SERVER_ENV;

class Http : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = test::ScratchDir("http");
        // A body larger than one transfer buffer, with every byte value.
        for (int i = 0; i < 300000; ++i)
            big += static_cast<char>((i * 7 + i / 256) & 0xFF);
        WriteFile(TServerEnv::ServerRoot() / "big.bin", big);
        WriteFile(TServerEnv::ServerRoot() / "dir with space" / "a+b.txt", "spaced");
        test::MakeTestCa(dir, "other");
        plain = std::make_unique<test::TTestServer>(TServerEnv::ServerRoot(), dir / "plain", false);
    }
    static void TearDownTestSuite() {
        plain.reset();
        fs::remove_all(dir);
    }
    static THttpOptions Trusting() {
        THttpOptions o;
        o.caFile = TServerEnv::Server().CaFile();
        return o;
    }
    static std::string Https(const std::string& path) { return TServerEnv::Server().Url(path); }

    static inline fs::path dir;
    static inline std::string big;
    static inline std::unique_ptr<test::TTestServer> plain;
};

TEST_F(Http, WholeBodyOverVerifiedHttpsAndPlainHttp) {
    for (const std::string& url : {Https("big.bin"), plain->Url("big.bin")}) {
        const std::string out = (dir / "out.bin").string();
        int64_t last = -1, total = 0;
        const THttpResult r =
            THttpClient(Trusting()).GetToFile(url, out, [&](int64_t received, int64_t all) {
                last = received;
                total = all;
                return true;
            });
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.bytes, static_cast<int64_t>(big.size()));
        EXPECT_TRUE(ReadFile(out) == big) << url;
        EXPECT_EQ(last, total) << url;
        EXPECT_EQ(total, static_cast<int64_t>(big.size())) << url;
    }
    // Names are escaped on the way to the server.
    const std::string out = (dir / "spaced.txt").string();
    const auto r =
        THttpClient(Trusting()).GetToFile(Https(UrlEscapePath("dir with space/a+b.txt")), out);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(ReadFile(out), "spaced");
}

TEST_F(Http, CertificateAuthorityFromTheEnvironment) {
    const std::string out = (dir / "env.bin").string();
    ::setenv("NUVAR_CA_FILE", TServerEnv::Server().CaFile().c_str(), 1);
    const auto withEnv = THttpClient().GetToFile(Https("big.bin"), out);
    ::unsetenv("NUVAR_CA_FILE");
    EXPECT_TRUE(withEnv.ok) << withEnv.error;
    // Without it the system's authorities do not know our test authority.
    const auto without = THttpClient().GetToFile(Https("big.bin"), out);
    EXPECT_FALSE(without.ok);
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(Http, FailuresLeaveNoFileAndSayWhy) {
    // A port nobody listens on.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string closedPort = std::to_string(ntohs(a.sin_port));
    ::close(s);

    struct Case {
        const char* what;
        std::string url;
        std::function<void(THttpOptions&)> tweak;
        std::string reason; // part of the error
        std::function<bool(int64_t, int64_t)> progress = {};
    };
    const std::vector<Case> cases = {
        {"certificate of another authority", Https("big.bin"),
         [](THttpOptions& o) { o.caFile = (dir / "other.pem").string(); }, "certificate"},
        {"missing file", Https("nothing.txt"), {}, "HTTP 404"},
        {"body shorter than announced", Https("_truncate/big.bin"), {}, "transfer closed"},
        {"server that never answers", Https("_hang/x"),
         [](THttpOptions& o) {
             o.lowSpeedTimeSec = 1;
             o.totalTimeoutSec = 5;
         },
         "too slow"},
        {"nobody listening", "https://127.0.0.1:" + closedPort + "/x", {}, "onnect"},
        {"https redirected to http",
         Https("_redirect/" + plain->Url("big.bin")),
         {},
         "Protocol \"http\""},
        {"body over the limit", Https("big.bin"), [](THttpOptions& o) { o.maxBytes = 1000; },
         "larger than 1000 bytes"},
        {"other scheme", "ftp://127.0.0.1/x", {}, "only http:// and https://"},
        {"local file", "file:///etc/hostname", {}, "only http:// and https://"},
        {"cancelled",
         Https("big.bin"),
         {},
         "cancelled",
         [](int64_t received, int64_t) { return received == 0; }},
    };
    for (const Case& c : cases) {
        THttpOptions o = Trusting();
        if (c.tweak) c.tweak(o);
        const std::string out = (dir / "failed.bin").string();
        WriteFile(out, "an older download");
        const THttpResult r = THttpClient(o).GetToFile(c.url, out, c.progress);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << c.what << ": " << r.error;
        EXPECT_EQ(r.error.rfind(c.url, 0), 0u) << c.what << ": " << r.error;
        EXPECT_FALSE(fs::exists(out)) << c.what;
    }
    // A password in the address is not repeated in the error.
    const auto secret = THttpClient(Trusting())
                            .GetToFile("https://bob:hunter2@127.0.0.1:" + closedPort + "/x",
                                       (dir / "failed.bin").string());
    EXPECT_FALSE(secret.ok);
    EXPECT_EQ(secret.error.find("hunter2"), std::string::npos) << secret.error;
    EXPECT_NE(secret.error.find("bob:***@127.0.0.1"), std::string::npos) << secret.error;
    struct TShown {
        const char* url;
        const char* shown;
    };
    for (const TShown& c : std::initializer_list<TShown>{
             {"http://u:p@h/a", "http://u:***@h/a"},
             {"https://h/a@b:c", "https://h/a@b:c"},
             {"https://user@h:8080/x", "https://user@h:8080/x"},
             {"http://u:p:q@h:1?x=@", "http://u:***@h:1?x=@"},
             {"no address", "no address"},
         })
        EXPECT_EQ(UrlForDisplay(c.url), c.shown) << c.url;
    // A file that cannot be written.
    const auto r = THttpClient(Trusting()).GetToFile(Https("big.bin"), "/nonexistent/dir/x");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("cannot write"), std::string::npos) << r.error;
}

} // namespace
} // namespace nuvar
