// The transfer settings of a new engine and the FTP address texts made from them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BrevantaBase/BrevantaBase.h"

TEST(TransferSettings, ANewEngineStartsWithTheDefaults) {
    CBrevantaBase engine;
    EXPECT_EQ(engine.m_nFTPPort, 21);
    EXPECT_EQ(engine.m_bPASVMode, 1);
    EXPECT_EQ(engine.m_bSSL, 0);
    EXPECT_EQ(engine.m_nMaxUploadImageSize, -1);
    EXPECT_EQ(engine.m_nHTTPPort, 80);
    EXPECT_EQ(engine.m_bShowCancelDialog, 1);
    EXPECT_EQ(engine.m_bCancelTransfer, 0);
    EXPECT_EQ(engine.m_nMaxInternetTransferThreads, 1);
    EXPECT_STREQ(engine.m_szContentType, "application/octet-stream");
    EXPECT_STREQ(engine.m_szFTPUserName, "");
    EXPECT_STREQ(engine.m_szResponseText, "");
    EXPECT_EQ(engine.GetActivexWnd(), nullptr);
    EXPECT_EQ(engine.GetActivexHinstance(), nullptr);
}

TEST(TransferSettings, TheUrlUsesTheEnginesPort) {
    CBrevantaBase engine;
    char url[1024];
    engine.m_nFTPPort = 2121;
    ASSERT_TRUE(engine.GetFTPUrl("127.0.0.1", "in box/a.jpg", url));
    EXPECT_STREQ(url, "ftp://127.0.0.1:2121/in%20box/a.jpg");
    engine.m_nFTPPort = 21;
    ASSERT_TRUE(engine.GetFTPUrl("ftp://127.0.0.1", "/a.jpg", url));
    EXPECT_STREQ(url, "ftp://127.0.0.1/a.jpg");
}

TEST(TransferSettings, AccountAndProxyTexts) {
    CBrevantaBase engine;
    std::optional<std::string> user, password, proxyHost, proxyPort, proxyUser, proxyPassword;
    engine.GetFTPAuthenticationInfo(&user, &password, &proxyHost, &proxyPort, &proxyUser, &proxyPassword);
    EXPECT_FALSE(user || password || proxyHost || proxyPort || proxyUser || proxyPassword);

    std::strcpy(engine.m_szFTPUserName, "scanner");
    std::strcpy(engine.m_szFTPPassword, "s3cret");
    std::strcpy(engine.m_szProxyServer, "http://proxy.local:8080");
    engine.GetFTPAuthenticationInfo(&user, &password, &proxyHost, &proxyPort, &proxyUser, &proxyPassword);
    EXPECT_EQ(user, "scanner");
    EXPECT_EQ(password, "s3cret");
    EXPECT_EQ(proxyHost, "proxy.local");
    EXPECT_EQ(proxyPort, "8080");
    EXPECT_FALSE(proxyUser || proxyPassword);

    char host[CBrevantaBaseBase::kAccountTextSize];
    int port = -1;
    engine.GetProxyInfo(host, &port);
    EXPECT_STREQ(host, "proxy.local");
    EXPECT_EQ(port, 8080);

    engine.DestroyAuthenticationInfo(&user, &password, &proxyHost, &proxyPort, &proxyUser, &proxyPassword);
    EXPECT_FALSE(user || password || proxyHost || proxyPort);
}
