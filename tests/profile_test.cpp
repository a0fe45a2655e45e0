// The settings file read as Windows reads profile strings.
#include "testsupport.h"
#include "workstation/profile.h"

#include <gtest/gtest.h>

using namespace kvrtest;

namespace {

struct ProfileCase {
    const char* name;
    QByteArray file;
    const char* key;
    const char* fallback;
    QString expected;
};

const ProfileCase kCases[] = {
    {"Plain", "[ConexaoTorvalisk]\nHostname=srv01\n", "Hostname", "", "srv01"},
    {"CrLf", "[ConexaoTorvalisk]\r\nHostname=srv01\r\n", "Hostname", "", "srv01"},
    {"NamesIgnoreCase", "[conexaotorvalisk]\nHOSTNAME=srv01\n", "Hostname", "", "srv01"},
    {"BlanksAroundRemoved", "[ ConexaoTorvalisk ]\n  Hostname  =   srv01  \n", "Hostname", "", "srv01"},
    {"DoubleQuotesStripped", "[ConexaoTorvalisk]\nDatabase=\"C:\\Dados\\KVR.FDB\"\n", "Database", "",
     "C:\\Dados\\KVR.FDB"},
    {"SingleQuotesStripped", "[ConexaoTorvalisk]\nPassword='se cret'\n", "Password", "", "se cret"},
    {"UnmatchedQuotesKept", "[ConexaoTorvalisk]\nPassword=\"abc'\n", "Password", "", "\"abc'"},
    {"BackslashesAndCommasPlain", "[ConexaoTorvalisk]\nDatabase=C:\\Dados\\KVR,1.FDB\n", "Database", "",
     "C:\\Dados\\KVR,1.FDB"},
    {"ValueAfterFirstEquals", "[ConexaoTorvalisk]\nPassword=a=b\n", "Password", "", "a=b"},
    {"CommentIgnored", "[ConexaoTorvalisk]\n;User=kvr\n", "User", "SYSDBA", "SYSDBA"},
    {"FirstKeyWins", "[ConexaoTorvalisk]\nUser=first\nUser=second\n", "User", "SYSDBA", "first"},
    {"FirstSectionWins", "[ConexaoTorvalisk]\nHostname=a\n[ConexaoTorvalisk]\nUser=b\n", "User", "SYSDBA", "SYSDBA"},
    {"ByteOrderMarkIgnored", "\xEF\xBB\xBF[ConexaoTorvalisk]\nUser=kvr\n", "User", "SYSDBA", "kvr"},
    {"OtherSectionIgnored", "[Outra]\nUser=kvr\n[ConexaoTorvalisk]\nHostname=x\n", "User", "SYSDBA", "SYSDBA"},
    {"EmptyValueIsNotMissing", "[ConexaoTorvalisk]\nUser=\n", "User", "SYSDBA", ""},
};

class ProfileStrings : public testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileStrings, ReadAsWindowsReadsThem)
{
    const ProfileCase& c = GetParam();
    Workstation ws;
    writeFile(ws.locations.settingsFile, c.file);
    EXPECT_EQ(profile::readString(ws.locations.settingsFile, QStringLiteral("ConexaoTorvalisk"),
                                  QString::fromLatin1(c.key), QString::fromLatin1(c.fallback)),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ProfileStrings, testing::ValuesIn(kCases), ByName());

TEST(ProfileStrings, MissingFileReadsAsEveryKeyMissing)
{
    Workstation ws;
    EXPECT_EQ(profile::readString(ws.locations.settingsFile, QStringLiteral("ConexaoTorvalisk"), QStringLiteral("User"),
                                  QStringLiteral("SYSDBA")),
              QStringLiteral("SYSDBA"));
}

}  // namespace
