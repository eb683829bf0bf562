// The FTP URL and the proxy host and port made from the engine's transfer settings.
#include <gtest/gtest.h>

#include <string>

#include "BrevantaBase/FTPAddress.h"

TEST(FTPAddress, TheUrlFromServerPathAndPort) {
    struct Case {
        const char* server;
        const char* path;
        int port;
        const char* url;
    } cases[] = {
        {"127.0.0.1", "/in/a.jpg", 21, "ftp://127.0.0.1/in/a.jpg"},
        {"127.0.0.1", "in/a.jpg", 21, "ftp://127.0.0.1/in/a.jpg"},
        {"ftp://127.0.0.1", "/a.jpg", 21, "ftp://127.0.0.1/a.jpg"},
        {"127.0.0.1", "/a.jpg", 2121, "ftp://127.0.0.1:2121/a.jpg"},
        {"127.0.0.1", "/a.jpg", 0, "ftp://127.0.0.1/a.jpg"},
        {"127.0.0.1", "/a.jpg", -5, "ftp://127.0.0.1/a.jpg"},
        {"my host", "/scans/page one.pdf", 21, "ftp://my%20host/scans/page%20one.pdf"},
        {"FTP://127.0.0.1", "/a.jpg", 21, "ftp://FTP://127.0.0.1/a.jpg"},  // the prefix test heeds case
        {"", "a.jpg", 21, "/a.jpg"},
        {"", "", 990, ":990/"},
    };
    for (const Case& c : cases) {
        char url[1024];
        ASSERT_TRUE(GetFTPUrl(c.server, c.path, c.port, url)) << c.server << " " << c.path;
        EXPECT_STREQ(url, c.url);
    }
}

TEST(FTPAddress, AServerOrPathLongerThan259CharactersAfterConversionIsRefused) {
    char url[1024];
    std::string longest(259, 'a');
    EXPECT_TRUE(GetFTPUrl(longest.c_str(), "/a", 21, url));
    EXPECT_TRUE(GetFTPUrl("h", longest.c_str(), 21, url));
    std::string over(260, 'a');
    EXPECT_FALSE(GetFTPUrl(over.c_str(), "/a", 21, url));
    EXPECT_STREQ(url, "");
    EXPECT_FALSE(GetFTPUrl("h", over.c_str(), 21, url));
    // 87 blanks become 261 characters.
    std::string blanks(87, ' ');
    EXPECT_FALSE(GetFTPUrl("h", blanks.c_str(), 21, url));
    EXPECT_TRUE(GetFTPUrl("h", blanks.substr(1).c_str(), 21, url));
}

TEST(FTPAddress, TheProxyHostAndPortFromTheSetting) {
    struct Case {
        const char* setting;
        bool found;
        const char* host;
        int port;
    } cases[] = {
        {"proxy.local:8080", true, "proxy.local", 8080},
        {"http://proxy.local:8080", true, "proxy.local", 8080},
        {"ftp=proxy.local:3128", true, "proxy.local", 3128},
        {"proxy.local", true, "proxy.local", 0},
        {"ftp=proxy.local", true, "proxy.local", 0},
        // The scheme's colon is not a port separator: the host is kept, with no port.
        {"http://proxy.local", true, "proxy.local", 0},
        {"http://", false, "", 0},
        {":8080", false, "", 0},
        {"proxy.local:", true, "proxy.local", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        char host[257] = "x";
        int port = -1;
        EXPECT_EQ(GetProxyInfo(c.setting, host, sizeof host, &port), c.found);
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(FTPAddress, TheAccountAndProxyStringsForTheClient) {
    auto full = GetFTPAuthenticationInfo("anna", "pw", "http://proxy.local:8080");
    EXPECT_EQ(full.user.value_or("-"), "anna");
    EXPECT_EQ(full.password.value_or("-"), "pw");
    EXPECT_EQ(full.proxyHost.value_or("-"), "proxy.local");
    EXPECT_EQ(full.proxyPort.value_or("-"), "8080");
    EXPECT_FALSE(full.proxyUser || full.proxyPassword);

    auto none = GetFTPAuthenticationInfo("", "pw", "");
    EXPECT_FALSE(none.user || none.password || none.proxyHost || none.proxyPort);
    auto noPassword = GetFTPAuthenticationInfo("anna", "", "proxy.local");
    EXPECT_TRUE(noPassword.user && !noPassword.password);
    EXPECT_EQ(noPassword.proxyHost.value_or("-"), "proxy.local");
    EXPECT_FALSE(noPassword.proxyPort);
}
